#include "run/command_line.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <strings.h>
#include <unistd.h>

#include "debug.h"
#include "fail.h"
#include "image/srec.h"

namespace {

void print_usage_text(std::int32_t ttf_address)
{
    std::puts("\nZarvik, Version 1.4");
    std::puts("\nUsage:");
    std::puts("\tzarvik [-vnh5uD] [-f dev] srec-file [ttf-file [address] [ttf-file...]]");
    std::puts("Options:");
    std::puts("\t-v\t\tverify only");
    std::puts("\t-n\t\tdo not pack TTF data");
    std::puts("\t-h\t\tpack TTF data using Huffman method");
    std::puts("\t-5\t\tuse 5V device timing (default 3.3V)");
    std::puts("\t-u\t\tleave memory unprotected");
    std::puts("\t-D\t\tprint debugging information");
    std::puts("\t-f dev\t\tserial device name, e.g. COM1 or /dev/cua01");
    std::puts("\t-r file\t\tappend a record of the run to file");
    std::puts("\t-o option=0/1\toption for ATmega128; available options are:");
    std::puts("\t\t\tM103C, WDTON, OCDEN, JTAGEN, SPIEN, CKOPT, EESAVE,");
    std::puts("\t\t\tBOOTSZ1, BOOTSZ0, BOOTRST, BODLEVEL, BODEN,");
    std::puts("\t\t\tSUT1, SUT0, CKSEL3, CKSEL2, CKSEL1, CKSEL0");
    std::puts("\tsrec-file\tcode file in SREC format");
    std::puts("\tttf-file\toptional data file in Altera TTF format");
    std::puts("\tfirmware-id\tfirmware identification for previous TTF file");
    // As the 32-bit value, so that a negative address reads the same where long has 64 bits.
    std::printf("\taddress\t\tlocation for TTF data, default %#lx\n",
                static_cast<unsigned long>(static_cast<std::uint32_t>(ttf_address)));
    std::fflush(stdout);
}

// Asked for among the options: the run does nothing else then, and the answer is no mistake.
// Any other long option stays an unknown letter for the scanner.
void answer_help_or_version(std::string_view option, std::int32_t ttf_address)
{
    if (option == "--help") {
        print_usage_text(ttf_address);
        std::exit(exit_ok);
    }
    if (option == "--version") {
        std::puts("zarvik 1.4");
        std::fflush(stdout);
        std::exit(exit_ok);
    }
}

}  // namespace

void usage(std::int32_t ttf_address)
{
    print_usage_text(ttf_address);
    note_status(exit_usage);
    std::exit(exit_usage);
}

// A further TTF file (position 4 on, or 3 when it names one): its first four characters
// become its identifier in the data directory, hence the length rule.
static void take_further_ttf(const char *argument, run_state_t &run)
{
    if (!std::strstr(argument, ".ttf")) {
        print_error(stdout, "-- Illegal filename (ttf-file required): %s\n", argument);
        usage(run.ttf_address);
    }
    if (std::strlen(argument) < 8) {
        print_error(stdout, "-- Illegal filename (<8 chars): %s\n", argument);
        usage(run.ttf_address);
    }
    run.ttf_files.push_back(argument);
}

// The address reads as a 32-bit strtol would read it: out-of-range numbers saturate instead of
// wrapping into a plausible address.
static std::int32_t parse_address(const char *argument)
{
    long value = std::clamp<long>(std::strtol(argument, nullptr, 0), INT32_MIN, INT32_MAX);
    return static_cast<std::int32_t>(value & ~0xFFL);
}

void parse_fuse_option(const char *text, run_state_t &run)
{
    for (std::size_t row = 0; row < fuse_option_table.size(); row++) {
        std::string_view option = fuse_option_table[row].text;
        if (strncasecmp(text, option.data(), option.size()) != 0)
            continue;
        // strncasecmp stopped at a shorter text's end, so the value character is in bounds.
        char value = text[option.size()];
        // Over the serial interface SPIEN is locked programmed: a chip never takes a 1 there,
        // and the run would end on the high byte that did not take, after the erase.
        if (value == '1' && option == "spien=")
            die(exit_input, stderr, "SPIEN cannot be changed in serial programming mode\n");
        if (value == '0' || value == '1') {
            run.fuse_options.value[row] = value == '1' ? 1 : -1;
            run.fuse_options.given = true;
            return;
        }
        break;
    }
    std::fflush(stdout);
    std::fprintf(stderr, "Incorrect option: `%s'\n", text);
    usage(run.ttf_address);
}

void scan_options(int argc, char **argv, run_state_t &run)
{
    // The leading '+' keeps glibc from permuting: scanning stops at the first non-option.
    int letter;
    for (;;) {
        // The scanner stands at the start of a word here, unless inside a group of letters,
        // whose word cannot be a long option.
        if (optind < argc)
            answer_help_or_version(argv[optind], run.ttf_address);
        if ((letter = getopt(argc, argv, "+5vnDuhf:o:r:")) == -1)
            break;
        switch (letter) {
        case 'D': debug += 1; break;
        case 'f': run.device_name = optarg; break;
        case 'h': run.use_huffman = true; break;
        case 'n': run.no_pack = true; break;
        case 'o': parse_fuse_option(optarg, run); break;
        case 'r': run.record_path = optarg; break;
        case 'u': run.leave_unprotected = true; break;
        case 'v': run.write_mode = false; break;
        default:
            std::fflush(stdout);
            std::fprintf(stderr, "Incorrect option: `%c'\n", letter);
            usage(run.ttf_address);
        }
    }
}

void take_arguments(int argc, char **argv, run_state_t &run)
{
    char **arguments = argv + optind;
    int count = argc - optind;
    if (count == 0) {
        print_error(stderr, "-- Incorrect number of arguments: %d\n", count);
        usage(run.ttf_address);
    }
    if (!std::strstr(arguments[0], ".sre")) {
        // Only the name is looked at: the file is not opened before the arguments are checked.
        print_error(stdout, "-- Illegal filename (sre-file required): %s\n%s", arguments[0],
                    srec_hint(arguments[0], code_format_of_name(arguments[0])).c_str());
        usage(run.ttf_address);
    }
    run.srec_file = arguments[0];
    if (count == 1)
        return;
    if (!std::strstr(arguments[1], ".ttf")) {
        print_error(stdout, "-- Illegal filename (ttf-file required): %s\n", arguments[1]);
        usage(run.ttf_address);
    }
    run.ttf_files.push_back(arguments[1]);
    if (count == 2)
        return;
    if (std::strstr(arguments[2], ".ttf"))
        take_further_ttf(arguments[2], run);
    else
        run.ttf_address = parse_address(arguments[2]);
    for (int i = 3; i < count; i++)
        take_further_ttf(arguments[i], run);
}

void scan_command_line(int argc, char **argv, run_state_t &run)
{
    scan_options(argc, argv, run);
    take_arguments(argc, argv, run);
}
