// The window's progress bar from the engine's progress events: the share of the image's bytes acknowledged,
// cut to a whole percentage.
#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <vector>

#include "burn_test_host.h"

namespace kuv::engine::testing {
namespace {

constexpr std::int64_t kFrame = 16372;

struct ProgressCase {
    const char* what;
    std::int64_t bytes_done;
    std::int64_t bytes_total;
    bool after_resend;
    std::vector<int> bar;  // the values the bar is given
};

std::ostream& operator<<(std::ostream& out, const ProgressCase& c) {
    return out << c.what;
}

class BarValueTest : public ::testing::TestWithParam<ProgressCase> {};

TEST_P(BarValueTest, IsTheAcknowledgedShareCutToAWholePercentage) {
    const ProgressCase& c = GetParam();
    TestPanel panel;
    panel.words.report(Progress{0, 0, c.bytes_done, c.bytes_total, c.after_resend});
    EXPECT_EQ(panel.progress(), c.bar);
}

INSTANTIATE_TEST_SUITE_P(
    Frames, BarValueTest,
    ::testing::Values(
        // An image of exactly 100 full frames: frame n is n %, also where a quotient of doubles falls short.
        ProgressCase{"frame 1 of 100", kFrame, 100 * kFrame, false, {1}},
        ProgressCase{"frame 29 of 100", 29 * kFrame, 100 * kFrame, false, {29}},
        ProgressCase{"frame 57 of 100", 57 * kFrame, 100 * kFrame, false, {57}},
        ProgressCase{"frame 58 of 100", 58 * kFrame, 100 * kFrame, false, {58}},
        ProgressCase{"frame 100 of 100", 100 * kFrame, 100 * kFrame, false, {100}},
        // One full frame and a frame of 100 bytes: 99 after the first, 100 after the last.
        ProgressCase{"first of 16372 + 100 bytes", kFrame, kFrame + 100, false, {99}},
        ProgressCase{"last of 16372 + 100 bytes", kFrame + 100, kFrame + 100, false, {100}},
        // A 64 MiB image: no overflow in the exact arithmetic.
        ProgressCase{"half of 64 MiB", 32 << 20, 64 << 20, false, {50}},
        // A frame acknowledged only after a resend leaves the bar where it is; so does an empty image.
        ProgressCase{"after a resend", 29 * kFrame, 100 * kFrame, true, {}},
        ProgressCase{"an image without bytes", 0, 0, false, {}}));

}  // namespace
}  // namespace kuv::engine::testing
