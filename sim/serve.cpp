#include "serve.h"

#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "clock.h"
#include "fail.h"

namespace {

// A frame begun but not finished for this long is given up, so that one lost byte cannot
// swallow the host's next frame.
constexpr std::int64_t stall_ns = 1 * ns_per_s;
// Sizes the buffer in garbage_run_t as well as the part that is logged, so the two cannot drift
// apart.
constexpr std::size_t garbage_shown = 64;

// Both stop and hung_up end the loop in serve, but after a stop the pending opens and closes are
// still worked off, while after a hang-up they are not.
enum class outcome { go_on, stop, hung_up };

// Skipped bytes gathered for one log entry. The count goes on past the end of the array, which
// keeps just the first bytes, so it must be capped before it is used as a length.
struct garbage_run_t {
    std::array<std::uint8_t, garbage_shown> bytes{};
    std::size_t count = 0;
};

// Logs the gathered run and empties it. A run of 100 bytes gives one line with the first 64 and a
// second with the total of 100; a run of 64 or fewer gives one line. An empty run logs nothing, so
// callers need not check first.
void flush_garbage(sim_t &sim, garbage_run_t &garbage)
{
    if (garbage.count == 0)
        return;
    log_garbage(sim.log, std::span(garbage.bytes).first(std::min(garbage.count, garbage_shown)));
    if (garbage.count > garbage_shown)
        log_event(sim.log, "host->sim garbage: %zu bytes in all", garbage.count);
    garbage.count = 0;
}

// Brings the target up to date before writing it out, since state_write takes the fields as they
// stand. The target is settled even when no state folder is set.
void write_state(sim_t &sim)
{
    // A fuse or lock write whose time is over shows, even when no instruction came since. The
    // programmer's clock runs ahead of the real one while an answer is on its way.
    target_settle(sim.programmer.target, std::max(clock_now_ns(), sim.programmer.now_ns));
    if (!sim.options.state_dir.empty())
        state_write(sim.options.state_dir, sim.programmer, sim.counters, sim.lines);
}

// The text goes to a temporary name and is renamed once complete, so a script waiting for the file
// finds the whole path as soon as the file appears.
void write_pty_file(const std::string &path, const std::string &slave)
{
    std::string temporary = path + ".tmp";
    std::FILE *file = std::fopen(temporary.c_str(), "w");
    if (file == nullptr)
        die(exit_failure, "%s: cannot write: %s\n", temporary.c_str(), std::strerror(errno));
    std::fprintf(file, "%s\n", slave.c_str());
    if (std::fclose(file) != 0 || std::rename(temporary.c_str(), path.c_str()) != 0)
        die(exit_failure, "%s: cannot write: %s\n", path.c_str(), std::strerror(errno));
}

// A folder the sim writes into later is made now, so that a path that cannot be made stops the
// sim before any host has started a run, rather than at the first state write in the middle
// of one.
void make_folders(const std::filesystem::path &path)
{
    // Empty when no state folder is given, or when the pty file is a bare name without a folder
    // part.
    if (path.empty())
        return;
    // With an error_code the filesystem calls report failure here rather than throwing, so it ends
    // in die with the path in the message. A folder that is already there is no error.
    std::error_code error;
    std::filesystem::create_directories(path, error);
    if (!error && !std::filesystem::is_directory(path, error))
        error = std::make_error_code(std::errc::not_a_directory);
    if (error)
        die(exit_failure, "%s: cannot create the folder: %s\n", path.c_str(),
            error.message().c_str());
}

// Names the faults set in the shape for the log: checksum and late together give
// "fault=checksum,late", and none gives an empty string. The order is that of the table, not of
// the options.
std::string fault_note(const answer_shape_t &shape)
{
    struct named_t {
        bool set;
        const char *name;
    };
    // A new fault needs a row here and a larger array size; without the row it still works on the
    // answer but goes unnamed in the log.
    const std::array<named_t, 19> names{{
        {shape.checksum, "checksum"}, {shape.sequence, "sequence"}, {shape.start, "start"},
        {shape.token, "token"},       {shape.zerolen, "zerolen"},   {shape.longlen, "longlen"},
        {shape.truncate, "truncate"}, {shape.silent, "silent"},     {shape.status, "status"},
        {shape.status2, "status2"},   {shape.id, "id"},             {shape.short_answer, "short"},
        {shape.signon_other, "signon-other"}, {shape.flood, "flood"},
        {shape.timing.late_ms != 0, "late"},
        {shape.timing.drip_ms != 0, "drip"},
        {shape.timing.stall_ms != 0, "stall"},
        {shape.timing.stallsum_ms != 0, "stallsum"},
        {shape.timing.hold, "hold"},
    }};
    std::string note;
    for (const named_t &n : names) {
        if (!n.set)
            continue;
        // The empty note marks the first name, which takes the prefix; later ones take a comma.
        note += note.empty() ? "fault=" : ",";
        note += n.name;
    }
    return note;
}

// The instructions the chip ignored while carrying out the last command, each at its time.
void log_ignored(sim_t &sim)
{
    std::vector<ignored_instruction_t> &ignored = sim.programmer.target.ignored;
    for (const ignored_instruction_t &i : ignored)
        log_event_at(sim.log, i.at_ns, "%s: %02x %02x %02x %02x",
                     i.busy ? "ignored while busy" : "lock write ignored (nolock)", i.bytes[0],
                     i.bytes[1], i.bytes[2], i.bytes[3]);
    // Emptied after logging, or the next command would report the same instructions again.
    ignored.clear();
}

// Carries one complete frame from log entry to answer. A frame with a bad checksum skips both the
// programmer and fault_match, so it gets an error answer and does not use up a fault's count.
outcome handle_frame(sim_t &sim, const parse_result_t &frame, std::int64_t arrival_ns)
{
    sim.counters.frames++;
    sim.run_frames++;
    // Logged and counted before the hang-up test, so the frame that triggers a hang-up shows in
    // the log although it gets no answer. With hangup_after at 3, three frames are handled in a
    // run and the fourth closes the line; with 0 the first one does.
    log_frame(sim.log, clock_now_ns(), "host->sim", frame.sequence, frame.body,
              frame.checksum_ok ? "" : "bad-checksum");
    if (sim.hangup_after >= 0 && sim.run_frames > static_cast<std::uint64_t>(sim.hangup_after)) {
        log_event(sim.log, "hangup: closing the line");
        pty_hang_up(sim.pty);
        return outcome::hung_up;
    }
    // The programmer takes the command once its last byte is in, and not before it is done with
    // the one before.
    const std::int64_t start_ns = std::max({clock_now_ns(), arrival_ns, sim.programmer.now_ns});
    // With the clock at 10 ms, the last byte due at 12 ms and the programmer busy until 15 ms, the
    // command starts at 15 ms. An error answer is ready at that same moment; a command that is
    // carried out moves it to the programmer's own time.
    std::int64_t ready_ns = start_ns;
    message_t answer;
    answer_shape_t shape;
    if (!frame.checksum_ok) {
        sim.counters.checksum_errors++;
        message_put(answer, ANSWER_CKSUM_ERROR);
        message_put(answer, STATUS_CKSUM_ERROR);
    } else {
        std::uint8_t id = frame.body[0];
        shape = fault_match(sim.options.faults, sim.fault_counts, id);
        // A repeated sign-on in the same run leaves the record alone, so it shows the settings the
        // host had at its first one.
        if (id == CMD_SIGN_ON && !sim.signon_recorded) {
            sim.lines.at_signon = pty_describe(sim.pty);
            sim.signon_recorded = true;
        }
        programmer_handle(sim.programmer, frame.body, answer, start_ns);
        ready_ns = sim.programmer.now_ns;
        log_ignored(sim);
        // This comes before the answer is handed to the line, so a host that has received the
        // answer finds the files already written.
        if (id == CMD_LEAVE_PROGMODE_ISP)
            write_state(sim);
    }

    frame_bytes_t out;
    fault_frame(shape, frame.sequence, answer, out);
    if (shape.any)
        sim.counters.faults++;
    // A second flood fault in the same run finds the flood going and does not start it again.
    if (shape.flood && !sim.line.flooding) {
        line_start_flood(sim.line, sim.log);
        log_event(sim.log, "flood: garbage instead of answers until the host closes the port");
    }
    std::string note = fault_note(shape);
    if (sim.line.flooding && !shape.flood)
        note += note.empty() ? "flooding: not answered" : " flooding: not answered";
    // Stamped with the time the answer is ready, which may lie ahead of the clock. The bytes are
    // those of the answer message, not of the frame in out, so the note is what tells of a fault
    // in the framing.
    log_frame(sim.log, ready_ns, "sim->host", frame.sequence,
              std::span(answer.bytes).first(answer.size), note);
    if (sim.line.flooding)
        return outcome::go_on;
    // Not reached while flooding, so answers swallowed by a flood are not counted; nor is one for
    // which fault_frame left nothing to send.
    if (out.size > 0)
        sim.counters.answers++;
    line_send(sim.line, sim.pty.master, sim.log, std::span(out.bytes).first(out.size), ready_ns,
              shape.timing);
    return outcome::go_on;
}

// Reads what the host has written and handles the frames in it, several in one call if they are
// there. The parser lives in sim_t, so a frame split over two calls is still put together, while a
// garbage run is logged at the end of the call at the latest.
outcome receive(sim_t &sim)
{
    std::array<std::uint8_t, 4096> chunk{};
    garbage_run_t garbage;
    while (sim.pty.master >= 0) {
        ssize_t count = read(sim.pty.master, chunk.data(), chunk.size());
        // The master is non-blocking, so an empty queue ends the loop here. The sim's own slave
        // descriptor is still open between hosts, which keeps Linux from answering such a read
        // with EIO.
        if (count <= 0)
            break;
        // A short read took all there was; what comes later wakes the poll again.
        const bool all_taken = static_cast<std::size_t>(count) < chunk.size();
        std::int64_t now = clock_now_ns();
        // The stall deadline counts from here, so any byte read gives an unfinished frame a full
        // second more.
        sim.last_byte_ns = now;
        for (std::size_t i = 0; i < static_cast<std::size_t>(count); ++i) {
            // Bytes read together did not arrive together on a serial line, so each gets its own
            // arrival time, and the time of a frame's last byte goes to handle_frame.
            std::int64_t arrival = line_arrival_ns(sim.line, now);
            parse_result_t result = frame_parser_push(sim.parser, chunk[i]);
            for (std::size_t g = 0; g < result.garbage_count; ++g) {
                if (garbage.count < garbage.bytes.size())
                    garbage.bytes[garbage.count] = result.garbage[g];
                garbage.count++;
            }
            sim.counters.garbage_bytes += result.garbage_count;
            if (result.header_dropped) {
                // Flushed before the header or the frame is logged, so the log keeps the order in
                // which the bytes came.
                flush_garbage(sim, garbage);
                sim.counters.dropped_headers++;
                const auto &h = result.dropped;
                log_event(sim.log, "host->sim dropped header %02x %02x %02x %02x %02x", h[0],
                          h[1], h[2], h[3], h[4]);
            }
            if (!result.frame)
                continue;
            flush_garbage(sim, garbage);
            outcome next = handle_frame(sim, result, arrival);
            if (next != outcome::go_on)
                return next;
        }
        if (all_taken)
            break;
    }
    flush_garbage(sim, garbage);
    return outcome::go_on;
}

// A host may hold several descriptors at once; just the one that raises the count from 0 to 1
// begins a run. What an earlier run left in the parser and the line is cleared, so that it cannot
// mix with the new host's first frame.
void host_opened(sim_t &sim)
{
    if (sim.host_opens++ > 0)
        return;
    sim.counters.runs++;
    sim.fault_counts = fault_counters_t{};
    sim.run_frames = 0;
    sim.signon_recorded = false;
    line_end_run(sim.line, sim.log);
    frame_parser_reset(sim.parser);
    log_event(sim.log, "host opened the port (run %llu)",
              static_cast<unsigned long long>(sim.counters.runs));
}

// `next_host_waiting`: the next host has already opened the port, and may have set it up and
// written to it, so the line is left as it is rather than reset under its feet.
outcome host_closed(sim_t &sim, bool next_host_waiting)
{
    // What the host wrote before closing is still answered, as a real programmer would.
    outcome next = receive(sim);
    if (next != outcome::go_on)
        return next;
    // Other descriptors may still be open, so the run goes on until the last one closes. The test
    // for zero keeps a close without a counted open from driving the count negative.
    if (sim.host_opens == 0 || --sim.host_opens > 0)
        return outcome::go_on;
    // Read before pty_reset_after_host, which would overwrite the settings the host left behind.
    sim.lines.at_close = pty_describe(sim.pty);
    line_end_run(sim.line, sim.log);
    if (!next_host_waiting && !pty_reset_after_host(sim.pty))
        log_event(sim.log, "cannot put the found line settings back: %s", std::strerror(errno));
    frame_parser_reset(sim.parser);
    log_event(sim.log, "host closed the port: %s%s", sim.lines.at_close.c_str(),
              next_host_waiting ? " (next host already there: line left as it is)" : "");
    // Last, so that state.txt holds the at_close text recorded above.
    write_state(sim);
    return outcome::go_on;
}

outcome host_events(sim_t &sim)
{
    std::vector<host_event> events = pty_read_events(sim.pty);
    for (std::size_t i = 0; i < events.size(); ++i) {
        if (events[i] == host_event::opened) {
            host_opened(sim);
            continue;
        }
        // The search starts at this close, so earlier opens do not count. For the batch closed,
        // opened it finds the second event and the line is left alone; for opened, closed it finds
        // nothing and the line is reset.
        bool next_host_waiting =
            std::find(events.begin() + static_cast<std::ptrdiff_t>(i), events.end(),
                      host_event::opened) != events.end();
        outcome next = host_closed(sim, next_host_waiting);
        if (next != outcome::go_on)
            return next;
    }
    return outcome::go_on;
}

// Empties the signalfd, whose read fails once nothing is pending. A stop does not break the loop,
// so a SIGUSR1 or SIGUSR2 pending beside a SIGTERM is still served, and neither takes the stop
// back.
outcome take_signals(sim_t &sim)
{
    outcome next = outcome::go_on;
    signalfd_siginfo info{};
    while (read(sim.signals, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
        if (info.ssi_signo == SIGUSR1) {
            log_event(sim.log, "SIGUSR1: writing the state");
            write_state(sim);
        } else if (info.ssi_signo == SIGUSR2) {
            std::size_t released = line_release(sim.line);
            if (released > 0)
                log_event(sim.log, "SIGUSR2: held answers released (%zu bytes)", released);
            else
                log_event(sim.log, "SIGUSR2: no answer held");
        } else {
            log_event(sim.log, "signal %u: stopping", info.ssi_signo);
            next = outcome::stop;
        }
    }
    return next;
}

// Finds the nearest of up to three deadlines: the time limit, the stall of a begun frame and the
// line's next output. With 10 s to the time limit and a frame whose last byte came 0.4 s ago, the
// result is 600. Without a deadline it is -1, on which poll waits for an event alone.
int poll_timeout_ms(const sim_t &sim, std::int64_t now)
{
    std::int64_t wait = -1;
    if (sim.options.time_limit_s > 0) {
        std::int64_t end = sim.start_ns + static_cast<std::int64_t>(sim.options.time_limit_s * 1e9);
        wait = std::max<std::int64_t>(end - now, 0);
    }
    // A deadline already past counts as 0, not as a negative number, which would read as "no
    // deadline".
    auto until = [&](std::int64_t deadline) {
        std::int64_t left = std::max<std::int64_t>(deadline - now, 0);
        wait = wait < 0 ? left : std::min(wait, left);
    };
    if (frame_parser_pending(sim.parser) > 0)
        until(sim.last_byte_ns + stall_ns);
    if (std::int64_t due = line_next_due_ns(sim.line); due >= 0)
        until(due);
    if (wait < 0)
        return -1;
    // Rounded up, so 1.5 ms becomes 2. Rounded down, the last fraction of a millisecond would
    // become 0 and the loop would spin until the deadline was reached.
    return static_cast<int>((wait + ns_per_ms - 1) / ns_per_ms);
}

}  // namespace

void serve_start(sim_t &sim, const sim_options_t &options)
{
    make_folders(options.state_dir);
    make_folders(std::filesystem::path(options.pty_file).parent_path());
    sim.options = options;
    sim.start_ns = clock_now_ns();
    line_init(sim.line, options.baud);
    line_set_usb_bridge(sim.line, options.usb_latency_ms, options.usb_driver_flags);
    sim.hangup_after = fault_hangup_after(options.faults);

    programmer_init(sim.programmer, options.avrisp, options.parameters, options.parameter_set);
    target_init(sim.programmer.target, options.chip, fault_chip(options.faults));
    if (!options.flash_in.empty())
        target_load_flash(sim.programmer.target,
                          state_read_image(options.flash_in.c_str(), options.chip.flash_size));
    if (!options.eeprom_in.empty())
        target_load_eeprom(sim.programmer.target,
                           state_read_image(options.eeprom_in.c_str(), options.chip.eeprom_size));

    if (!options.log_file.empty())
        log_open(sim.log, options.log_file.c_str(), sim.start_ns);

    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGUSR1);
    sigaddset(&set, SIGUSR2);
    if (sigprocmask(SIG_BLOCK, &set, nullptr) != 0)
        die(exit_failure, "cannot block signals: %s\n", std::strerror(errno));
    sim.signals = signalfd(-1, &set, SFD_NONBLOCK | SFD_CLOEXEC);
    if (sim.signals < 0)
        die(exit_failure, "cannot take signals: %s\n", std::strerror(errno));

