# The Debian package, made by cpack -G DEB; cmake/build-deb is its recipe. It holds what
# cmake --install puts under the prefix /usr, but for the man pages, compressed here, and the
# LICENSE, whose place the copyright (made from it) and the changelog take.

# The package's one contact: its Maintainer, the changelog's signature and the copyright's
# Upstream-Contact. A reserved domain until the project has an address of its own.
set(ZARVIK_DEB_MAINTAINER "the zarvik developers <zarvik@example.org>" CACHE STRING
    "Maintainer of the Debian package, as NAME <ADDRESS>")

set(deb_dir ${PROJECT_BINARY_DIR}/debian)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
             ${PROJECT_SOURCE_DIR}/LICENSE ${CMAKE_CURRENT_LIST_DIR}/debian/changelog.in)

# The copyright in Debian's machine-readable format: the LICENSE's holders and its text, an
# empty line written as " .".
file(READ ${PROJECT_SOURCE_DIR}/LICENSE license)
if(NOT license MATCHES "^MIT License\n\nCopyright \\(c\\) ([^\n]+)\n\n(.*[^\n])\n*$")
  message(FATAL_ERROR "LICENSE no longer reads as the MIT License with one copyright line: "
                      "update the copyright that cmake/debian-package.cmake makes from it")
endif()
set(deb_copyright_holders "${CMAKE_MATCH_1}")
string(REPLACE "\n\n" "\n.\n" deb_license_text "${CMAKE_MATCH_2}")
string(REPLACE "\n" "\n " deb_license_text " ${deb_license_text}")
# A notice names its year: where the LICENSE names none, the year of this release, from the
# changelog's signature.
if(NOT deb_copyright_holders MATCHES "^[0-9][0-9][0-9][0-9]")
  file(READ ${CMAKE_CURRENT_LIST_DIR}/debian/changelog.in changelog)
  if(NOT changelog MATCHES "\n -- [^\n]+  [A-Z][a-z][a-z], [0-9]+ [A-Z][a-z][a-z] ([0-9][0-9][0-9][0-9]) ")
    message(FATAL_ERROR "cmake/debian/changelog.in: no date in its first signature line")
  endif()
  set(deb_copyright_holders "${CMAKE_MATCH_1} ${deb_copyright_holders}")
endif()
file(CONFIGURE OUTPUT ${deb_dir}/copyright @ONLY CONTENT [[
Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/
Upstream-Name: @PROJECT_NAME@
Upstream-Contact: @ZARVIK_DEB_MAINTAINER@

Files: *
Copyright: @deb_copyright_holders@
License: Expat
@deb_license_text@
]])
configure_file(${CMAKE_CURRENT_LIST_DIR}/debian/changelog.in ${deb_dir}/changelog @ONLY)

# gzip -9n, as Debian compresses: the best compression, and no name or time stamp in the header,
# so that the same page gives the same bytes.
find_program(ZARVIK_GZIP gzip REQUIRED)
set(deb_compressed)
foreach(source ${PROJECT_SOURCE_DIR}/doc/zarvik.1 ${PROJECT_SOURCE_DIR}/doc/zarvik-sim.1
        ${deb_dir}/changelog)
  get_filename_component(name ${source} NAME)
  add_custom_command(
    OUTPUT ${deb_dir}/gz/${name}.gz
    COMMAND ${CMAKE_COMMAND} -E copy ${source} ${deb_dir}/gz/${name}
    COMMAND ${ZARVIK_GZIP} -9nf ${deb_dir}/gz/${name}
    DEPENDS ${source}
    COMMENT "gzip -9n ${name}"
    VERBATIM)
  list(APPEND deb_compressed ${deb_dir}/gz/${name}.gz)
endforeach()
add_custom_target(zarvik_deb_files ALL DEPENDS ${deb_compressed})

install(FILES ${deb_dir}/gz/zarvik.1.gz ${deb_dir}/gz/zarvik-sim.1.gz
        DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT deb EXCLUDE_FROM_ALL)
install(FILES ${deb_dir}/copyright ${deb_dir}/gz/changelog.gz
        DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT deb EXCLUDE_FROM_ALL)
# As Debian's own packaging strips them: without the compiler's version notes either.
string(CONFIGURE [[
foreach(program zarvik zarvik-sim)
  execute_process(
    COMMAND "@CMAKE_STRIP@" --remove-section=.comment
            "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}/@CMAKE_INSTALL_BINDIR@/${program}"
    COMMAND_ERROR_IS_FATAL ANY)
endforeach()
]] deb_strip_comments @ONLY)
install(CODE "${deb_strip_comments}" COMPONENT deb EXCLUDE_FROM_ALL)

# The package: the files of no component (programs, completion, READMEs) and those above.
set(CPACK_INSTALL_CMAKE_PROJECTS
    "${PROJECT_BINARY_DIR};${PROJECT_NAME};Unspecified;/"
    "${PROJECT_BINARY_DIR};${PROJECT_NAME};deb;/")
set(CPACK_PACKAGE_NAME zarvik)
set(CPACK_PACKAGE_VENDOR "the zarvik developers")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_DESCRIPTION}")
# Lines of the control file's description: at most 80 characters each with the space before.
set(CPACK_PACKAGE_DESCRIPTION [[
zarvik programs the flash of an AVR chip through an in-system programmer
speaking the STK500 protocol version 2 on a serial port, from an S-record code
file and optional TTF data files. zarvik-sim is a simulated programmer on a
pseudo-terminal, to run zarvik without a board.]])
set(CPACK_RESOURCE_FILE_LICENSE "${PROJECT_SOURCE_DIR}/LICENSE")
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${ZARVIK_DEB_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION electronics)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
find_program(ZARVIK_DPKG_SHLIBDEPS dpkg-shlibdeps)
if(ZARVIK_DPKG_SHLIBDEPS)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
else()
  set(CPACK_DEBIAN_PACKAGE_DEPENDS "libc6, libgcc-s1, libstdc++6")
endif()
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "bash-completion, gcc-avr, binutils-avr")
include(CPack)
