#include "alloc_report.h"

#include <array>
#include <cstdio>
#include <cstring>

bool read_alloc_report(const std::string &path, alloc_report_t &report)
{
    std::FILE *file = std::fopen(path.c_str(), "r");
    if (file == nullptr)
        return false;
    struct field_t {
        const char *key;
        std::uint64_t *value;
        bool seen;
    };
    std::array<field_t, 5> fields{{
        {"allocations_before=", &report.before, false},
        {"allocations_during=", &report.during, false},
        {"allocations_after=", &report.after, false},
        {"frees=", &report.frees, false},
        {"flash_frames=", &report.flash_frames, false},
    }};
    std::array<char, 128> line{};
    while (std::fgets(line.data(), line.size(), file) != nullptr) {
        for (field_t &field : fields) {
            const std::size_t length = std::strlen(field.key);
            unsigned long long value = 0;
            if (std::strncmp(line.data(), field.key, length) == 0 &&
                std::sscanf(line.data() + length, "%llu", &value) == 1) {
                *field.value = value;
                field.seen = true;
            }
        }
    }
    std::fclose(file);
    for (const field_t &field : fields)
        if (!field.seen)
            return false;
    return true;
}
