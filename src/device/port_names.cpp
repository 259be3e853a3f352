/*
 * Holds the text rules for port names: recognising force-load ports by platform, converting
 * between "/usb/" names and UsbLocation, finding the COM port in a caption and quoting names for
 * output. check_force_load_dev tests only the shape of a name's beginning, while _extract_usb_info
 * checks the numbers and throws NumberFormatError. On Windows a name should go through
 * process_port_name first, because the search for "COM" is case-sensitive. Apart from the platform
 * cached in current_os(), nothing here keeps state.
 */
#include "device/port_names.h"

#include <QString>

#include <algorithm>
#include <cctype>
#include <charconv>

#include "core/errors.h"
#include "core/platform.h"

namespace kuv {
namespace {

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

// Splits at every `separator`; "a--b" gives "a", "", "b".
std::vector<std::string_view> split(std::string_view text, char separator) {
    // The pieces are views into `text` and stay valid only as long as its characters do. There is
    // at least one piece, even for empty text, so callers may read the first unchecked.
    std::vector<std::string_view> pieces;
    std::size_t start = 0;
    for (std::size_t at = text.find(separator); at != std::string_view::npos;
         at = text.find(separator, start)) {
        pieces.push_back(text.substr(start, at - start));
        start = at + 1;
    }
    pieces.push_back(text.substr(start));
    return pieces;
}

// A USB bus or port number: decimal digits only, 0 to 255.
std::optional<int> parse_usb_number(std::string_view text) {
    // Emptiness needs its own test because all_of is true for an empty range. The digit test also
    // rejects "-1", which from_chars would accept.
    if (text.empty() || !std::all_of(text.begin(), text.end(), is_digit)) {
        return std::nullopt;
    }
    int value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // A digit string too long for int comes back as an error from from_chars, so it is rejected
    // just like 256. Leading zeros are accepted: "007" gives 7.
    if (error != std::errc() || end != text.data() + text.size() || value > 255) {
        return std::nullopt;
    }
    return value;
}

// Callers dereference an empty optional if this ever returns, so it must throw.
[[noreturn]] void bad_port_name(std::string_view name, std::string_view why) {
    throw NumberFormatError("invalid USB port name '" + std::string(name) + "': " + std::string(why) +
                            " (expected /usb/<bus>-<port>[.<port>...])");
}

// Length of the run of digits at the start of `text`.
std::size_t digit_run(std::string_view text) {
    std::size_t length = 0;
    while (length < text.size() && is_digit(text[length])) {
        ++length;
    }
    return length;
}

std::string join(const std::vector<int>& numbers, char separator) {
    std::string text;
    for (const int number : numbers) {
        if (!text.empty()) {
            text += separator;
        }
        text += std::to_string(number);
    }
    return text;
}

template <typename Range>
std::string quoted(const Range& items, char open, char close) {
    std::string text(1, open);
    // Unlike in join(), the text already holds the opening bracket, so its emptiness cannot mark
    // the first item. No items give just the two brackets.
    bool first = true;
    for (const auto& item : items) {
        if (!first) {
            text += ", ";
        }
        first = false;
        text += '\'' + item + '\'';
    }
    text += close;
    return text;
}

}  // namespace

Os os_from_name(std::string_view os_name) {
    // Every name other than exactly "Windows" selects the Linux rules.
    return os_name == "Windows" ? Os::Windows : Os::Linux;
}

Os current_os() {
    // The platform is looked up at the first call only; initialising a local static is
    // thread-safe.
    static const Os os = os_from_name(platform::os_name());
    return os;
}

std::string UsbLocation::port_path_text() const {
    return join(port_path, '.');
}

std::string UsbLocation::kernel_name() const {
    return std::to_string(bus) + '-' + port_path_text();
}

// The inverse of _extract_usb_info: bus 1 with port path {2, 4} gives "/usb/1-2.4".
std::string UsbLocation::port_name() const {
    return "/usb/" + kernel_name();
}

UsbLocation _extract_usb_info(std::string_view com_name) {
    // Only the part after the last slash is parsed, so "/usb/1-2.4" and "1-2.4" both give bus 1
    // and port path {2, 4}.
    const std::size_t last_slash = com_name.rfind('/');
    const std::string_view tail =
        last_slash == std::string_view::npos ? com_name : com_name.substr(last_slash + 1);
    const std::vector<std::string_view> pieces = split(tail, '-');
    if (pieces.size() < 2) {
        bad_port_name(com_name, "no '-' between bus and port");
    }
    UsbLocation location;
    const auto bus = parse_usb_number(pieces[0]);
    if (!bus) {
        bad_port_name(com_name, "the bus is not a number");
    }
    location.bus = *bus;
    for (const std::string_view port : split(pieces[1], '.')) {
        const auto number = parse_usb_number(port);
        if (!number) {
            bad_port_name(com_name, "the port path is not made of numbers joined by '.'");
        }
        location.port_path.push_back(*number);
    }
    return location;
}

bool is_tty_port_name(std::string_view name) {
    // substr shortens the range for names under five characters instead of throwing, so short
    // names simply compare unequal.
    return name.substr(0, 5) == "/dev/";
}

std::string process_port_name(Os os, std::string_view name) {
    if (os != Os::Windows) {
        return std::string(name);
    }
    // Going through QString upper-cases whole characters, where a byte-wise conversion could not
    // handle multi-byte UTF-8 letters.
    return QString::fromUtf8(name.data(), static_cast<int>(name.size())).toUpper().toStdString();
}

bool check_force_load_dev(Os os, std::string_view name) {
    if (os == Os::Windows) {
        return name.find("COM") != std::string_view::npos;
    }
    if (is_tty_port_name(name)) {
        return true;
    }
    constexpr std::string_view prefix = "/usb/";
    if (name.substr(0, prefix.size()) != prefix) {
        return false;
    }
    const std::string_view rest = name.substr(prefix.size());
    const std::size_t bus_digits = digit_run(rest);
    // The size comparison must come before the index, since "/usb/12" has no character after its
    // digits.
    if (bus_digits == 0 || bus_digits >= rest.size() || rest[bus_digits] != '-') {
        return false;
    }
    // One digit after the dash is enough here; "/usb/1-2x" passes and is rejected only by
    // _extract_usb_info.
    return digit_run(rest.substr(bus_digits + 1)) > 0;
}

std::string fastboot_name(Os os) {
    return os == Os::Windows ? "fastboot.exe" : "fastboot";
}

std::optional<std::string> port_name_from_caption(std::string_view caption) {
    // The last match wins: "A (COM3) B (COM7)" gives "COM7".
    std::optional<std::string> last;
    constexpr std::string_view opening = "(COM";
    for (std::size_t at = caption.find(opening); at != std::string_view::npos;
         at = caption.find(opening, at + 1)) {
        const std::string_view after = caption.substr(at + opening.size());
        const std::size_t digits = digit_run(after);
        // Digits must be followed directly by the closing bracket, so "(COM)", "(COM7" and
        // "(COM7a)" are passed over. The size test keeps the index within the text.
        if (digits > 0 && digits < after.size() && after[digits] == ')') {
            last = "COM" + std::string(after.substr(0, digits));
        }
    }
    return last;
}

std::string quoted_list(const std::vector<std::string>& items) {
    return quoted(items, '[', ']');
}

std::string quoted_set(const std::set<std::string>& items) {
    return quoted(items, '{', '}');
}

}  // namespace kuv
