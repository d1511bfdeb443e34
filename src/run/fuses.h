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

// The bytes every written fuse byte starts from.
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

// The bits of `byte` that the option rows name (extended 0x03, high and low 0xFF): a written
// byte must read back with these as written; the others are the chip's own.
constexpr std::uint8_t fuse_defined_bits(fuse_byte byte)
{
    std::uint8_t bits = 0;
    for (const fuse_option_t &option : fuse_option_table)
        if (option.byte == byte)
            bits |= option.mask;
    return bits;
}

// How long a written fuse byte may take to read back as written, counted from the write, in
// write times of the device, and how often it is read meanwhile.
constexpr std::uint32_t fuse_settle_write_times = 10;
constexpr std::uint32_t fuse_reread_usec = 1000;

// The fuse bytes as last read from the chip, each once read (indexed by fuse_byte).
struct fuse_read_t {
    std::array<bool, 3> known{};
    fuse_bytes_t bytes;
};

// The fuse step of a run, on a chip with the ATmega128's fuse layout: writes every fuse byte
// that `options` name, each until it reads back as written, and prints the "Fuses:" line from
// the three bytes as read from the chip (in the order extended, high, low, each after its
// write). A byte that does not read back as written within its time ends the process with
// status -1. On a chip without fuses it prints a warning when options were given; on another
// chip with fuses, whose bits are others, it writes nothing, warns when options were given,
// and prints no Fuses line. Every byte read goes into `seen` when given, a failed one too.
void fuse_step(avr_t *avr, const fuse_options_t &options, fuse_read_t *seen = nullptr);
