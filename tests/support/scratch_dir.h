// Test support for the image and pack tests: a private temporary directory for input files,
// and exact-text matching for death tests.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <fstream>
#include <random>
#include <stdexcept>
#include <string>
#include <string_view>

// A tag of the test process, handed down through the environment to the processes in which
// a Windows death test runs its test again, so that they come to the same scratch paths.
inline const std::string &scratch_tag()
{
    static const std::string tag = [] {
        if (const char *inherited = std::getenv("ZARVIK_SCRATCH_TAG"))
            return std::string(inherited);
        char own[16];
        std::snprintf(own, sizeof own, "%08x", static_cast<unsigned>(std::random_device{}()));
#ifdef _WIN32
        _putenv_s("ZARVIK_SCRATCH_TAG", own);
#else
        setenv("ZARVIK_SCRATCH_TAG", own, 1);
#endif
        return std::string(own);
    }();
    return tag;
}

// A fresh directory under the system's temporary directory, removed with everything in it
// when the value goes out of scope. Its name comes from the test process, the test and the
// number of scratch directories the test made before, so that a death test's child process
// (which on Windows runs the test again from its start) finds the files its parent wrote.
struct scratch_dir {
    std::filesystem::path path;

    scratch_dir()
    {
        static std::string test;
        static int made_in_test = 0;
        const testing::TestInfo *info = testing::UnitTest::GetInstance()->current_test_info();
        const std::string now = info ? std::string(info->test_suite_name()) + "." + info->name() : "";
        if (now != test) {
            test = now;
            made_in_test = 0;
        }
        char name[64];
        std::snprintf(name, sizeof name, "zarvik-%s-%zx-%d", scratch_tag().c_str(),
                      std::hash<std::string>{}(now), made_in_test++);
        path = std::filesystem::temp_directory_path() / name;
        std::filesystem::create_directories(path);
    }
    ~scratch_dir()
    {
        std::error_code ignored;
        std::filesystem::remove_all(path, ignored);
    }
    scratch_dir(const scratch_dir &) = delete;
    scratch_dir &operator=(const scratch_dir &) = delete;

    // Writes `contents` byte for byte (no line-end translation) to `name` inside the directory,
    // creating subdirectories named in it, and returns the file's full path.
    std::string write(const std::string &name, std::string_view contents) const
    {
        const std::filesystem::path file = path / name;
        std::filesystem::create_directories(file.parent_path());
        std::ofstream out(file, std::ios::binary);
        out.write(contents.data(), static_cast<std::streamsize>(contents.size()));
        return file.string();
    }
};

// The reason given when a directory is opened as a file, on every build (Windows itself says
// "Permission denied").
constexpr const char *directory_open_reason = "Is a directory";

// A regular expression that matches exactly `text` and nothing around it.
inline std::string exactly(std::string_view text)
{
    std::string pattern = "^";
    for (const char c : text) {
        if (std::string_view(".[]{}()\\*+?^$|").find(c) != std::string_view::npos)
            pattern += '\\';
        pattern += c;
    }
    return pattern + "$";
}
