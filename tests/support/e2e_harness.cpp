#include "e2e_harness.h"

#include <gtest/gtest.h>

#include <iostream>
#include <mutex>

namespace {

// The folders of the stand-ins the running test started, for its failure report.
std::mutex started_lock;
std::vector<std::string> started_dirs;

struct log_tail_on_failure : testing::EmptyTestEventListener {
    void OnTestStart(const testing::TestInfo &) override
    {
        std::lock_guard<std::mutex> hold(started_lock);
        started_dirs.clear();
    }
    void OnTestEnd(const testing::TestInfo &info) override
    {
        std::lock_guard<std::mutex> hold(started_lock);
        if (info.result() == nullptr || !info.result()->Failed())
            return;
        for (const std::string &dir : started_dirs)
            std::cout << "--- the end of the stand-in's frame log " << dir << "/"
                      << stand_in_log_name << ":\n"
                      << stand_in_log_tail(dir) << "---\n";
    }
};

const bool tail_listener_added = [] {
    testing::UnitTest::GetInstance()->listeners().Append(new log_tail_on_failure);
    return true;
}();

}  // namespace

stand_in_t start_sim(const std::vector<std::string> &options)
{
    const std::string dir = make_temp_dir();
    std::vector<std::string> arguments = stand_in_files_in(dir);
    arguments.insert(arguments.end(), options.begin(), options.end());
    {
        std::lock_guard<std::mutex> hold(started_lock);
        started_dirs.push_back(dir);
    }
    return stand_in_start(dir, arguments);
}

sim_state_t stop_sim(stand_in_t &sim)
{
    std::string out;
    const child_end_t end = stand_in_stop(sim, out);
    sim_state_t state = stand_in_read_files(sim.dir);
    state.stdout_text = out;
    state.status = end.status;
    return state;
}

expected_image_t expected_image(const std::string &srec, const std::vector<std::string> &ttf_files,
                                block_form form, std::int32_t ttf_address, const std::string &folder)
{
    return reference_image(srec, ttf_files, form, ttf_address, folder);
}

sim_run_t run_against_sim(const std::vector<std::string> &zarvik_args,
                          const std::vector<std::string> &sim_options, std::chrono::milliseconds limit)
{
    return run_against_sim(zarvik_args, sim_options, limit, interrupt_t{});
}

sim_run_t run_against_sim(const std::vector<std::string> &zarvik_args,
                          const std::vector<std::string> &sim_options,
                          std::chrono::milliseconds limit, interrupt_t interrupt, streams_t streams)
{
    std::vector<std::string> options{"--baud", "0"};
    options.insert(options.end(), sim_options.begin(), sim_options.end());
    stand_in_t sim = start_sim(options);
    std::vector<std::string> args{"-f", sim.port.name};
    args.insert(args.end(), zarvik_args.begin(), zarvik_args.end());
    sim_run_t run;
    run.port = sim.port.name;
    run.result = run_zarvik_process(args, limit, interrupt, streams);
    run.sim = stop_sim(sim);
    return run;
}

std::vector<std::string> logged_bodies(const sim_state_t &sim, const std::string &direction)
{
    return logged_bodies(sim.log, direction);
}

std::string line_starting(const std::string &text, const std::string &prefix)
{
    auto at = text.find(prefix);
    if (at == std::string::npos)
        return "<no line starting " + prefix + ">";
    return text.substr(at, text.find('\n', at) - at + 1);
}

void expect_port_restored(const sim_state_t &sim)
{
    EXPECT_EQ(sim.get("line_at_signon"), "115200 8N1 crtscts=0 ixon=0 ixoff=0 raw=1");
    expect_line_restored(sim);
    EXPECT_EQ(sim.get("in_progmode"), "0");
}

void expect_line_restored(const sim_state_t &sim)
{
    if (!zarvik_under_wine()) {
        EXPECT_EQ(sim.get("line_at_close"), sim.get("line_initial"));
        return;
    }
    const auto carried = [](const std::string &line) { return line.substr(0, line.find(" raw=")); };
    EXPECT_EQ(carried(sim.get("line_at_close")), carried(sim.get("line_initial")));
}

void expect_run_ends_as_promised(const std::vector<std::string> &zarvik_args,
                                 const std::vector<std::string> &sim_options,
                                 const promised_end_t &end)
{
    // A hang is cut off well after the margin.
    const double allowed = end.wait + 15;
    sim_run_t run = run_against_sim(zarvik_args, sim_options,
                                    std::chrono::seconds(static_cast<int>(allowed) + 60));
    const process_result_t &r = run.result;

    EXPECT_FALSE(r.timed_out);
    EXPECT_GE(r.status, 0) << "ended by signal " << -r.status;
    EXPECT_EQ(r.err, end.err);
    EXPECT_EQ(r.status, end.status);
    EXPECT_LT(r.seconds, allowed);
    // Waiting is sleeping: a busy loop would burn the whole wait.
    EXPECT_LT(r.cpu_seconds, 2.0);
    if (!end.out_has.empty()) {
        EXPECT_NE(r.out.find(end.out_has), std::string::npos) << r.out;
    }
    if (end.line_stays) {
        EXPECT_EQ(run.sim.get("line_at_signon"), "115200 8N1 crtscts=0 ixon=0 ixoff=0 raw=1");
        expect_line_restored(run.sim);
        // The leave is the host's last frame once programming mode was entered, and its
        // answer went out; a run that failed before that sent none.
        const std::vector<logged_frame_t> frames = parse_frame_log(run.sim.log);
        std::size_t last_host = frames.size();
        for (std::size_t i = 0; i < frames.size(); i++)
            if (frames[i].from_host)
                last_host = i;
        const std::size_t leave = find_frame(frames, 0, true, {0x11});
        if (end.opened) {
            EXPECT_EQ(run.sim.get("in_progmode"), "0");
            ASSERT_LT(last_host, frames.size());
            EXPECT_EQ(frames[last_host].body, (std::vector<std::uint8_t>{0x11, 0x01, 0x01}))
                << text_tail(run.sim.log, 10);
            EXPECT_LT(find_frame(frames, last_host, false, {0x11}), frames.size())
                << "the leave was not answered";
        } else if (end.status != 0) {
            EXPECT_EQ(leave, frames.size()) << "a leave without programming mode";
        }
    }
}
