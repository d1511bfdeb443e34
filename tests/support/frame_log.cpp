#include "frame_log.h"

#include <algorithm>
#include <cctype>
#include <sstream>

#include "files.h"

std::vector<logged_frame_t> parse_frame_log(const std::string &text)
{
    std::vector<logged_frame_t> frames;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream words(line);
        std::string direction, sequence;
        logged_frame_t frame;
        if (!(words >> frame.us >> direction >> sequence) || !sequence.starts_with("seq="))
            continue;
        if (direction != "host->sim" && direction != "sim->host")
            continue;
        frame.from_host = direction == "host->sim";
        // Hex byte pairs up to the command name, the first word that is not one.
        std::string word;
        while (words >> word && word.size() == 2 &&
               std::all_of(word.begin(), word.end(), [](char c) { return std::isxdigit(c) != 0; }))
            frame.body.push_back(static_cast<std::uint8_t>(std::stoul(word, nullptr, 16)));
        frames.push_back(std::move(frame));
    }
    return frames;
}

std::vector<logged_frame_t> read_frame_log(const std::string &path)
{
    return parse_frame_log(read_file(path));
}

std::size_t find_frame(const std::vector<logged_frame_t> &frames, std::size_t first,
                       bool from_host, const std::vector<std::uint8_t> &prefix)
{
    for (std::size_t i = first; i < frames.size(); i++) {
        const std::vector<std::uint8_t> &body = frames[i].body;
        if (frames[i].from_host == from_host && body.size() >= prefix.size() &&
            std::equal(prefix.begin(), prefix.end(), body.begin()))
            return i;
    }
    return frames.size();
}

std::vector<std::string> logged_bodies(const std::string &log_text, const std::string &direction)
{
    static const char digits[] = "0123456789abcdef";
    const bool from_host = direction == "host->sim";
    std::vector<std::string> bodies;
    if (!from_host && direction != "sim->host")
        return bodies;
    for (const logged_frame_t &frame : parse_frame_log(log_text)) {
        if (frame.from_host != from_host)
            continue;
        std::string hex;
        for (const std::uint8_t byte : frame.body) {
            if (!hex.empty())
                hex += ' ';
            hex += digits[byte >> 4];
            hex += digits[byte & 0xF];
        }
        bodies.push_back(hex);
    }
    return bodies;
}

std::string text_tail(const std::string &text, std::size_t lines)
{
    std::size_t at = text.size();
    // A last line without its newline counts as a line too.
    if (at > 0 && text[at - 1] == '\n')
        at--;
    for (std::size_t seen = 0; at > 0; at--) {
        if (text[at - 1] == '\n' && ++seen == lines)
            break;
    }
    return text.substr(at);
}
