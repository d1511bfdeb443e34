#!/usr/bin/env bash
# cmake --install puts exactly the programs, the man pages, the completion and the docs under a
# prefix, and what it installed works from there.
# Usage: install_test.sh BUILD_DIR INSTALLED_FILES
set -uo pipefail
source "$(dirname "$0")/need.sh"
need cmake
build=$1 expected=$2
prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT

cmake --install "$build" --prefix "$prefix" >"$prefix.log" 2>&1 || {
    cat "$prefix.log" >&2
    rm -f "$prefix.log"
    exit 1
}
rm -f "$prefix.log"
diff -u "$expected" <(cd "$prefix" && find . -type f | sed 's|^\./||' | LC_ALL=C sort) ||
    fail "the installed files differ from the expected list (- expected, + installed)"

for program in zarvik zarvik-sim; do
    [[ -x $prefix/bin/$program ]] || fail "$program is not installed as a program"
done
# Without arguments it shows the usage text, and ends with status 1 as every usage mistake does.
usage=$("$prefix/bin/zarvik" 2>/dev/null)
status=$?
[[ $status -eq 1 && $usage == *$'\nZarvik, Version '* ]] ||
    fail "the installed zarvik does not run (status $status)"
"$prefix/bin/zarvik-sim" --version >/dev/null || fail "the installed zarvik-sim does not run"
if command -v man >/dev/null; then
    MANPATH=$prefix/share/man MANPAGER=cat man zarvik 2>/dev/null | grep -q 'zarvik' ||
        fail "man zarvik does not find the installed page"
fi
((failures == 0)) || exit 1
echo "installed: $(tr '\n' ' ' <"$expected")"
