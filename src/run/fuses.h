// Fuse options (-o name=0/1) and the fuse step of a run. The option names and bit layout are
// the ATmega128's extended, high and low fuse bytes; fuse bits are active low (0 = programmed).
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

struct avr_t;

enum class fuse_byte { extended, high, low };

struct fuse_option_t {
    std::string_view text;        // lower case, ending in '='
    fuse_byte byte;
    std::uint8_t mask;
    std::string_view report_name; // with its leading space
};

constexpr std::array<fuse_option_t, 18> fuse_option_table{{
    {"m103c=", fuse_byte::extended, 0x02, " M103C"},
    {"wdton=", fuse_byte::extended, 0x01, " WDTON"},
    {"ocden=", fuse_byte::high, 0x80, " OCDEN"},
    {"jtagen=", fuse_byte::high, 0x40, " JTAGEN"},
    {"spien=", fuse_byte::high, 0x20, " SPIEN"},
    {"ckopt=", fuse_byte::high, 0x10, " CKOPT"},
    {"eesave=", fuse_byte::high, 0x08, " EESAVE"},
    {"bootsz1=", fuse_byte::high, 0x04, " BOOTSZ1"},
    {"bootsz0=", fuse_byte::high, 0x02, " BOOTSZ0"},
    {"bootrst=", fuse_byte::high, 0x01, " BOOTRST"},
    {"bodlevel=", fuse_byte::low, 0x80, " BODLEVEL"},
    {"boden=", fuse_byte::low, 0x40, " BODEN"},
    {"sut1=", fuse_byte::low, 0x20, " SUT1"},
    {"sut0=", fuse_byte::low, 0x10, " SUT0"},
    {"cksel3=", fuse_byte::low, 0x08, " CKSEL3"},
    {"cksel2=", fuse_byte::low, 0x04, " CKSEL2"},
    {"cksel1=", fuse_byte::low, 0x02, " CKSEL1"},
    {"cksel0=", fuse_byte::low, 0x01, " CKSEL0"},
}};

// The bytes every written fuse byte starts from, and the ones reported for bytes not written.
constexpr std::uint8_t builtin_fuse_extended = 0xFD;
constexpr std::uint8_t builtin_fuse_high = 0x99;
constexpr std::uint8_t builtin_fuse_low = 0xE1;

struct fuse_options_t {
    std::array<int, fuse_option_table.size()> value{};  // 0 not given, 1 set the bit, -1 clear it
    bool given = false;
};

struct fuse_bytes_t {
    std::uint8_t extended = builtin_fuse_extended;
    std::uint8_t high = builtin_fuse_high;
    std::uint8_t low = builtin_fuse_low;
};

// The fuse bytes as the options make them, starting from the built-in bytes.
fuse_bytes_t apply_fuse_options(const fuse_options_t &options);

// Writes and reads back every fuse byte that `options` name, then prints the "Fuses:" line;
// on a target without fuses it prints a warning when options were given, and nothing
// otherwise. Options are written only into an ATmega128 or an ATmega64, whose layout the table
// is; any other chip gets a warning instead, and no Fuses line.
void fuse_step(avr_t *avr, const fuse_options_t &options);
