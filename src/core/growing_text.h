#pragma once

#include <algorithm>
#include <cstddef>
#include <string>

namespace kuv {

// Reads a text that a system call writes into the caller's buffer and cuts short when the buffer is too
// small, as GetModuleFileNameW does: `call(buffer, size)` returns the count of characters written, 0 on
// failure, and `size` when the text was cut. The buffer grows from `first` characters until the text fits, up
// to `limit` (a Windows path's longest, 32767 characters and the terminator). Empty when the call fails or
// the text is longer than `limit` allows.
template <typename Char, typename Call>
std::basic_string<Char> read_growing_text(Call call, std::size_t first = 260, std::size_t limit = 32768) {
    for (std::size_t size = std::min(first, limit);; size = std::min(size * 2, limit)) {
        std::basic_string<Char> buffer(size, Char{});
        const std::size_t length = call(buffer.data(), size);
        if (length == 0) {
            return {};
        }
        if (length < size) {
            buffer.resize(length);
            return buffer;
        }
        if (size >= limit) {
            return {};
        }
    }
}

}  // namespace kuv
