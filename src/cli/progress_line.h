#pragma once

#include <chrono>
#include <cstdio>
#include <functional>
#include <string>

namespace kuv::cli {

struct ProgressLineOptions {
    std::FILE* stream = stderr;
    // Empty: decided from the stream (isatty).
    std::function<bool()> is_terminal;
    // Whether the terminal clears to the line end on ESC [ K; empty: decided from the stream.
    std::function<bool()> clears_line;
    std::function<std::chrono::steady_clock::time_point()> clock = [] {
        return std::chrono::steady_clock::now();
    };
    std::chrono::milliseconds redraw_interval{100};
};

// A console progress line without a drawn bar: description, percentage, counts, elapsed and remaining time,
// rate. On a terminal it is redrawn in place at most ten times a second and left as one final line; when the
// stream is not a terminal only the final line is written, so captured output is not flooded.
class ProgressLine {
  public:
    using Options = ProgressLineOptions;

    ProgressLine(long long total, std::string unit, std::string description, Options options = Options());
    ~ProgressLine();
    ProgressLine(const ProgressLine&) = delete;
    ProgressLine& operator=(const ProgressLine&) = delete;

    void advance(long long count = 1);
    // Writes the final line; called by the destructor if not before.
    void close();

    // The line's text for the current state (no carriage return or line break).
    std::string render() const;

  private:
    void draw(bool final_line);

    long long total_;
    long long done_ = 0;
    std::string unit_;
    std::string description_;
    Options options_;
    bool terminal_;
    bool clears_line_;
    bool closed_ = false;
    std::size_t drawn_width_ = 0;
    std::chrono::steady_clock::time_point started_;
    std::chrono::steady_clock::time_point last_draw_;
};

// "MM:SS", or "H:MM:SS" from one hour on.
std::string format_duration(double seconds);

// What redraws `line` over a line of `previous_width` characters: a carriage return, the line, and either
// ESC [ K (clear to the line end) or, on a terminal without it (a Windows console without escape
// sequences), blanks over the rest of the previous line.
std::string redraw_text(const std::string& line, std::size_t previous_width, bool clears_line);
// The number of characters (code points) of a UTF-8 text.
std::size_t text_width(const std::string& text);

}  // namespace kuv::cli
