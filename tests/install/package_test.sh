#!/usr/bin/env bash
# cmake/build-deb builds a package (in the build tree) that holds exactly the expected files,
# named and versioned as the build: the man pages as written, the copyright made from the
# LICENSE, and a changelog whose latest entry is this version.
# Usage: package_test.sh SOURCE_DIR BUILD_DIR PACKAGED_FILES PROJECT_VERSION [CMAKE_OPTION...]
set -uo pipefail
source "$(dirname "$0")/need.sh"
need cmake cpack dpkg-deb dpkg-buildflags gzip
source_dir=$1 build=$2 expected=$3 version=$4
shift 4
out=$build/package-test
rm -rf "$out"

"$source_dir/cmake/build-deb" "$out" "$@" >"$build/package-test.log" 2>&1 || {
    cat "$build/package-test.log" >&2
    exit 1
}
shopt -s nullglob
packages=("$out"/*.deb)
[[ ${#packages[@]} -eq 1 ]] || { echo "FAIL: expected one package, found ${packages[*]}" >&2; exit 1; }
package=${packages[0]}

dpkg-deb -c "$package" | tee "$out/contents.txt"
diff -u "$expected" \
    <(awk '$1 ~ /^-/ { sub(/^\.\//, "", $6); print $6 }' "$out/contents.txt" | LC_ALL=C sort) ||
    fail "the package's files differ from the expected list (- expected, + packaged)"
for program in zarvik zarvik-sim; do
    grep -qE "^-rwxr-xr-x .* \./usr/bin/$program\$" "$out/contents.txt" ||
        fail "$program is not packaged as a program"
done
[[ $(dpkg-deb -f "$package" Package) == zarvik ]] || fail "the package is not named zarvik"
[[ $(dpkg-deb -f "$package" Version) == "$version" ]] ||
    fail "the package's version $(dpkg-deb -f "$package" Version) is not the build's $version"

tree=$out/tree
dpkg-deb -x "$package" "$tree"
docs=$tree/usr/share/doc/zarvik
for page in zarvik.1 zarvik-sim.1; do
    cmp -s <(gzip -dc "$tree/usr/share/man/man1/$page.gz") "$source_dir/doc/$page" ||
        fail "the packaged $page is not doc/$page"
done
# The license as the copyright holds it: its lines indented by one space, " ." for an empty one.
sed -n '/^License: /,$p' "$docs/copyright" | sed '1d; s/^ //; s/^\.$//' >"$out/copyright-license"
sed '1,/^Copyright/d' "$source_dir/LICENSE" | sed '1{/^$/d}' >"$out/LICENSE-text"
diff -u "$out/LICENSE-text" "$out/copyright-license" ||
    fail "the copyright's license text is not the LICENSE's (- LICENSE, + copyright)"
gzip -dc "$docs/changelog.gz" >"$out/changelog"
head=$(head -1 "$out/changelog")
[[ $head == "zarvik ($version) "* ]] || fail "the changelog's latest entry is '$head', not version $version"
maintainer=$(dpkg-deb -f "$package" Maintainer)
signer=$(sed -n 's/^ -- \(.*\)  [A-Z][a-z][a-z], .*/\1/p' "$out/changelog" | head -1)
[[ $signer == "$maintainer" ]] || fail "the changelog is signed by '$signer', not the Maintainer '$maintainer'"
((failures == 0)) || exit 1
echo "$(basename "$package"): version $version, $(wc -l <"$expected") files, maintainer $maintainer"
