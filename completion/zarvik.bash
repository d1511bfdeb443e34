# bash completion for zarvik                                   -*- shell-script -*-
# Installed as share/bash-completion/completions/zarvik; uses bash-completion's helpers.

# Names that contain $1 anywhere (zarvik's own test of its file arguments), and folders.
_zarvik_files()
{
    local IFS=$'\n'
    compopt -o filenames 2>/dev/null
    COMPREPLY=($(compgen -f -X "!*$1*" -- "$cur") $(compgen -d -- "$cur"))
}

# A fuse name after -o, then its value. zarvik takes the names in either case; they are offered
# in the case the word was begun in.
_zarvik_fuses()
{
    local fuse fuses=(m103c wdton ocden jtagen spien ckopt eesave bootsz1 bootsz0 bootrst
        bodlevel boden sut1 sut0 cksel3 cksel2 cksel1 cksel0)
    if [[ $cur == *=* ]]; then
        fuse=${cur%%=*}
        fuse=${fuse,,}
        [[ " ${fuses[*]} " == *" $fuse "* ]] || return
        local values=(0 1)
        # spien=1 is refused: the serial interface cannot unprogram SPIEN.
        [[ $fuse == spien ]] && values=(0)
        # bash puts an offer in place of what follows the '=' where '=' breaks words (its
        # default), in place of the whole word where it does not.
        local prefix=
        [[ $COMP_WORDBREAKS == *=* ]] || prefix=${cur%%=*}=
        COMPREPLY=($(compgen -P "$prefix" -W "${values[*]}" -- "${cur#*=}"))
        return
    fi
    local upper=0
    [[ $cur == [[:upper:]]* ]] && upper=1
    COMPREPLY=()
    for fuse in "${fuses[@]}"; do
        [[ $fuse == "${cur,,}"* ]] || continue
        ((upper)) && fuse=${fuse^^}
        COMPREPLY+=("$fuse=")
    done
    # The value follows the '=' at once.
    compopt -o nospace 2>/dev/null
}

_zarvik()
{
    local cur prev words cword
    # "spien=0" one word, as zarvik reads it (bash's own words end at the '=').
    _init_completion -n = || return

    # Option letters may be grouped; a group ending in f, o or r takes the next word.
    if [[ $prev == -*([vnh5uD])f ]]; then
        local device devices=()
        for device in /dev/ttyUSB* /dev/ttyACM* /dev/ttyS*; do
            [[ -e $device ]] && devices+=("$device")
        done
        COMPREPLY=($(compgen -W "${devices[*]}" -- "$cur"))
        # A port by another name (/dev/serial/by-id/...) is still a path to type.
        [[ ${#COMPREPLY[@]} -eq 0 ]] && _filedir
        return
    fi
    if [[ $prev == -*([vnh5uD])o ]]; then
        _zarvik_fuses
        return
    fi
    # The record file: any file, or a new one in a folder.
    if [[ $prev == -*([vnh5uD])r ]]; then
        _filedir
        return
    fi

    # Options come first; the first other word is the S-record file, TTF files follow.
    local i positional=0 options_ended=0
    for ((i = 1; i < cword; i++)); do
        if ((options_ended)) || [[ ${words[i]} != -* ]]; then
            ((positional++))
            options_ended=1
        elif [[ ${words[i]} == -- ]]; then
            options_ended=1
        elif [[ ${words[i]} == -*([vnh5uD])[for] ]]; then
            ((i++))
        fi
    done

    if ((positional == 0)); then
        if [[ $cur == -* ]] && ((!options_ended)); then
            # -5 is left out: zarvik lists it but always refuses it.
            COMPREPLY=($(compgen -W '-v -n -h -u -D -f -o -r --help --version' -- "$cur"))
            return
        fi
        _zarvik_files .sre
        return
    fi
    _zarvik_files .ttf
} &&
    complete -F _zarvik zarvik

# ex: filetype=sh
