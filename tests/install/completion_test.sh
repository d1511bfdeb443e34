#!/usr/bin/env bash
# The bash completion, loaded as bash-completion loads it, completes a few command lines.
# Usage: completion_test.sh COMPLETION_FILE
set -uo pipefail
source "$(dirname "$0")/need.sh"
helpers=/usr/share/bash-completion/bash_completion
need "$helpers"
completion=$1
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
cd "$scratch" || exit 1
touch code.sre old.sre.bak CODE.SRE main.ttf fpga2.ttf notes.txt
mkdir firmware

# Offers for LINE (completing its last word, empty after a trailing space), one a line, sorted.
offers()
{
    bash --norc --noprofile -c '
        source "$1" && source "$2" || exit 1
        COMP_LINE=$3
        COMP_POINT=${#COMP_LINE}
        read -ra COMP_WORDS <<<"$COMP_LINE"
        [[ $COMP_LINE == *" " ]] && COMP_WORDS+=("")
        COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
        _zarvik zarvik "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD - 1]}"
        printf "%s\n" "${COMPREPLY[@]}"' offers "$helpers" "$completion" "$1" | LC_ALL=C sort
}

expect()
{
    local line=$1 expected
    expected=$(printf '%s\n' "${@:2}" | LC_ALL=C sort)
    [[ $# -eq 1 ]] && expected=
    local got
    got=$(offers "$line" | sed '/^$/d')
    [[ $got == "$expected" ]] || fail "'$line': offered [$(echo $got)], expected [$(echo $expected)]"
}

expect 'zarvik -' -v -n -h -u -D -f -o
expect 'zarvik -o ckse' cksel3=0 cksel3=1 cksel2=0 cksel2=1 cksel1=0 cksel1=1 cksel0=0 cksel0=1
expect 'zarvik -o spien=' spien=0
expect 'zarvik -vo m1' m103c=0 m103c=1
expect 'zarvik -u -o bootsz' bootsz1=0 bootsz1=1 bootsz0=0 bootsz0=1
# All 18 fuse names, each with both values but spien=1.
[[ $(offers 'zarvik -o ' | wc -l) -eq 35 ]] || fail "'zarvik -o ': not 35 offers"
expect 'zarvik ' code.sre old.sre.bak firmware
expect 'zarvik -D -f /dev/ttyS0 ' code.sre old.sre.bak firmware
expect 'zarvik -h code.sre ' main.ttf fpga2.ttf firmware
expect 'zarvik code.sre main.ttf 0x10000 f' fpga2.ttf firmware
expect 'zarvik code.sre -'
expect 'zarvik -- ' code.sre old.sre.bak firmware

# Serial ports after -f: those of the three kinds that exist, nothing else of /dev.
mapfile -t ports < <(compgen -G '/dev/ttyUSB*'; compgen -G '/dev/ttyACM*'; compgen -G '/dev/ttyS*')
if ((${#ports[@]} > 0)); then
    expect 'zarvik -f /dev/tty' "${ports[@]}"
    expect 'zarvik -uf /dev/tty' "${ports[@]}"
else
    # No such port here: any path can still be typed.
    mapfile -t paths < <(compgen -f /dev/tty)
    expect 'zarvik -f /dev/tty' "${paths[@]}"
fi

((failures == 0)) || exit 1
echo "completion offers options, fuses, files and ${#ports[@]} serial ports"
