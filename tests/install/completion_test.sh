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

# Offers for LINE (completing its last word, empty after a trailing blank), one a line, sorted,
# and "<nospace>" where the completion asks for no space after its offer. COMP_WORDS and the
# arguments are as bash makes them: words end at blanks and at COMP_WORDBREAKS' other characters
# ('=' among them), a run of which is a word of its own; the word bash completes, and puts the
# offer in place of, is what follows the last of them. ($wordbreaks, if set, is COMP_WORDBREAKS.)
offers()
{
    bash --norc --noprofile -c '
        source "$1" && source "$2" || exit 1
        [[ -n $4 ]] && COMP_WORDBREAKS=$4
        compopt() { [[ $* == "-o nospace" ]] && nospace="<nospace>"; }
        COMP_LINE=$3
        COMP_POINT=${#COMP_LINE}
        breaks=${COMP_WORDBREAKS//[[:space:]]/}
        COMP_WORDS=() word= in_breaks=0
        for ((i = 0; i < ${#COMP_LINE}; i++)); do
            c=${COMP_LINE:i:1}
            if [[ $c == [[:space:]] ]]; then
                [[ -n $word ]] && COMP_WORDS+=("$word")
                word=
            elif [[ $breaks == *"$c"* ]]; then
                [[ -n $word ]] && ((!in_breaks)) && COMP_WORDS+=("$word") && word=
                word+=$c in_breaks=1
            else
                [[ -n $word ]] && ((in_breaks)) && COMP_WORDS+=("$word") && word=
                word+=$c in_breaks=0
            fi
        done
        COMP_WORDS+=("$word")
        COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
        completed=$COMP_LINE
        for ((i = 0; i < ${#COMP_WORDBREAKS}; i++)); do
            completed=${completed##*"${COMP_WORDBREAKS:i:1}"}
        done
        _zarvik zarvik "$completed" "${COMP_WORDS[COMP_CWORD - 1]}"
        printf "%s\n" "${COMPREPLY[@]}" $nospace' offers "$helpers" "$completion" "$1" "${wordbreaks-}" |
        LC_ALL=C sort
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

expect 'zarvik -' -v -n -h -u -D -f -o -r --help --version
expect 'zarvik --' --help --version
expect 'zarvik -u --v' --version
# A fuse name takes its '=' and no space, so that its value follows; bash completes the value
# as a word of its own. The names in the case the word began in.
expect 'zarvik -o ckse' cksel3= cksel2= cksel1= cksel0= '<nospace>'
expect 'zarvik -o CKSE' CKSEL3= CKSEL2= CKSEL1= CKSEL0= '<nospace>'
expect 'zarvik -o Sp' SPIEN= '<nospace>'
expect 'zarvik -vo m1' m103c= '<nospace>'
expect 'zarvik -u -o bootsz' bootsz1= bootsz0= '<nospace>'
expect 'zarvik -o cksel3=' 0 1
expect 'zarvik -o BODEN=1' 1
expect 'zarvik -o spien=' 0
expect 'zarvik -o SPIEN=' 0
expect 'zarvik -o nosuch='
# Where '=' does not break words, bash puts the offer in place of the whole word.
wordbreaks=${COMP_WORDBREAKS//=/} expect 'zarvik -o spien=' spien=0
# All 18 fuse names.
[[ $(offers 'zarvik -o ' | grep -c '=$') -eq 18 ]] || fail "'zarvik -o ': not 18 fuse names"
expect 'zarvik ' code.sre old.sre.bak firmware
expect 'zarvik -D -f /dev/ttyS0 ' code.sre old.sre.bak firmware
expect 'zarvik -o spien=0 ' code.sre old.sre.bak firmware
expect 'zarvik -o spien=0 -u code.sre ' main.ttf fpga2.ttf firmware
expect 'zarvik -h code.sre ' main.ttf fpga2.ttf firmware
expect 'zarvik code.sre main.ttf 0x10000 f' fpga2.ttf firmware
expect 'zarvik code.sre -'
expect 'zarvik -- ' code.sre old.sre.bak firmware
# The record file after -r: any file or folder; the words after it are the run's own.
expect 'zarvik -r ' CODE.SRE code.sre firmware fpga2.ttf main.ttf notes.txt old.sre.bak
expect 'zarvik -ur n' notes.txt
expect 'zarvik -r runs.jsonl ' code.sre old.sre.bak firmware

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
