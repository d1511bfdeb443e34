/*
 * Turns the command line into the sim_options_t that main hands to serve_start. options_parse
 * walks the arguments with getopt_long and passes each value through a strict parser, which ends
 * the process with exit_usage instead of returning a doubtful number. What an option does not
 * mention is left as the caller had it, so defaults come from the structure and not from here.
 * Single values are range-checked as they are read, while rules that tie several chip sizes
 * together wait until the whole line is parsed.
 */
#include "options.h"

#include <getopt.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "clock.h"
#include "fail.h"
#include "programmer.h"

namespace {

// Ids start above the range of a character, so none can equal 'f', 'b' or 'h', nor the ':' and '?'
// that getopt_long returns for errors. They serve only long_options and the switch in
// options_parse, so their order is free.
enum option_id : int {
    opt_log = 256,
    opt_state_dir,
    opt_time_limit,
    opt_avrisp,
    opt_param,
    opt_signature,
    opt_flash_size,
    opt_page_size,
    opt_page_write_time,
    opt_fuse_write_time,
    opt_eeprom_size,
    opt_fuse_extended,
    opt_fuse_high,
    opt_fuse_low,
    opt_lock,
    opt_flash_in,
    opt_eeprom_in,
    opt_fault,
    opt_version,
    opt_usb_latency,
    opt_usb_driver_flags,
};

// 24 options and the zero entry that ends the list: getopt_long is given no length and stops at
// that entry. With a null flag pointer it returns the last field, which the switch in
// options_parse selects on. A new option needs an id, an entry here with the array size raised, a
// case in the switch and a line in usage; without its case it would be reported as unknown.
constexpr std::array<option, 25> long_options{{
    {"pty-file", required_argument, nullptr, 'f'},
    {"baud", required_argument, nullptr, 'b'},
    {"log", required_argument, nullptr, opt_log},
    {"state-dir", required_argument, nullptr, opt_state_dir},
    {"time-limit", required_argument, nullptr, opt_time_limit},
    {"usb-latency", required_argument, nullptr, opt_usb_latency},
    {"usb-driver-flags", required_argument, nullptr, opt_usb_driver_flags},
    {"avrisp", no_argument, nullptr, opt_avrisp},
    {"param", required_argument, nullptr, opt_param},
    {"signature", required_argument, nullptr, opt_signature},
    {"flash-size", required_argument, nullptr, opt_flash_size},
    {"page-size", required_argument, nullptr, opt_page_size},
    {"page-write-time", required_argument, nullptr, opt_page_write_time},
    {"fuse-write-time", required_argument, nullptr, opt_fuse_write_time},
    {"eeprom-size", required_argument, nullptr, opt_eeprom_size},
    {"fuse-extended", required_argument, nullptr, opt_fuse_extended},
    {"fuse-high", required_argument, nullptr, opt_fuse_high},
    {"fuse-low", required_argument, nullptr, opt_fuse_low},
    {"lock", required_argument, nullptr, opt_lock},
    {"flash-in", required_argument, nullptr, opt_flash_in},
    {"eeprom-in", required_argument, nullptr, opt_eeprom_in},
    {"fault", required_argument, nullptr, opt_fault},
    {"help", no_argument, nullptr, 'h'},
    {"version", no_argument, nullptr, opt_version},
    {nullptr, 0, nullptr, 0},
}};

// Limits of the simulated chip: the extended address byte reaches 16 Mi words.
constexpr unsigned long max_flash_size = 32ul * 1024 * 1024;
constexpr unsigned long max_eeprom_size = 65536;
// Ten seconds, or 10,000,000,000 ns once converted, which is more than 32 bits hold; the write
// times are therefore widened before they are multiplied.
constexpr unsigned long max_write_us = 10'000'000;

// Help that was asked for is a success: it goes to stdout and exits with exit_ok, while bad
// arguments go through die. The defaults and ranges in the text are plain words, so a change to a
// default or a limit has to be repeated here by hand.
[[noreturn]] void usage()
{
    std::fputs(
        "Usage: zarvik-sim [OPTION]...\n"
        "Simulates an STK500 board (or an AVRISP) speaking STK500v2, with an AVR\n"
        "target behind it, on a new pseudo-terminal. Prints the slave's path as the\n"
        "first line on stdout and serves one host after another until SIGTERM or\n"
        "SIGINT; SIGUSR1 writes the state, SIGUSR2 lets held answers go.\n"
        "\n"
        "Line and records:\n"
        "  -f, --pty-file FILE       also write the slave's path to FILE\n"
        "  -b, --baud N              pace both directions as an 8N1 line at N baud\n"
        "                            (default 115200); 0: unpaced line (the chip\n"
        "                            still takes its write times)\n"
        "      --log FILE            log every frame, skipped byte and event to FILE\n"
        "      --state-dir DIR       write flash.bin, eeprom.bin and state.txt to DIR\n"
        "      --time-limit SECONDS  stop after SECONDS (fractions allowed)\n"
        "      --usb-latency MS      answers pass a USB serial bridge: packets of at\n"
        "                            most 62 bytes, each when full or when its latency\n"
        "                            timer of MS milliseconds runs out (0: direct line,\n"
        "                            the default)\n"
        "      --usb-driver-flags FILE\n"
        "                            the host driver's serial flags, a decimal number\n"
        "                            read before each answer; with low latency (2000\n"
        "                            hex) in them the bridge's timer is 1 ms\n"
        "\n"
        "Programmer:\n"
        "      --avrisp              sign on as \"AVRISP_2\"; the STK500-only\n"
        "                            parameters (vadjust, osc_pscale, osc_cmatch,\n"
        "                            topcard_detect) fail\n"
        "      --param NAME=VALUE    initial value of a parameter; NAME is one of\n"
        "                            build_number_low, build_number_high, hw_ver,\n"
        "                            sw_major, sw_minor, vtarget, vadjust,\n"
        "                            osc_pscale, osc_cmatch, sck_duration,\n"
        "                            topcard_detect, status, data, reset_polarity,\n"
        "                            controller_init, or the parameter id in hex\n"
        "\n"
        "Target (numbers decimal, or hex with 0x; bytes in hex):\n"
        "      --signature HEX       the three signature bytes (default 1e9702)\n"
        "      --flash-size N        flash bytes (default 131072)\n"
        "      --page-size N         flash page bytes (default 256); 0: no pages\n"
        "      --page-write-time US  busy time of a page write (a byte without pages),\n"
        "                            microseconds (default 4500)\n"
        "      --fuse-write-time US  busy time of a fuse or lock write, microseconds\n"
        "                            (default 4500; 56000 on the ATmega103,\n"
        "                            ATmega603 and family 01)\n"
        "      --eeprom-size N       EEPROM bytes (default 4096)\n"
        "      --fuse-extended HEX   extended fuse byte (default fd)\n"
        "      --fuse-high HEX       high fuse byte (default 99)\n"
        "      --fuse-low HEX        low fuse byte (default e1)\n"
        "      --lock HEX            lock byte (default ff)\n"
        "      --flash-in FILE       initial flash contents, raw; the rest stays ff\n"
        "      --eeprom-in FILE      initial EEPROM contents, raw; the rest stays ff\n"
        "\n"
        "Faults (--fault FAULT, repeatable). CMD is a command id in hex or \"any\"; N\n"
        "counts such commands from 1 in each run; N+ is the Nth and all later ones:\n"
        "      checksum:CMD[:N[+]]   the answer's checksum is wrong\n"
        "      sequence:CMD[:N[+]]   the answer carries the wrong sequence number\n"
        "      start:CMD[:N[+]]      the answer's start byte is not 1b\n"
        "      token:CMD[:N[+]]      the answer's token is not 0e\n"
        "      zerolen:CMD[:N[+]]    the answer's size field says 0\n"
        "      longlen:CMD[:N[+]]    the answer's size field says 300\n"
        "      truncate:CMD[:N[+]]   only the header and half the body are sent\n"
        "      silent:CMD[:N[+]]     no answer at all\n"
        "      hold:CMD[:N[+]]       the answer waits until the sim gets SIGUSR2\n"
        "      status:CMD[:N[+]]     the answer's status byte is c0 (failed)\n"
        "      status2:CMD[:N[+]]    the answer's last byte (second status) is c0\n"
        "      id:CMD[:N[+]]         the answer echoes a wrong command id\n"
        "      short:CMD[:N[+]]      a well-formed answer lacking its last byte\n"
        "      flood:CMD[:N[+]]      garbage without end instead of this and every\n"
        "                            later answer, until the host closes the port\n"
        "      late:MS:CMD[:N[+]]    the answer goes out MS milliseconds late\n"
        "      drip:MS:CMD[:N[+]]    the answer's bytes go out MS milliseconds apart\n"
        "      stall:MS:CMD[:N[+]]   MS milliseconds of silence after the answer's\n"
        "                            header\n"
        "      stallsum:MS:CMD[:N[+]]\n"
        "                            MS milliseconds of silence before the answer's\n"
        "                            checksum\n"
        "      signon:K[:silent|other]\n"
        "                            the first K sign-ons of each run get no answer,\n"
        "                            or an answer naming no programmer\n"
        "      stuck:ADDR:BIT        flash bit BIT of byte ADDR (hex) stays 1\n"
        "      slow:ADDR:K           after byte ADDR (hex) is programmed, the next K\n"
        "                            host reads of it see ff\n"
        "      noprog                the target never echoes 53: no programming mode\n"
        "      nolock                the chip ignores every lock-bit write\n"
        "      fusebits:extended|high|low:MASK\n"
        "                            the bits of MASK (two hex digits) in that fuse\n"
        "                            byte cannot be programmed: they always read 1\n"
        "      lockbits:MASK         the bits of MASK (two hex digits) in the lock\n"
        "                            byte cannot be programmed: they always read 1\n"
        "      protect               the signature reads 00 01 02 until a chip erase\n"
        "      hangup:N              after N answered frames of a run the line goes\n"
        "                            away\n"
        "\n"
        "  -h, --help                print this text and exit\n"
        "      --version             print the version and exit\n",
        stdout);
    std::exit(exit_ok);
}

// Reads the whole of `text` as one number from 0 to `limit` inclusive, or does not return. With
// base 0 the prefix picks the base: "256", "0x100" and "0400" all give 256. `option_name` only
// serves the message and is written without its dashes.
unsigned long parse_unsigned(const char *option_name, const char *text, int base,
                             unsigned long limit)
{
    // strtoul reports overflow through errno but leaves it alone on success, so a value left by an
    // earlier call would make a good number look bad.
    errno = 0;
    char *end = nullptr;
    unsigned long value = std::strtoul(text, &end, base);
    // `end == text` catches an empty value or one without digits, and `*end` catches a tail, as in
    // "12k". The minus needs its own test because strtoul accepts it and wraps: "-1" would come
    // back as the largest unsigned long.
    if (errno != 0 || end == text || *end != '\0' || text[0] == '-' || value > limit)
        die(exit_usage, "--%s: invalid value \"%s\"\n", option_name, text);
    return value;
}

// Always hex, with or without 0x: "99" is 0x99, decimal 153. The limit of 0xFF means the cast
// loses nothing.
std::uint8_t parse_byte(const char *option_name, const char *text)
{
    return static_cast<std::uint8_t>(parse_unsigned(option_name, text, 16, 0xFF));
}

// Takes the digits in pairs from the left: "1e9702" gives the bytes 1e, 97 and 02, in that order.
void parse_signature(const char *text, chip_config_t &chip)
{
    std::string_view digits = text;
    // The prefix is dropped only when six characters remain after it. "0x9702" keeps its x and is
    // refused below, and so is a prefix written "0X".
    if (digits.size() == 8 && digits.substr(0, 2) == "0x")
        digits.remove_prefix(2);
    // With length and digits settled here, the conversions below cannot fail and need no check of
    // their own.
    if (digits.size() != 6 || digits.find_first_not_of("0123456789abcdefABCDEF") !=
                                  std::string_view::npos)
        die(exit_usage, "--signature: expected six hex digits, got \"%s\"\n", text);
    // Relies on the signature having three bytes: the pairs start at 0, 2 and 4 and use up the six
    // digits exactly.
    for (std::size_t i = 0; i < chip.signature.size(); ++i) {
        // strtoul needs a terminated string. Given a pointer into the view it would run on through
        // the digits that follow and read 1e9702 where 1e is meant.
        std::string pair(digits.substr(i * 2, 2));
        chip.signature[i] = static_cast<std::uint8_t>(std::strtoul(pair.c_str(), nullptr, 16));
    }
}

// Looks the name up in parameter_table first and reads it as a hex id only when that finds
// nothing. Given twice for the same parameter, the later value wins.
void parse_param(const char *text, sim_options_t &options)
{
    std::string_view assignment = text;
    // Splits at the first '='; a second one stays in the value, where parse_unsigned refuses it.
    std::size_t equals = assignment.find('=');
    if (equals == std::string_view::npos)
        die(exit_usage, "--param: expected NAME=VALUE, got \"%s\"\n", text);
    std::string name(assignment.substr(0, equals));
    std::string value(assignment.substr(equals + 1));
    const parameter_info_t *info = nullptr;
    for (const parameter_info_t &candidate : parameter_table)
        if (name == candidate.name)
            info = &candidate;
    if (info == nullptr) {
        char *end = nullptr;
        unsigned long id = std::strtoul(name.c_str(), &end, 16);
        // An empty name, as in "=5", would otherwise pass as id 0, since strtoul then stops at
        // once on the terminator. The range test comes before the cast, which would turn 0x190
        // into 0x90.
        if (!name.empty() && *end == '\0' && id <= 0xFF)
            info = parameter_find(static_cast<std::uint8_t>(id));
    }
    // Reached with null both when the name is no number and when parameter_find knows no such id.
    // die must not return here, since `info` is used right after.
    if (info == nullptr)
        die(exit_usage, "--param: unknown parameter \"%s\"\n", name.c_str());
    // Name and value follow different bases: in "98=10" the id is 0x98 but the value is ten;
    // sixteen would be "0x10".
    options.parameters[info->id] =
        static_cast<std::uint8_t>(parse_unsigned("param", value.c_str(), 0, 0xFF));
    // Kept beside the value so that a parameter set to 0 can be told from one that was not given.
    options.parameter_set[info->id] = true;
}

// Checks only lower bounds and how the sizes fit together; the upper limits were applied when each
// value was parsed.
void check_chip(const chip_config_t &chip)
{
    // AVR flash is made of 16-bit words, so an odd size would end in half a word. Zero is even,
    // hence the separate minimum.
    if (chip.flash_size < 2 || chip.flash_size % 2 != 0)
        die(exit_usage, "--flash-size: must be even and at least 2\n");
    // Page size 0 means no pages and has to be tested first, as it would be a divisor of zero
    // below. With 131072 bytes of flash, 256 passes and makes 512 pages, while 1000 fails with 72
    // bytes left over.
    if (chip.page_size != 0 &&
        (chip.page_size % 2 != 0 || chip.page_size > chip.flash_size ||
         chip.flash_size % chip.page_size != 0))
        die(exit_usage, "--page-size: must be 0 or an even divisor of the flash size\n");
    if (chip.eeprom_size < 1)
        die(exit_usage, "--eeprom-size: must be at least 1\n");
}

}  // namespace

