#pragma once

#include <functional>
#include <string_view>

namespace kuv {

// Where the device layer's messages go. Each call carries one whole line without its line end. A
// default-built Console prints to standard output (core's print_line) and the error output, and writes its
// information records to the console's per-run log (which takes them only once a download has started it).
// Tests and other front ends plug in their own sinks. The scanner thread uses it too, so every sink must be
// safe to call from any thread.
struct Console {
    using Sink = std::function<void(std::string_view line)>;
    // `function` names the function that wrote the record, for the log's function column.
    using LogSink = std::function<void(std::string_view line, const char* function)>;

    static void standard_print(std::string_view line);
    static void standard_print_error(std::string_view line);
    static void console_log_info(std::string_view line, const char* function);

    // A line on standard output.
    Sink print = standard_print;
    // A line on the error output.
    Sink print_error = standard_print_error;
    // An information record in the log.
    LogSink log_info = console_log_info;

    // An information record, attributed to the calling function.
    void info(std::string_view line, const char* function = __builtin_FUNCTION()) const {
        log_info(line, function);
    }
    // A line that is printed and also recorded in the log.
    void say(std::string_view line, const char* function = __builtin_FUNCTION()) const {
        print(line);
        log_info(line, function);
    }
};

}  // namespace kuv
