#include "bench_files.h"

#include <array>
#include <cstdio>
#include <span>

#include "fail.h"
#include "image/flash.h"
#include "image/layout.h"
#include "pack/zeros.h"
#include "report.h"

namespace {

constexpr std::uint32_t full_code_end = 0x14000;
constexpr std::uint32_t image_end = flash_image_size;
constexpr std::size_t max_ttf_bytes = max_block_length;

void write_text(const std::string &path, const std::string &text)
{
    std::FILE *file = std::fopen(path.c_str(), "w");
    if (file == nullptr || std::fwrite(text.data(), 1, text.size(), file) != text.size() ||
        std::fclose(file) != 0)
        die(exit_bench_broken, stderr, "cannot write %s\n", path.c_str());
}

std::uint32_t zero_run_size(std::span<const std::uint8_t> source)
{
    // Room for the worst case, a block of single zeros: two bytes each.
    static std::array<std::uint8_t, 2 * max_ttf_bytes + 4> scratch;
    return pack_zeros(source, scratch);
}

}  // namespace

bench_inputs_t write_full_image(const std::string &directory)
{
    bench_inputs_t inputs;
    inputs.code_end = full_code_end;
    inputs.srec_file = "code.sre";
    write_text(directory + "/" + inputs.srec_file, make_srec(0, make_code(full_code_end, 1)));

    // Files of the most a block takes, as many as fit, then one sized to fill the room: the
    // largest whose block still ends inside the image (the packer wants its block strictly
    // smaller than the room left). The directory has an entry per file and an end mark.
    std::vector<std::vector<std::uint8_t>> files;
    std::uint32_t blocks_size = 0;
    std::uint32_t data_end = 0;
    for (std::uint64_t seed = 2; data_end == 0; ++seed) {
        const auto directory_size = static_cast<std::uint32_t>(8 * (files.size() + 2));
        const std::uint32_t room = image_end - (full_code_end + directory_size + blocks_size);
        std::size_t count = max_ttf_bytes;
        std::uint32_t size = zero_run_size(make_configuration(count, seed));
        if (size >= room) {
            std::size_t low = 36;
            std::size_t high = max_ttf_bytes - 1;
            while (low < high) {
                const std::size_t middle = (low + high + 1) / 2;
                if (zero_run_size(make_configuration(middle, seed)) < room)
                    low = middle;
                else
                    high = middle - 1;
            }
            count = low;
            size = zero_run_size(make_configuration(count, seed));
            if (size >= room)
                die(exit_bench_broken, stderr, "no TTF file fits behind the others\n");
            data_end = full_code_end + directory_size + blocks_size + size;
        }
        files.push_back(make_configuration(count, seed));
        blocks_size += size;
    }

    for (std::size_t k = 0; k < files.size(); ++k) {
        // Named from the work folder, each with identifiers of its own in the data directory
        // (fp02, fp03, ...): files that shared one would be found by the target only once.
        std::array<char, 32> later{};
        std::snprintf(later.data(), later.size(), "fp%02zu.ttf", k + 1);
        const std::string name = k == 0 ? "main.ttf" : later.data();
        write_text(directory + "/" + name, ttf_text(files[k]));
        inputs.ttf_files.push_back(name);
    }
    inputs.image_bytes = inputs.code_end + (data_end - full_code_end);
    return inputs;
}

bench_inputs_t write_code_image(const std::string &directory, std::uint32_t code_bytes)
{
    bench_inputs_t inputs;
    inputs.code_end = code_bytes;
    inputs.image_bytes = code_bytes;
    inputs.srec_file = "code" + std::to_string(code_bytes) + ".sre";
    write_text(directory + "/" + inputs.srec_file, make_srec(0, make_code(code_bytes, 1)));
    return inputs;
}
