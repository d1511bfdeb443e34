#!/usr/bin/env bash
# cmake --install puts exactly the programs, the man pages, the completion, the docs and the
# firmware library's sources under a prefix, and what it installed works from there: the
# library and its examples are the tree's own, and build with avr-gcc as their README says.
# Usage: install_test.sh BUILD_DIR INSTALLED_FILES SOURCE_DIR
set -uo pipefail
source "$(dirname "$0")/need.sh"
need cmake
build=$1 expected=$2 source_dir=$3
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
firmware=$prefix/share/zarvik/firmware
for file in README.md zarvik_data.h zarvik_data.c zarvik_data_forms.h zarvik_data_plain.S \
    zarvik_data_zeros.S zarvik_data_huffman.S examples/fpga_passive_serial.c \
    examples/fpga_passive_serial_spi.c; do
    cmp -s "$firmware/$file" "$source_dir/firmware/$file" ||
        fail "the installed firmware/$file is not the tree's"
done
if command -v avr-gcc >/dev/null && echo '#include <avr/io.h>' |
    avr-gcc -mmcu=atmega128 -E -x c - >/dev/null 2>&1; then
    for example in fpga_passive_serial fpga_passive_serial_spi; do
        for plain in "" -DZDATA_PLAIN; do
            (cd "$firmware" && avr-gcc -mmcu=atmega128 -std=c99 -Os -DF_CPU=16000000UL \
                -Wall -Wextra -Werror -ffunction-sections -fdata-sections -Wl,--gc-sections \
                -I. $plain "examples/$example.c" zarvik_data.c zarvik_data_plain.S \
                zarvik_data_zeros.S zarvik_data_huffman.S -o "$prefix/$example.elf") ||
                fail "the installed $example does not build with avr-gcc $plain"
        done
    done
    rm -f "$prefix"/*.elf
fi
((failures == 0)) || exit 1
echo "installed: $(tr '\n' ' ' <"$expected")"
