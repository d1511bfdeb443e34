#include "fake_serial.h"

#include "frames.h"
#include "link/avr.h"

#include <algorithm>
#include <deque>

struct serial_t {
    int unused;
};

namespace {

struct arrival_t {
    enum kind_t { bytes, reply, gap, error } kind;
    std::vector<std::uint8_t> data;
    std::size_t used;
};

struct fake_t {
    fake_port_t port;
    bool saved;
    fake_failure failing;
    std::deque<arrival_t> script;
};

fake_t fake{};
serial_t the_port{};

std::vector<decoded_frame_t> written_frames()
{
    return frames_decode(fake.port.written);
}

// Builds a queued reply now that the frame it answers has been written.
void settle(arrival_t &arrival)
{
    if (arrival.kind != arrival_t::reply)
        return;
    const std::vector<decoded_frame_t> frames = written_frames();
    const std::uint8_t sequence = frames.empty() ? 0 : frames.back().sequence;
    arrival.data = fake_serial_frame(sequence, arrival.data);
    arrival.kind = arrival_t::bytes;
}

void drop_used()
{
    while (!fake.script.empty() && fake.script.front().kind == arrival_t::bytes &&
           fake.script.front().used == fake.script.front().data.size())
        fake.script.pop_front();
}

}  // namespace

void fake_serial_reset()
{
    fake = fake_t{};
}

void fake_serial_fail(fake_failure step)
{
    fake.failing = step;
}

const fake_port_t &fake_serial_port()
{
    return fake.port;
}

void fake_serial_reply(std::vector<std::uint8_t> body)
{
    fake.script.push_back({arrival_t::reply, std::move(body), 0});
}

void fake_serial_reply_probe(std::array<std::uint8_t, 3> signature)
{
    for (int i = 0; i < 3; ++i)
        fake_serial_reply({0x01, 0x00, 0x08, 'A', 'V', 'R', 'I', 'S', 'P', '_', '2'});
    fake_serial_reply({0x02, 0x00});
    for (const std::uint8_t value : {2, 10, 2, 2})   // hardware, major, minor, SCK duration
        fake_serial_reply({0x03, 0x00, value});
    fake_serial_reply({0x10, 0x00});
    for (const std::uint8_t byte : signature)
        fake_serial_reply({0x18, 0x00, byte, 0x00});
}

void fake_serial_bytes(std::vector<std::uint8_t> bytes)
{
    fake.script.push_back({arrival_t::bytes, std::move(bytes), 0});
}

void fake_serial_gap()
{
    fake.script.push_back({arrival_t::gap, {}, 0});
}

void fake_serial_read_error()
{
    fake.script.push_back({arrival_t::error, {}, 0});
}

std::size_t fake_serial_pending()
{
    std::size_t pending = 0;
    for (const arrival_t &arrival : fake.script)
        pending += arrival.data.size() - arrival.used + (arrival.kind == arrival_t::reply ? 6 : 0);
    return pending;
}

std::vector<std::uint8_t> fake_serial_frame(std::uint8_t sequence,
                                            std::span<const std::uint8_t> body)
{
    return frame_encode(sequence, body);
}

std::vector<std::vector<std::uint8_t>> fake_serial_sent_bodies()
{
    std::vector<std::vector<std::uint8_t>> bodies;
    for (decoded_frame_t &frame : written_frames())
        bodies.push_back(std::move(frame.body));
    return bodies;
}

serial_t *serial_open(const char *device)
{
    fake.port.device = device;
    if (fake.failing == fake_failure::open)
        return nullptr;
    fake.port.open = true;
    return &the_port;
}

const char *serial_failure()
{
    if (fake.failing == fake_failure::open)
        return "Scripted open failure";
    return fake.failing == fake_failure::save_state ? "Scripted state failure" : "";
}

bool serial_save_state(serial_t *)
{
    if (fake.failing == fake_failure::save_state)
        return false;
    fake.saved = true;
    return true;
}

bool serial_set_state(serial_t *)
{
    if (fake.failing == fake_failure::set_state)
        return false;
    fake.port.line_set = true;
    return true;
}

bool serial_set_timeouts(serial_t *, const serial_timeouts_t &timeouts)
{
    if (fake.failing == fake_failure::set_timeouts)
        return false;
    fake.port.timeouts = timeouts;
    return true;
}

std::ptrdiff_t serial_read(serial_t *, std::span<std::uint8_t> buffer)
{
    drop_used();
    if (fake.script.empty())
        return 0;
    arrival_t &arrival = fake.script.front();
    settle(arrival);
    if (arrival.kind == arrival_t::gap || arrival.kind == arrival_t::error) {
        const bool failed = arrival.kind == arrival_t::error;
        fake.script.pop_front();
        return failed ? -1 : 0;
    }
    const std::size_t count = std::min(buffer.size(), arrival.data.size() - arrival.used);
    std::copy_n(arrival.data.begin() + arrival.used, count, buffer.begin());
    arrival.used += count;
    drop_used();
    return static_cast<std::ptrdiff_t>(count);
}

// The script has no time, so the rest of a read is served like any read.
std::ptrdiff_t serial_read_more(serial_t *port, std::span<std::uint8_t> buffer)
{
    return serial_read(port, buffer);
}

std::ptrdiff_t serial_read_until(serial_t *port, std::span<std::uint8_t> buffer, std::int64_t)
{
    return serial_read(port, buffer);
}

std::ptrdiff_t serial_discard(serial_t *, std::size_t limit, std::uint32_t)
{
    std::size_t gone = 0;
    while (gone < limit) {
        drop_used();
        if (fake.script.empty())
            break;
        arrival_t &arrival = fake.script.front();
        if (arrival.kind == arrival_t::reply)
            break;
        if (arrival.kind == arrival_t::error)
            return -1;
        if (arrival.kind == arrival_t::gap) {
            fake.script.pop_front();
            break;
        }
        const std::size_t count = std::min(limit - gone, arrival.data.size() - arrival.used);
        arrival.used += count;
        gone += count;
    }
    drop_used();
    return static_cast<std::ptrdiff_t>(gone);
}

bool serial_write(serial_t *, std::span<const std::uint8_t> bytes)
{
    if (fake.failing == fake_failure::write)
        return false;
    fake.port.written.insert(fake.port.written.end(), bytes.begin(), bytes.end());
    return true;
}

serial_low_latency_t serial_low_latency(const serial_t *)
{
    return serial_low_latency_t::not_available;
}

bool serial_close(serial_t *)
{
    fake.port.open = false;
    fake.port.closed = true;
    fake.port.restored = fake.saved;
    return true;
}

void fake_serial_attach(avr_t &avr)
{
    fake_serial_reset();
    avr.port = serial_open("fake");
    serial_save_state(avr.port);
    avr.last_load_addr = no_load_addr;
}

void fake_serial_attach_atmega128(avr_t &avr)
{
    fake_serial_attach(avr);
    avr.device = find_device({0x1E, 0x97, 0x02}).device;
    avr.in_progmode = true;
}
