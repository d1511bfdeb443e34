#!/usr/bin/env bash
# lintian finds no error and no warning in the package that the package test built, and none of
# the hardening notes: cmake/build-deb compiles with Debian's hardening flags.
# Usage: lintian_test.sh PACKAGE_DIR
set -uo pipefail
source "$(dirname "$0")/need.sh"
need lintian
shopt -s nullglob
packages=("$1"/*.deb)
[[ ${#packages[@]} -eq 1 ]] || { echo "FAIL: expected one package in $1, found ${packages[*]}" >&2; exit 1; }
package=${packages[0]}

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
# Its own status says only whether errors were found; the tags are read from its output.
lintian --display-info --fail-on none "$package" >"$scratch/tags" 2>"$scratch/stderr" || {
    cat "$scratch/stderr" >&2
    echo "FAIL: lintian could not check $package" >&2
    exit 1
}
cat "$scratch/tags"
grep -E '^[EW]: ' "$scratch/tags" >/dev/null && fail "lintian reports errors or warnings"
grep -E '^I: .* hardening-' "$scratch/tags" >/dev/null && fail "lintian finds binaries not hardened"
((failures == 0)) || exit 1
echo "$(basename "$package"): lintian $(lintian --version | sed 's/^Lintian v//') finds $(grep -c . "$scratch/tags") notes, no error or warning"
