#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kuv {

// An integer written in decimal in a configuration file: an optional sign, one or more ASCII digits, and
// optional white space around them ("0x10", "1.5", "1 0" and "" are not decimal integers). The value is kept
// exactly, whatever its size, so that a reader can store it as written and a writer can test later whether it
// fits.
class DecimalInteger {
  public:
    DecimalInteger() = default;
    explicit DecimalInteger(std::uint64_t value);

    // Nothing when the text is not a decimal integer.
    static std::optional<DecimalInteger> parse(std::string_view text);

    bool is_negative() const { return negative_; }
    // The value, or nothing when it is negative or does not fit 64 bits.
    std::optional<std::uint64_t> to_unsigned() const;
    // The value, or nothing when it does not fit an int.
    std::optional<int> to_int() const;
    // The value in decimal, without leading zeros or '+' ("-0" is written 0).
    std::string to_string() const;

    friend bool operator==(const DecimalInteger& a, const DecimalInteger& b) {
        return a.negative_ == b.negative_ && a.digits_ == b.digits_;
    }
    friend bool operator!=(const DecimalInteger& a, const DecimalInteger& b) { return !(a == b); }

  private:
    bool negative_ = false;     // never set for zero
    std::string digits_ = "0";  // no leading zeros
};

}  // namespace kuv