    pty_open(sim.pty);
    sim.lines.initial = pty_describe(sim.pty);
    log_event(sim.log, "serving on %s: %s", sim.pty.slave_path.c_str(), sim.lines.initial.c_str());
    if (!options.pty_file.empty())
        write_pty_file(options.pty_file, sim.pty.slave_path);
    std::printf("%s\n", sim.pty.slave_path.c_str());
    std::fflush(stdout);
}

int serve(sim_t &sim)
{
    outcome next = outcome::go_on;
    while (next == outcome::go_on) {
        std::int64_t now = clock_now_ns();
        int timeout = poll_timeout_ms(sim, now);
        // Writability is asked for just when the line wants it. An idle pty can nearly always be
        // written to, so asking each time would make poll return at once and the loop spin.
        const short master_events = line_wants_writable(sim.line) ? POLLIN | POLLOUT : POLLIN;
        std::array<pollfd, 3> fds{{
            {sim.signals, POLLIN, 0},
            {sim.pty.watch, POLLIN, 0},
            {sim.pty.master, master_events, 0},
        }};
        // An interrupted poll leaves the revents at zero, and the pass then sees to the work that
        // is due by time.
        int ready = poll(fds.data(), fds.size(), timeout);
        if (ready < 0 && errno != EINTR)
            die(exit_failure, "poll: %s\n", std::strerror(errno));

        // Only what poll named is read: each read that finds nothing is a system call for
        // nothing, and a paced line wakes the loop thousands of times a run.
        if ((fds[0].revents & POLLIN) != 0)
            next = take_signals(sim);
        // Opens come before the master's bytes: were a new host's first frame handled first,
        // host_opened would afterwards reset the run's frame count and fault counts that the frame
        // had already moved.
        if (next == outcome::go_on && (fds[1].revents & POLLIN) != 0)
            next = host_events(sim);
        if (next == outcome::go_on && (fds[2].revents & POLLIN) != 0)
            next = receive(sim);
        if (next == outcome::go_on)
            line_send_held(sim.line, sim.pty.master, sim.log);
        if (next == outcome::go_on)
            sim.counters.flood_bytes +=
                line_flood(sim.line, sim.pty.master, (fds[2].revents & POLLOUT) != 0);

        // Taken again because the wait and the handling took time, and receive may have moved
        // last_byte_ns past the earlier value.
        now = clock_now_ns();
        if (next == outcome::go_on && frame_parser_pending(sim.parser) > 0 &&
            now - sim.last_byte_ns >= stall_ns) {
            sim.counters.dropped_partial++;
            log_event(sim.log, "host->sim dropped unfinished frame of %zu bytes",
                      frame_parser_pending(sim.parser));
            // Comes after the log entry, which still needs the number of pending bytes.
            frame_parser_reset(sim.parser);
        }
        if (next == outcome::go_on && sim.options.time_limit_s > 0 &&
            now - sim.start_ns >= static_cast<std::int64_t>(sim.options.time_limit_s * 1e9)) {
            log_event(sim.log, "time limit reached: stopping");
            next = outcome::stop;
        }
    }
    // Opens and closes that happened before the stop still count, and a close still records
    // the line settings the host left.
    if (next == outcome::stop)
        host_events(sim);
    // A fuse or lock write in progress completes on its own, as on a chip left alone.
    target_settle(sim.programmer.target, sim.programmer.target.busy_until_ns);
    // Written after the last events are worked off, so the files include their counts and line
    // settings.
    write_state(sim);
    log_event(sim.log, "exit");
    log_close(sim.log);
    return exit_ok;
}
