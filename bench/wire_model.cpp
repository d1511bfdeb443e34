#include "wire_model.h"

#include <array>
#include <cstddef>

namespace {

// The bench's own copy of the few command ids it reads, so that it does not lean on either
// side's table.
constexpr std::uint8_t CMD_LOAD_ADDRESS = 0x06;
constexpr std::uint8_t CMD_ENTER_PROGMODE_ISP = 0x10;
constexpr std::uint8_t CMD_LEAVE_PROGMODE_ISP = 0x11;
constexpr std::uint8_t CMD_CHIP_ERASE_ISP = 0x12;
constexpr std::uint8_t CMD_PROGRAM_FLASH_ISP = 0x13;
constexpr std::uint8_t CMD_READ_FLASH_ISP = 0x14;
constexpr std::uint8_t CMD_PROGRAM_FUSE_ISP = 0x17;
constexpr std::uint8_t CMD_PROGRAM_LOCK_ISP = 0x19;

constexpr std::size_t frame_overhead = 6;   // start, sequence, 2 size bytes, token, checksum
// The stand-in's ATmega128 write and erase times.
constexpr double chip_write_s = 0.0045;
constexpr double chip_erase_s = 0.009;
constexpr double settle_wait_s = 0.010;
constexpr unsigned settle_polls = 50;

struct frame_t {
    bool from_host = false;
    std::array<std::uint8_t, 512> body{};   // more than either side ever sends
    std::size_t size = 0;
};

int hex_digit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return -1;
}

std::string_view next_token(std::string_view &rest)
{
    while (!rest.empty() && rest.front() == ' ')
        rest.remove_prefix(1);
    const std::size_t end = rest.find(' ');
    const std::string_view token = rest.substr(0, end);
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end);
    return token;
}

// "<us> host->sim seq=<n> <hex bytes> <name>...": false for any other line.
bool parse_frame(std::string_view line, frame_t &frame)
{
    next_token(line);   // the time stamp
    const std::string_view direction = next_token(line);
    if (direction != "host->sim" && direction != "sim->host")
        return false;
    if (next_token(line).substr(0, 4) != "seq=")
        return false;
    frame.from_host = direction == "host->sim";
    frame.size = 0;
    for (;;) {
        const std::string_view token = next_token(line);
        if (token.size() != 2 || hex_digit(token[0]) < 0 || hex_digit(token[1]) < 0)
            break;
        if (frame.size == frame.body.size())
            return false;
        frame.body[frame.size++] =
            static_cast<std::uint8_t>(hex_digit(token[0]) * 16 + hex_digit(token[1]));
    }
    return frame.size > 0;
}

double ms(std::uint8_t value)
{
    return value / 1000.0;
}

// Body: id, NumBytes (2), mode, delay, cmd1, cmd2, cmd3, poll1, poll2, data.
double program_flash_wait(const frame_t &frame)
{
    if (frame.size < 10)
        return 0;
    const std::size_t count = static_cast<std::size_t>(frame.body[1]) << 8 | frame.body[2];
    const std::uint8_t mode = frame.body[3];
    const std::uint8_t delay = frame.body[4];
    const std::uint8_t poll1 = frame.body[8];
    const std::size_t end = frame.size < 10 + count ? frame.size : 10 + count;

    if (mode & 0x01) {
        if ((mode & 0x80) == 0)
            return 0;
        bool pollable = false;
        for (std::size_t k = 10; k < end; ++k)
            pollable = pollable || frame.body[k] != poll1;
        return ((mode & 0x20) && pollable) || (mode & 0x40) ? chip_write_s : ms(delay);
    }
    double wait = 0;
    for (std::size_t k = 10; k < end; ++k)
        wait += ((mode & 0x04) && frame.body[k] != poll1) || (mode & 0x08) ? chip_write_s
                                                                           : ms(delay);
    return wait;
}

double sim_wait(const frame_t &frame)
{
    const std::uint8_t *body = frame.body.data();
    switch (body[0]) {
    case CMD_ENTER_PROGMODE_ISP:
        return frame.size >= 4 ? ms(body[2]) + ms(body[3]) : 0;
    case CMD_LEAVE_PROGMODE_ISP:
        return frame.size >= 3 ? ms(body[1]) + ms(body[2]) : 0;
    case CMD_CHIP_ERASE_ISP:
        if (frame.size < 3)
            return 0;
        return body[2] == 0 ? ms(body[1]) : chip_erase_s;
    case CMD_PROGRAM_FLASH_ISP:
        return program_flash_wait(frame);
    case CMD_PROGRAM_FUSE_ISP:
    case CMD_PROGRAM_LOCK_ISP:
        return chip_write_s;
    default:
        return 0;
    }
}

bool is_settle_poll(const frame_t &frame)
{
    return frame.size >= 3 && frame.body[0] == CMD_READ_FLASH_ISP && frame.body[1] == 0 &&
           frame.body[2] == 2;
}

// The settle loop of one block: consecutive 2-byte reads with only address loads between.
struct settle_t {
    bool pending = false;          // a poll whose outcome the next frames tell
    bool awaiting_answer = false;  // the last host frame was that poll
    bool answer_has_ff = false;
    unsigned polls = 0;
};

void end_settle_loop(settle_t &settle, wire_model_t &model)
{
    if (settle.pending && settle.polls == settle_polls && settle.answer_has_ff)
        model.settle_waits++;
    settle = settle_t{};
}

void take_host_frame(const frame_t &frame, const wire_line_t &line, settle_t &settle,
                     wire_model_t &model)
{
    settle.awaiting_answer = false;
    if (is_settle_poll(frame)) {
        if (settle.pending)
            model.settle_waits++;
        settle.pending = true;
        settle.awaiting_answer = true;
        settle.polls++;
    } else if (frame.body[0] != CMD_LOAD_ADDRESS) {
        end_settle_loop(settle, model);
    }
    model.sim_wait_s += sim_wait(frame);
    if (frame.body[0] == CMD_PROGRAM_FLASH_ISP) {
        model.pages++;
        model.host_wait_s += line.write_delay_ms / 1000.0;
    }
}

}  // namespace

wire_model_t wire_model_of_log(std::string_view log, const wire_line_t &line)
{
    wire_model_t model;
    settle_t settle;
    frame_t frame;
    while (!log.empty()) {
        const std::size_t end = log.find('\n');
        const std::string_view text = log.substr(0, end);
        log.remove_prefix(end == std::string_view::npos ? log.size() : end + 1);
        if (!parse_frame(text, frame))
            continue;
        model.frames++;
        model.line_bytes += frame.size + frame_overhead;
        if (frame.from_host) {
            take_host_frame(frame, line, settle, model);
            continue;
        }
        model.answer_bytes += frame.size + frame_overhead;
        if (settle.awaiting_answer) {
            // Answer: id, status, the low and the high byte of the word, status.
            settle.answer_has_ff = (frame.size > 2 && frame.body[2] == 0xFF) ||
                                   (frame.size > 3 && frame.body[3] == 0xFF);
            settle.awaiting_answer = false;
        }
    }
    end_settle_loop(settle, model);
    model.host_wait_s += model.settle_waits * settle_wait_s;
    model.line_s = static_cast<double>(model.line_bytes) * 10.0 / line.baud;
    return model;
}

double wire_model_seconds(const wire_model_t &model)
{
    return model.line_s + model.sim_wait_s + model.host_wait_s;
}
