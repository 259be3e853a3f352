#pragma once

#include <functional>
#include <string_view>

namespace kuv {

// Where the device layer's messages go. Each call carries one whole line without its line end. A
// default-built Console prints to the standard streams and keeps no log; the console front end plugs in its
// per-run log. The scanner thread prints too, so whatever is plugged in must be safe to call from any thread.
struct Console {
    using Sink = std::function<void(std::string_view line)>;

    static void standard_print(std::string_view line);
    static void standard_print_error(std::string_view line);
    static void no_log(std::string_view) {}

    // A line on standard output.
    Sink print = standard_print;
    // A line on the error output.
    Sink print_error = standard_print_error;
    // An information record in the console's log.
    Sink log_info = no_log;

    // A line that is printed and also recorded in the log.
    void say(std::string_view line) const {
        print(line);
        log_info(line);
    }
};

}  // namespace kuv
