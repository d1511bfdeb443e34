// Processes and files of the test support, on the shell and the tools every machine has.
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>

#include "files.h"
#include "process.h"

namespace {

using namespace std::chrono_literals;

TEST(RunProcess, CollectsBothStreamsAndTheStatus)
{
    const process_result_t r = run_process({"/bin/sh", "-c", "echo out; echo err >&2; exit 3"});
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(r.out, "out\n");
    EXPECT_EQ(r.err, "err\n");
    EXPECT_FALSE(r.timed_out);
}

TEST(RunProcess, StreamsClosedOrCutAfterTheFirstLine)
{
    // A write to a closed descriptor fails; with the reader gone after one line the next
    // write gets SIGPIPE.
    const process_result_t closed = run_process(
        {"/bin/sh", "-c", "echo out || exit 7"}, 10s, {}, {stream_use::closed, stream_use::collected});
    EXPECT_EQ(closed.status, 7);
    EXPECT_EQ(closed.out, "");

    const process_result_t head = run_process(
        {"/bin/sh", "-c", "echo one; sleep 0.2; echo two; echo three"}, 10s, {},
        {stream_use::first_line, stream_use::collected});
    EXPECT_EQ(head.out, "one\n");
    EXPECT_NE(head.status, 0);
}

TEST(RunProcess, SignalsOnceOrTwice)
{
    const process_result_t once = run_process({"/bin/sleep", "10"}, 20s, {SIGTERM, 50ms});
    EXPECT_EQ(once.status, -SIGTERM);
    EXPECT_LT(once.seconds, 5);

    // The first signal is caught and noted, the second one ends it.
    const process_result_t twice = run_process(
        {"/bin/sh", "-c", "trap 'echo caught; trap - INT' INT; sleep 0.3; sleep 0.3; sleep 5; echo left"}, 20s,
        {SIGINT, 100ms, 400ms});
    EXPECT_NE(twice.out.find("caught"), std::string::npos) << twice.out;
    EXPECT_EQ(twice.out.find("left"), std::string::npos) << twice.out;
    EXPECT_LT(twice.seconds, 4);
}

TEST(RunProcess, KillsAtTheLimitEvenWithItsStreamsClosed)
{
    const process_result_t r =
        run_process({"/bin/sleep", "10"}, 200ms, {}, {stream_use::closed, stream_use::closed});
    EXPECT_TRUE(r.timed_out);
    EXPECT_EQ(r.status, -SIGKILL);
    EXPECT_LT(r.seconds, 5);
}

TEST(RunProcess, AProgramThatCannotRunEndsWith127)
{
    EXPECT_EQ(run_process({"/nonexistent/program"}).status, 127);
}

TEST(Child, WaitAnyReturnsTheFirstToEndWithItsFigures)
{
    std::vector<child_t> children{
        child_start({"/bin/sleep", "2"}, inherited_fd, inherited_fd),
        child_start({"/bin/sh", "-c", "exit 4"}, inherited_fd, inherited_fd, {"ZARVIK_X=1"}),
    };
    child_end_t end;
    EXPECT_EQ(child_wait_any(children, 10s, end), 1u);
    EXPECT_EQ(end.status, 4);
    EXPECT_GT(end.wall_s, 0);
    EXPECT_EQ(children[1].pid, -1);
    EXPECT_FALSE(child_wait(children[0], 10ms, end));
    child_kill(children[0]);
    EXPECT_EQ(children[0].pid, -1);
}

TEST(Child, ExtraEnvironmentReplacesAVariable)
{
    const std::string dir = make_temp_dir();
    const std::string out = dir + "/out";
    std::FILE *file = std::fopen(out.c_str(), "w");
    ASSERT_NE(file, nullptr);
    child_t child = child_start({"/bin/sh", "-c", "echo \"$HOME\""}, fileno(file), inherited_fd,
                                {"HOME=/elsewhere"});
    std::fclose(file);
    child_end_t end;
    ASSERT_TRUE(child_wait(child, 10s, end));
    EXPECT_EQ(end.status, 0);
    EXPECT_EQ(read_file(out), "/elsewhere\n");
    std::filesystem::remove_all(dir);
}

TEST(Files, WriteReadAndKeyValues)
{
    const std::string dir = make_temp_dir();
    write_file(dir + "/state.txt", "a=1\nnot a pair\nb=x=y\n");
    const std::vector<key_value_t> pairs = read_key_values(dir + "/state.txt");
    ASSERT_EQ(pairs.size(), 2u);
    EXPECT_EQ(pairs[1].key, "b");
    EXPECT_EQ(pairs[1].value, "x=y");
    write_file(dir + "/raw", std::vector<std::uint8_t>{0, 255, 10});
    EXPECT_EQ(read_bytes(dir + "/raw"), (std::vector<std::uint8_t>{0, 255, 10}));
    EXPECT_EQ(read_file(dir + "/missing"), "");
    EXPECT_THROW(read_file_or_throw(dir + "/missing"), std::runtime_error);
    std::filesystem::remove_all(dir);
}

}  // namespace
