/*
 * Turns the text log into frame records, one per well-formed frame line, and searches them by
 * direction and leading body bytes, so that tests can walk through an exchange by index.
 */
#include "frame_log.h"

#include <algorithm>
#include <fstream>
#include <sstream>

std::vector<logged_frame_t> read_frame_log(const std::string &path)
{
    std::vector<logged_frame_t> frames;
    std::ifstream file(path);
    std::string line;
    while (std::getline(file, line)) {
        std::istringstream words(line);
        std::string direction, sequence;
        logged_frame_t frame;
        // A frame line starts with a number, a direction and a `seq=` word; a line of another
        // shape fails here and is skipped.
        if (!(words >> frame.us >> direction >> sequence) || !sequence.starts_with("seq="))
            continue;
        if (direction != "host->sim" && direction != "sim->host")
            continue;
        frame.from_host = direction == "host->sim";
        // Hex byte pairs up to the command name.
        std::string word;
        // `06 20 NAME` gives the body {0x06, 0x20}: the first word that is not two hex digits ends
        // it.
        while (words >> word && word.size() == 2 &&
               std::all_of(word.begin(), word.end(), [](char c) { return std::isxdigit(c) != 0; }))
            frame.body.push_back(static_cast<std::uint8_t>(std::stoul(word, nullptr, 16)));
        frames.push_back(std::move(frame));
    }
    return frames;
}

// An empty prefix matches any frame of that direction, and a `first` at or past the end gives
// frames.size().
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
