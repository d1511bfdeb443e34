# The compiler and linker flags Debian builds its packages with, hardening on in full: fortified
# library calls, stack protector, read-only relocations and immediate binding. Included with
# ZARVIK_DEB_BUILD_FLAGS, which cmake/build-deb sets.
find_program(ZARVIK_DPKG_BUILDFLAGS dpkg-buildflags)
if(NOT ZARVIK_DPKG_BUILDFLAGS)
  message(FATAL_ERROR "ZARVIK_DEB_BUILD_FLAGS is on, but dpkg-buildflags is missing: install dpkg-dev")
endif()
foreach(kind CPPFLAGS CFLAGS CXXFLAGS LDFLAGS)
  # From the source tree, so that its -ffile-prefix-map takes this machine's paths out of the
  # binaries.
  execute_process(
    COMMAND ${CMAKE_COMMAND} -E env DEB_BUILD_MAINT_OPTIONS=hardening=+all
            ${ZARVIK_DPKG_BUILDFLAGS} --get ${kind}
    WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
    OUTPUT_VARIABLE flags OUTPUT_STRIP_TRAILING_WHITESPACE
    COMMAND_ERROR_IS_FATAL ANY)
  separate_arguments(deb_${kind} UNIX_COMMAND "${flags}")
  message(STATUS "dpkg-buildflags ${kind}: ${flags}")
endforeach()
add_compile_options(${deb_CPPFLAGS} "$<$<COMPILE_LANGUAGE:C>:${deb_CFLAGS}>"
                    "$<$<COMPILE_LANGUAGE:CXX>:${deb_CXXFLAGS}>")
add_link_options(${deb_LDFLAGS})
