// The decimal and hexadecimal readers of configuration values. The first byte picks the reader.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/errors.h"
#include "core/text_forms.h"
#include "plans/decimal.h"

namespace {

void read_decimal(std::string_view text) {
    const auto number = kuv::DecimalInteger::parse(text);
    if (!number) {
        return;
    }
    // What is written back reads as the same value.
    const std::string written = number->to_string();
    const auto again = kuv::DecimalInteger::parse(written);
    if (!again || *again != *number) {
        std::abort();
    }
    if (const auto value = number->to_unsigned()) {
        if (number->is_negative() || std::to_string(*value) != written) {
            std::abort();
        }
    }
    if (const auto value = number->to_int()) {
        if (std::to_string(*value) != written) {
            std::abort();
        }
    }
}

void read_hex(std::string_view text) {
    try {
        const std::int64_t value = kuv::parse_hex(text);
        // The value's own form reads back as the value.
        const std::string written = value < 0 ? "-" + kuv::hex_form(0 - static_cast<std::uint64_t>(value))
                                              : kuv::hex_form(static_cast<std::uint64_t>(value));
        if (kuv::parse_hex(written) != value) {
            std::abort();
        }
    } catch (const kuv::NumberFormatError&) {
    } catch (const kuv::RangeError&) {
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) {
        return 0;
    }
    const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
    if (data[0] & 1) {
        read_hex(text);
    } else {
        read_decimal(text);
    }
    return 0;
}
