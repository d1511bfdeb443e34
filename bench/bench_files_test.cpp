// The generated inputs read back through zarvik's own readers and layout.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>
#include <vector>

#include "bench_files.h"
#include "image/flash.h"
#include "image/layout.h"
#include "image/srec.h"
#include "run/run_state.h"

namespace {

std::string scratch_directory()
{
    const char *base = std::getenv("TMPDIR");
    std::string name = std::string(base != nullptr && *base != '\0' ? base : "/tmp") +
                       "/zarvik-bench-inputs-XXXXXX";
    EXPECT_NE(mkdtemp(name.data()), nullptr);
    return name;
}

void remove_files(const std::string &directory, const std::vector<std::string> &names)
{
    for (const std::string &name : names)
        unlink((directory + "/" + name).c_str());
    rmdir(directory.c_str());
}

TEST(BenchInputs, TheCodeAsSRecordsReadsBackThroughZarviksReader)
{
    // Past 64 KiB, so that the 3-byte addresses count, and with a short last record.
    const std::vector<std::uint8_t> code = make_code(70001, 1);
    const std::string directory = scratch_directory();
    const std::string path = directory + "/code.sre";
    std::FILE *file = std::fopen(path.c_str(), "w");
    ASSERT_NE(file, nullptr);
    const std::string text = make_srec(0, code);
    std::fwrite(text.data(), 1, text.size(), file);
    std::fclose(file);

    flash_image_t image{};
    EXPECT_EQ(read_srec(path.c_str(), image), 70001u);
    EXPECT_TRUE(std::equal(code.begin(), code.end(), image.begin()));
    remove_files(directory, {"code.sre"});
}

TEST(BenchInputs, FullImageFillsTheFlashAsPredicted)
{
    const std::string directory = scratch_directory();
    const bench_inputs_t inputs = write_full_image(directory);
    std::vector<std::string> paths;
    std::vector<const char *> ttf_files;
    for (const std::string &name : inputs.ttf_files)
        paths.push_back(directory + "/" + name);
    for (const std::string &path : paths)
        ttf_files.push_back(path.c_str());

    static flash_image_t image{};
    EXPECT_EQ(read_srec((directory + "/" + inputs.srec_file).c_str(), image), inputs.code_end);
    const std::int32_t data_end = place_ttf_data(image, static_cast<std::int32_t>(inputs.code_end),
                                                 default_ttf_address, ttf_files,
                                                 pack_form::zero_run);
    EXPECT_EQ(static_cast<std::uint32_t>(data_end - default_ttf_address) + inputs.code_end,
              inputs.image_bytes);
    EXPECT_GT(inputs.image_bytes, flash_image_size - 256);
    EXPECT_LT(static_cast<std::uint32_t>(data_end), flash_image_size);

    std::vector<std::string> names = inputs.ttf_files;
    names.push_back(inputs.srec_file);
    remove_files(directory, names);
}

}  // namespace
