// How the stop's bound is shared out, on clock readings alone: the answer in flight, the
// exit's leave of programming mode, the restore of the port.
#include <gtest/gtest.h>

#include "link/platform/clock.h"
#include "link/platform/stop.h"

namespace {

constexpr std::int64_t ms = clock_ticks_per_ms;
constexpr std::int64_t request = 1000000 * ms;

struct share_case {
    const char *name;
    std::int64_t leave_start;   // from the request, in ms; clock_never: not begun
    std::int64_t deadline;      // from the request, in ms
};

void PrintTo(const share_case &c, std::ostream *out)
{
    *out << c.name;
}

const share_case share_cases[] = {
    {"answer_in_flight", clock_never, 2500},
    // The answer in flight gave up at its deadline: the leave gets its whole second.
    {"leave_after_a_lost_answer", 2500, 3500},
    {"leave_right_after_the_answer", 300, 1300},
    // Never into the restore's share, however late the leave began.
    {"leave_begun_late", 3000, 3500},
    {"leave_begun_past_its_share", 3600, 3500},
    // A stop while the exit's own leave was in flight: that leave has until 3.5 s.
    {"stop_during_the_leave", -200, 3500},
    {"stop_as_the_leave_begins", 0, 3500},
};

class StopShares : public testing::TestWithParam<share_case> {};

TEST_P(StopShares, ReadsEndAtTheirShare)
{
    const share_case &c = GetParam();
    const std::int64_t leave = c.leave_start == clock_never ? clock_never : request + c.leave_start * ms;
    EXPECT_EQ(stop_deadline_of(request, leave), request + c.deadline * ms);
    EXPECT_LE(stop_deadline_of(request, leave), request + (stop_bound_ms - stop_restore_ms) * ms);
}

INSTANTIATE_TEST_SUITE_P(Stop, StopShares, testing::ValuesIn(share_cases),
                         [](const testing::TestParamInfo<share_case> &info) {
                             return std::string(info.param.name);
                         });

TEST(StopShares, NoRequestNoDeadline)
{
    EXPECT_EQ(stop_deadline_of(clock_never, clock_never), clock_never);
    EXPECT_EQ(stop_deadline_of(clock_never, request), clock_never);
}

}  // namespace
