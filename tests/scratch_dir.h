// Test support for the image and pack tests: a private temporary directory for input files,
// and exact-text matching for death tests.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <string_view>

// A fresh directory under the system's temporary directory, removed with everything in it
// when the value goes out of scope.
struct scratch_dir {
    std::filesystem::path path;

    scratch_dir()
    {
        std::string name = (std::filesystem::temp_directory_path() / "zarvik-XXXXXX").string();
        if (mkdtemp(name.data()) == nullptr)
            throw std::runtime_error("mkdtemp failed");
        path = name;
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
