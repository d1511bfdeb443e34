// Helpers shared by the fuzz targets.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string_view>

#include "fuzz_exit.h"

// A broken property: names it on stderr and aborts, which libFuzzer records as a crash.
[[noreturn]] inline void finding(const char *what)
{
    std::fprintf(stderr, "finding: %s\n", what);
    std::abort();
}

inline void require(bool holds, const char *what)
{
    if (!holds)
        finding(what);
}

// A failure must have ended the run with `status` and exactly `message`.
inline void require_exit(const fuzz_exit &exit, int status, std::string_view message,
                         const char *what)
{
    require(exit.status == status && std::string_view(exit.message.data()) == message, what);
}

// A read-only stream over `data`, closed when the value goes out of scope, also when a
// reader's failure unwinds through it.
struct memory_file {
    std::FILE *file;

    explicit memory_file(std::span<const std::uint8_t> data)
        // Opened for reading only, so the buffer is never written through the cast.
        : file(fmemopen(const_cast<std::uint8_t *>(data.data()), data.size(), "r"))
    {
        if (file == nullptr)
            finding("fmemopen failed");
    }
    ~memory_file() { std::fclose(file); }
    memory_file(const memory_file &) = delete;
    memory_file &operator=(const memory_file &) = delete;
};
