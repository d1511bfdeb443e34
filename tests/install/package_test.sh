#!/usr/bin/env bash
# cpack -G DEB builds a package (in the build tree) that holds exactly the installed files
# under /usr, named and versioned as the build.
# Usage: package_test.sh BUILD_DIR INSTALLED_FILES PROJECT_VERSION
set -uo pipefail
source "$(dirname "$0")/need.sh"
need cpack dpkg-deb
build=$1 expected=$2 version=$3
out=$build/package-test
rm -rf "$out"

cpack -G DEB --config "$build/CPackConfig.cmake" -B "$out" >"$build/package-test.log" 2>&1 || {
    cat "$build/package-test.log" >&2
    exit 1
}
shopt -s nullglob
packages=("$out"/*.deb)
[[ ${#packages[@]} -eq 1 ]] || { echo "FAIL: expected one package, found ${packages[*]}" >&2; exit 1; }
package=${packages[0]}

dpkg-deb -c "$package" | tee "$out/contents.txt"
diff -u <(sed 's|^|usr/|' "$expected") \
    <(awk '$1 ~ /^-/ { sub(/^\.\//, "", $6); print $6 }' "$out/contents.txt" | LC_ALL=C sort) ||
    fail "the package's files differ from the expected list (- expected, + packaged)"
for program in zarvik zarvik-sim; do
    grep -qE "^-rwxr-xr-x .* \./usr/bin/$program\$" "$out/contents.txt" ||
        fail "$program is not packaged as a program"
done
[[ $(dpkg-deb -f "$package" Package) == zarvik ]] || fail "the package is not named zarvik"
[[ $(dpkg-deb -f "$package" Version) == "$version" ]] ||
    fail "the package's version $(dpkg-deb -f "$package" Version) is not the build's $version"
((failures == 0)) || exit 1
echo "$(basename "$package"): version $version, $(wc -l <"$expected") files"
