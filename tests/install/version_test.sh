#!/usr/bin/env bash
# The version in zarvik's usage text (a literal there) is the build's, zarvik-sim's and the man
# pages'. (The package's is checked where the package is built.)
# Usage: version_test.sh ZARVIK ZARVIK_SIM PROJECT_VERSION DOC_DIR
set -uo pipefail
source "$(dirname "$0")/need.sh"
zarvik=$1 sim=$2 version=$3 doc=$4

usage_version=$("$zarvik" 2>/dev/null | sed -n 's/^Zarvik, Version //p')
[[ $usage_version == "$version" ]] ||
    fail "the usage text says version '$usage_version', the build '$version'"
sim_version=$("$sim" --version)
[[ $sim_version == "zarvik-sim $version" ]] ||
    fail "zarvik-sim --version says '$sim_version', the build '$version'"
for page in "$doc/zarvik.1" "$doc/zarvik-sim.1"; do
    grep -q "^\.TH .* \"zarvik $version\" " "$page" || fail "$page does not carry version $version"
done
((failures == 0)) || exit 1
echo "version $version everywhere"
