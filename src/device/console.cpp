#include "device/console.h"

#include <cstdio>
#include <mutex>
#include <string>

namespace kuv {
namespace {

// One lock for both streams keeps lines of different threads whole and in the order they were written.
std::mutex& stream_mutex() {
    static std::mutex mutex;
    return mutex;
}

void write_line(std::FILE* stream, std::string_view line) {
    std::string text(line);
    text += '\n';
    const std::lock_guard<std::mutex> lock(stream_mutex());
    std::fwrite(text.data(), 1, text.size(), stream);
    std::fflush(stream);
}

}  // namespace

void Console::standard_print(std::string_view line) { write_line(stdout, line); }

void Console::standard_print_error(std::string_view line) { write_line(stderr, line); }

}  // namespace kuv
