/*
 * Builds the names a slot offers from port names and the text printed by the fastboot tool,
 * without touching a device or keeping state. slot_device_list joins the USB names, the sorted
 * serial names and the fastboot serial numbers in that order. Both sort functions take their keys
 * from first_digit_run, so numbers compare by value and not as text. fastboot_spelling looks a
 * serial number up through the same line parser that fills the list.
 */
#include "device/device_list.h"

#include <algorithm>
#include <charconv>
#include <limits>
#include <optional>
#include <tuple>

namespace kuv {
namespace {

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

// The carriage return counts as blank, so lines ending in "\r\n" give clean words.
bool is_blank(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f';
}

struct DigitRun {
    // A view into the name that was passed in, valid only as long as that string.
    std::string_view before;
    std::optional<unsigned long long> value;  // nothing when the name holds no digit
};

// The first run of decimal digits and the text before it. A run too long for the type counts as the largest
// value.
DigitRun first_digit_run(std::string_view name) {
    const auto first = std::find_if(name.begin(), name.end(), is_digit);
    if (first == name.end()) {
        return {name, std::nullopt};
    }
    const auto end = std::find_if_not(first, name.end(), is_digit);
    unsigned long long value = 0;
    const auto parsed = std::from_chars(&*first, &*first + (end - first), value);
    if (parsed.ec != std::errc()) {
        // On overflow from_chars leaves value at 0, which would sort the name first instead of
        // last.
        value = std::numeric_limits<unsigned long long>::max();
    }
    // "/dev/ttyUSB10" gives "/dev/ttyUSB" and 10.
    return {name.substr(0, static_cast<std::size_t>(first - name.begin())), value};
}

void sort_windows_names(std::vector<std::string>& names) {
    std::stable_sort(names.begin(), names.end(), [](const std::string& a, const std::string& b) {
        const DigitRun run_a = first_digit_run(a);
        const DigitRun run_b = first_digit_run(b);
        // Without digits: after every name with digits.
        if (!run_a.value || !run_b.value) {
            // Two names without digits compare as equal, which keeps the ordering consistent and
            // lets the stable sort preserve their order.
            return run_a.value.has_value() && !run_b.value.has_value();
        }
        return *run_a.value < *run_b.value;
    });
}

void sort_linux_names(std::vector<std::string>& names) {
    std::stable_sort(names.begin(), names.end(), [](const std::string& a, const std::string& b) {
        const DigitRun run_a = first_digit_run(a);
        const DigitRun run_b = first_digit_run(b);
        // A name without digits sorts after numbered ones with the same text: "/dev/ttyUSB" after
        // "/dev/ttyUSB0".
        const unsigned long long none = std::numeric_limits<unsigned long long>::max();
        return std::make_tuple(run_a.before, run_a.value.value_or(none)) <
               std::make_tuple(run_b.before, run_b.value.value_or(none));
    });
}

}  // namespace

std::vector<std::string> slot_serial_names(Os os, std::vector<std::string> port_names) {
    if (os == Os::Linux) {
        sort_linux_names(port_names);
        return port_names;
    }
    for (std::string& name : port_names) {
        // "CNCA0" becomes "COM_CNCA0". The prefix holds no digit, so it does not affect the sort
        // that follows.
        if (name.find("COM") == std::string::npos) {
            name = "COM_" + name;
        }
    }
    sort_windows_names(port_names);
    return port_names;
}

std::vector<std::string> fastboot_serials_in(std::string_view devices_output) {
    std::vector<std::string> serials;
    std::size_t begin = 0;
    while (begin < devices_output.size()) {
        std::size_t end = devices_output.find('\n', begin);
        if (end == std::string_view::npos) {
            end = devices_output.size();
        }
        const std::string_view line = devices_output.substr(begin, end - begin);
        const auto word = std::find_if_not(line.begin(), line.end(), is_blank);
        if (word != line.end()) {
            const auto word_end = std::find_if(word, line.end(), is_blank);
            serials.emplace_back(word, word_end);
        }
        // After a last line without a newline, begin ends up one past the size, which ends the
        // loop.
        begin = end + 1;
    }
    return serials;
}

std::string fastboot_spelling(const std::string& serial, std::string_view devices_output) {
    const std::vector<std::string> listed = fastboot_serials_in(devices_output);
    if (std::find(listed.begin(), listed.end(), serial) != listed.end()) {
        return serial;
    }
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    const auto same_ignoring_case = [&](const std::string& candidate) {
        // The sizes must be compared first, because std::equal reads as many characters of serial
        // as candidate has.
        return candidate.size() == serial.size() &&
               std::equal(candidate.begin(), candidate.end(), serial.begin(),
                          [&](char a, char b) { return lower(a) == lower(b); });
    };
    // Reached only without an exact match, so when "ab12" and "AB12" are both listed, each is
    // still found as itself.
    const auto found = std::find_if(listed.begin(), listed.end(), same_ignoring_case);
    return found == listed.end() ? serial : *found;
}

std::vector<std::string> slot_device_list(Os os, const std::vector<std::string>& usb_port_names,
                                          const std::vector<std::string>& serial_port_names,
                                          std::string_view fastboot_devices_output) {
    std::vector<std::string> names;
    if (os == Os::Linux) {
        names = usb_port_names;
    }
    for (std::string& name : slot_serial_names(os, serial_port_names)) {
        names.push_back(std::move(name));
    }
    for (std::string& serial : fastboot_serials_in(fastboot_devices_output)) {
        names.push_back(std::move(serial));
    }
    return names;
}

}  // namespace kuv
