#!/usr/bin/env bash
# The man pages render without a single warning, and name every option the programs list.
# Usage: man_pages_test.sh ZARVIK ZARVIK_SIM DOC_DIR
set -uo pipefail
source "$(dirname "$0")/need.sh"
need groff man
zarvik=$1 sim=$2 doc=$3
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

# Both renderers exit 0 even when they warn: any text on stderr is the failure.
for page in "$doc/zarvik.1" "$doc/zarvik-sim.1"; do
    groff -ww -man -z "$page" 2>"$scratch/groff.err"
    [[ -s $scratch/groff.err ]] && fail "groff warns on $page: $(cat "$scratch/groff.err")"
    MANPAGER=cat MANWIDTH=80 man --warnings -l "$page" >/dev/null 2>"$scratch/man.err"
    [[ -s $scratch/man.err ]] && fail "man warns on $page: $(cat "$scratch/man.err")"
done

text() { groff -man -Tascii -P-c -P-b -P-u "$1" 2>/dev/null; }

# zarvik's usage text lists each option on a line of its own: a tab, then the option.
"$zarvik" >"$scratch/usage" 2>/dev/null
mapfile -t options < <(sed -n 's/^\t\(-[A-Za-z0-9]\)[\t ].*/\1/p' "$scratch/usage")
[[ ${#options[@]} -eq 9 ]] || fail "expected 9 options in the usage text, found ${options[*]}"
text "$doc/zarvik.1" >"$scratch/zarvik.txt"
for option in "${options[@]}"; do
    # As the tag of its own paragraph in the page's option list.
    grep -qE "^ +$option( |\$)" "$scratch/zarvik.txt" || fail "zarvik.1 has no entry for $option"
done
# The two long options, which the usage text does not list.
for option in --help --version; do
    grep -qE -- "^ +$option( |\$)" "$scratch/zarvik.txt" || fail "zarvik.1 has no entry for $option"
done

# zarvik-sim --help: the options (short and long), and the fault kinds.
"$sim" --help >"$scratch/help"
mapfile -t sim_options < <(grep -oE '^ +(-[a-z], )?--[a-z-]+' "$scratch/help" | tr -d ' ' | tr ',' '\n')
mapfile -t faults < <(sed -n '/^Faults/,/^$/p' "$scratch/help" | sed -n 's/^      \([a-z][a-z0-9]*\).*/\1/p')
[[ ${#sim_options[@]} -ge 20 ]] || fail "too few options found in zarvik-sim --help: ${sim_options[*]}"
[[ ${#faults[@]} -ge 20 ]] || fail "too few faults found in zarvik-sim --help: ${faults[*]}"
text "$doc/zarvik-sim.1" >"$scratch/sim.txt"
for option in "${sim_options[@]}"; do
    grep -qE -- "(^|[ ,])$option([ ,=]|\$)" "$scratch/sim.txt" || fail "zarvik-sim.1 lacks $option"
done
for fault in "${faults[@]}"; do
    grep -qE "^ +$fault(:| |\$)" "$scratch/sim.txt" || fail "zarvik-sim.1 lacks the fault $fault"
done

((failures == 0)) || exit 1
echo "both pages render cleanly; ${#options[@]} zarvik options, ${#sim_options[@]} zarvik-sim options and ${#faults[@]} faults found"