// Returns only when every argument was accepted. A repeated option overwrites its earlier value,
// except that faults add up and parameters are kept per id. getopt_long keeps its position in
// globals, so a second call would go on where the first stopped.
void options_parse(int argc, char **argv, sim_options_t &options)
{
    // Silences getopt's own messages, leaving the ones given to die as the only report.
    opterr = 0;
    for (;;) {
        int index = 0;
        // The leading ':' makes a missing value come back as ':' instead of '?', so the two errors
        // get different messages. Long names may be shortened while they stay unique: "--ba" is
        // --baud, but "--fla" fits both --flash-size and --flash-in and is an error. A new option
        // can thus break a short form that used to work.
        int c = getopt_long(argc, argv, ":f:b:h", long_options.data(), &index);
        if (c == -1)
            break;
        switch (c) {
        case 'f':
            options.pty_file = optarg;
            break;
        case 'b':
            // Decimal only, unlike the sizes. At the top rate line_init still gets 1000 ns per
            // byte, so no accepted rate rounds to a byte time of 0, which would mean unpaced.
            options.baud = parse_unsigned("baud", optarg, 10, 10'000'000);
            break;
        case opt_usb_latency:
            options.usb_latency_ms =
                static_cast<unsigned>(parse_unsigned("usb-latency", optarg, 10, 255));
            break;
        case opt_usb_driver_flags:
            // Only the path is kept. follow_driver reads the file before each bridged answer and
            // takes a file it cannot open as no flags, so it may appear later.
            options.usb_driver_flags = optarg;
            break;
        case opt_log:
            options.log_file = optarg;
            break;
        case opt_state_dir:
            options.state_dir = optarg;
            break;
        case opt_time_limit: {
            char *end = nullptr;
            options.time_limit_s = std::strtod(optarg, &end);
            // Written as !(x > 0) because strtod also accepts "nan", for which every comparison is
            // false; x <= 0 would let it through. "inf" is caught by the upper limit.
            if (end == optarg || *end != '\0' || !(options.time_limit_s > 0) ||
                options.time_limit_s > 1e6)
                die(exit_usage, "--time-limit: invalid value \"%s\"\n", optarg);
            break;
        }
        case opt_avrisp:
            options.avrisp = true;
            break;
        case opt_param:
            parse_param(optarg, options);
            break;
        case opt_signature:
            parse_signature(optarg, options.chip);
            break;
        case opt_flash_size:
            options.chip.flash_size =
                static_cast<std::uint32_t>(parse_unsigned("flash-size", optarg, 0, max_flash_size));
            break;
        case opt_page_size:
            // The flash size may still change further along the line, so only the largest possible
            // flash bounds the page here; check_chip compares the two.
            options.chip.page_size =
                static_cast<std::uint32_t>(parse_unsigned("page-size", optarg, 0, max_flash_size));
            break;
        case opt_page_write_time:
            // Widened before the multiplication, so the product is computed in 64 bits whatever
            // the width of unsigned long.
            options.chip.page_write_ns =
                static_cast<std::int64_t>(
                    parse_unsigned("page-write-time", optarg, 10, max_write_us)) *
                ns_per_us;
            break;
        case opt_fuse_write_time:
            options.chip.fuse_write_ns =
                static_cast<std::int64_t>(
                    parse_unsigned("fuse-write-time", optarg, 10, max_write_us)) *
                ns_per_us;
            break;
        case opt_eeprom_size:
            options.chip.eeprom_size = static_cast<std::uint32_t>(
                parse_unsigned("eeprom-size", optarg, 0, max_eeprom_size));
            break;
        case opt_fuse_extended:
            options.chip.fuse_extended = parse_byte("fuse-extended", optarg);
            break;
        case opt_fuse_high:
            options.chip.fuse_high = parse_byte("fuse-high", optarg);
            break;
        case opt_fuse_low:
            options.chip.fuse_low = parse_byte("fuse-low", optarg);
            break;
        case opt_lock:
            options.chip.lock = parse_byte("lock", optarg);
            break;
        case opt_flash_in:
            options.flash_in = optarg;
            break;
        case opt_eeprom_in:
            options.eeprom_in = optarg;
            break;
        case opt_fault: {
            // A new object for each --fault, so nothing set by one fault carries over into the
            // next. They are stored in command-line order.
            fault_t fault;
            if (!fault_parse(optarg, fault))
                die(exit_usage, "--fault: invalid fault \"%s\" (see --help)\n", optarg);
            options.faults.push_back(fault);
            break;
        }
        case 'h':
            // Needs no break: usage does not return.
            usage();
        case opt_version:
            // The build passes the version of the zarvik it comes with.
            std::printf("zarvik-sim %s\n", ZARVIK_VERSION);
            std::exit(exit_ok);
        case ':':
            // getopt has already stepped past the option, so the word before optind is the one
            // that lacks its value.
            die(exit_usage, "option %s needs a value (see --help)\n", argv[optind - 1]);
        // Besides unknown names, '?' stands for an ambiguous short form and for a value given to
        // an option that takes none, such as "--avrisp=1".
        default:
            die(exit_usage, "unknown option %s (see --help)\n", argv[optind - 1]);
        }
    }
    // GNU getopt moves words that are not options to the end, so options after a stray word are
    // still handled first, and a later --help still prints the help.
    if (optind < argc)
        die(exit_usage, "unexpected argument \"%s\" (see --help)\n", argv[optind]);
    // Has to follow the loop: --page-size may come before the --flash-size it must divide, and a
    // check inside the loop would compare it with the default.
    check_chip(options.chip);
}
