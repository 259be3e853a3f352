#include "device/console.h"

#include <cstdio>
#include <mutex>
#include <string>

#include "core/console_log.h"

namespace kuv {

void Console::standard_print(std::string_view line) {
    print_line(line);
}

void Console::standard_print_error(std::string_view line) {
    print_error_line(line);
}

void Console::console_log_info(std::string_view line, const char* function) {
    // A non-zero line number makes the logger show the function name.
    console_log().log(spdlog::source_loc{"", 1, function}, spdlog::level::info, "{}", line);
}

}  // namespace kuv
