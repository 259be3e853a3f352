#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "cli/progress_line.h"

namespace kuv::cli {
namespace {

using namespace std::chrono_literals;

// A progress line writing into a memory stream with a clock the test moves by hand.
class ProgressLineTest : public ::testing::Test {
  protected:
    void SetUp() override { stream_ = open_memstream(&buffer_, &size_); }
    void TearDown() override {
        std::fclose(stream_);
        std::free(buffer_);
    }

    ProgressLine::Options options(bool terminal) {
        ProgressLine::Options opts;
        opts.stream = stream_;
        opts.is_terminal = [terminal] { return terminal; };
        opts.clears_line = [terminal] { return terminal; };
        opts.clock = [this] { return now_; };
        return opts;
    }

    std::string written() {
        std::fflush(stream_);
        return std::string(buffer_, size_);
    }

    std::FILE* stream_ = nullptr;
    char* buffer_ = nullptr;
    std::size_t size_ = 0;
    std::chrono::steady_clock::time_point now_{};
};

TEST_F(ProgressLineTest, NotATerminalWritesOnlyTheFinalLine) {
    {
        ProgressLine line(4, "packet", "downloading", options(false));
        for (int i = 0; i < 4; ++i) {
            now_ += 500ms;
            line.advance();
        }
    }
    EXPECT_EQ(written(), "downloading: 100% 4/4 [00:02<00:00, 2.00packet/s]\n");
}

TEST_F(ProgressLineTest, TerminalRedrawsAtMostTenTimesASecond) {
    ProgressLine line(1000, "packet", "downloading", options(true));
    for (int i = 0; i < 1000; ++i) {
        now_ += 1ms;  // one second in all
        line.advance();
    }
    line.close();
    const std::string out = written();
    std::size_t redraws = 0;
    for (const char c : out) {
        redraws += c == '\r' ? 1 : 0;
    }
    // The opening draw, about ten timed redraws, the final one.
    EXPECT_GE(redraws, 10U);
    EXPECT_LE(redraws, 12U);
    EXPECT_EQ(out.back(), '\n');
    EXPECT_NE(out.find("\rdownloading: 100% 1000/1000 [00:01<00:00, 1000.00packet/s]\033[K\n"),
              std::string::npos);
}

// A Windows console without escape sequences would print ESC [ K as "←[K" on every redraw: there the line
// blanks out the rest of the previous one itself.
TEST_F(ProgressLineTest, ATerminalWithoutEscapeSequencesGetsNone) {
    ProgressLine::Options plain = options(true);
    plain.clears_line = [] { return false; };
    ProgressLine line(1000, "packet", "downloading", plain);
    for (int i = 0; i < 1000; ++i) {
        now_ += 1ms;
        line.advance();
    }
    line.close();
    const std::string out = written();
    EXPECT_EQ(out.find('\033'), std::string::npos);
    EXPECT_NE(out.find("\rdownloading: 100% 1000/1000 [00:01<00:00, 1000.00packet/s]"), std::string::npos);
}

TEST(RedrawText, ClearsOrBlanksTheTailOfTheLongerPreviousLine) {
    struct Case {
        const char* line;
        std::size_t previous_width;
        bool clears_line;
        std::string expected;
    };
    const Case cases[] = {
        {"abc", 6, true, "\rabc\033[K"},
        {"abc", 6, false, "\rabc   "},
        {"abcdef", 3, false, "\rabcdef"},
        {"abc", 0, false, "\rabc"},
        // Widths count characters, not bytes (the two Chinese characters are six bytes).
        {"下载", 5, false, "\r下载   "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        EXPECT_EQ(redraw_text(c.line, c.previous_width, c.clears_line), c.expected);
    }
}

TEST_F(ProgressLineTest, EmptyTransferAndUnknownRate) {
    ProgressLine line(0, "packet", "downloading", options(false));
    EXPECT_EQ(line.render(), "downloading: 100% 0/0 [00:00<?, ?packet/s]");
}

TEST(FormatDuration, MinutesAndHours) {
    EXPECT_EQ(format_duration(0), "00:00");
    EXPECT_EQ(format_duration(61.9), "01:01");
    EXPECT_EQ(format_duration(3725), "1:02:05");
}

}  // namespace
}  // namespace kuv::cli
