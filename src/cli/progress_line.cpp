/*
 * Keeps a count of finished units and shows it as one line of text. On a terminal the constructor
 * draws the first state, advance() redraws once the interval has passed, and close() leaves the
 * final line; render() makes the text and draw() writes it. There is no locking, so one object
 * belongs to one thread at a time.
 */
#include "cli/progress_line.h"

#include <cmath>
#include <cstdio>

#include "core/platform.h"

namespace kuv::cli {

std::string format_duration(double seconds) {
    // The fraction is cut off and a negative time counts as zero: 3725.9 gives "1:02:05", 59.9
    // gives "00:59".
    const long long whole = seconds > 0 ? static_cast<long long>(seconds) : 0;
    const long long hours = whole / 3600;
    const long long minutes = (whole / 60) % 60;
    const long long secs = whole % 60;
    char text[32];
    if (hours > 0) {
        std::snprintf(text, sizeof text, "%lld:%02lld:%02lld", hours, minutes, secs);
    } else {
        std::snprintf(text, sizeof text, "%02lld:%02lld", minutes, secs);
    }
    return text;
}

std::size_t text_width(const std::string& text) {
    std::size_t width = 0;
    for (const char c : text) {
        // Bytes of the form 10xxxxxx continue a UTF-8 character and are not counted: the two bytes
        // C3 A9 make one character.
        if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) {
            ++width;
        }
    }
    return width;
}

std::string redraw_text(const std::string& line, std::size_t previous_width, bool clears_line) {
    if (clears_line) {
        return "\r" + line + "\033[K";
    }
    const std::size_t width = text_width(line);
    // A line of 37 characters over one of 40 gets three blanks; over a shorter one it gets none.
    return "\r" + line + std::string(previous_width > width ? previous_width - width : 0, ' ');
}

// options_ is declared ahead of terminal_, clears_line_ and the times, which are initialised from
// it; that order in the class must stay.
ProgressLine::ProgressLine(long long total, std::string unit, std::string description, Options options)
    : total_(total),
      unit_(std::move(unit)),
      description_(std::move(description)),
      options_(std::move(options)),
      terminal_(options_.is_terminal ? options_.is_terminal() : platform::is_terminal(options_.stream)),
      clears_line_(options_.clears_line ? options_.clears_line()
                                        : platform::terminal_clears_line(options_.stream)),
      started_(options_.clock()),
      last_draw_(started_) {
    if (terminal_) {
        draw(false);
    }
}

ProgressLine::~ProgressLine() {
    close();
}

void ProgressLine::advance(long long count) {
    // Counted even without a terminal, because the final line shows the total.
    done_ += count;
    if (!terminal_) {
        return;
    }
    const auto now = options_.clock();
    if (now - last_draw_ >= options_.redraw_interval) {
        last_draw_ = now;
        draw(false);
    }
}

void ProgressLine::close() {
    if (closed_) {
        return;
    }
    // Set before drawing, so the destructor adds no second final line after an explicit close().
    closed_ = true;
    draw(true);
}

std::string ProgressLine::render() const {
    const double elapsed = std::chrono::duration<double>(options_.clock() - started_).count();
    // The rate is the average since the start. With 50 of 200 done after 10 seconds it is 5.00,
    // and the 150 left give "00:30" remaining.
    const double rate = elapsed > 0 ? static_cast<double>(done_) / elapsed : 0.0;
    const long long left = total_ > done_ ? total_ - done_ : 0;
    const std::string remaining = rate > 0 ? format_duration(static_cast<double>(left) / rate) : "?";
    // Rounded down, so 999 of 1000 shows 99% and not 100%; a total of zero shows 100%.
    const int percent =
        total_ > 0
            ? static_cast<int>(std::floor(100.0 * static_cast<double>(done_) / static_cast<double>(total_)))
            : 100;
    char rate_text[32];
    if (rate > 0) {
        std::snprintf(rate_text, sizeof rate_text, "%.2f", rate);
    } else {
        std::snprintf(rate_text, sizeof rate_text, "?");
    }
    return description_ + ": " + std::to_string(percent) + "% " + std::to_string(done_) + "/" +
           std::to_string(total_) + " [" + format_duration(elapsed) + "<" + remaining + ", " + rate_text +
           unit_ + "/s]";
}

void ProgressLine::draw(bool final_line) {
    const std::string line = render();
    if (terminal_) {
        // A shorter line must not leave the tail of a longer one.
        const std::string text = redraw_text(line, drawn_width_, clears_line_) + (final_line ? "\n" : "");
        std::fwrite(text.data(), 1, text.size(), options_.stream);
        drawn_width_ = text_width(line);
    } else if (final_line) {
        std::fprintf(options_.stream, "%s\n", line.c_str());
    }
    // A redrawn line has no line break, so a buffered stream could hold it back without the flush.
    std::fflush(options_.stream);
}

}  // namespace kuv::cli
