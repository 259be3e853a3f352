/*
 * Finds the USB device behind a tty by walking sysfs, and returns its bus, port path and ids. The
 * tty's path is resolved to its kernel name, the "device" link of that name gives a starting
 * folder, and the walk climbs from there towards the sysfs root. A tty without such a folder, or
 * without a USB device above it, gives nothing.
 */
#include "device/tty_usb_location.h"

#include <charconv>
#include <fstream>
#include <string>
#include <system_error>

#include "core/errors.h"

namespace kuv {
namespace {

namespace fs = std::filesystem;

// getline drops the newline that ends a sysfs value, which the number parsing of the callers would
// reject.
std::optional<std::string> first_line_of(const fs::path& file) {
    std::ifstream in(file);
    std::string line;
    if (!in || !std::getline(in, line)) {
        return std::nullopt;
    }
    return line;
}

// The tty's name in the kernel: the last element of the device path, after following links.
std::string kernel_tty_name(std::string_view tty_path) {
    std::error_code error;
    const fs::path resolved = fs::canonical(fs::path(tty_path), error);
    return (error ? fs::path(tty_path) : resolved).filename().string();
}

// A four-digit hexadecimal id file of a USB device ("12d1"); 0 when it cannot be read.
std::uint16_t usb_id_of(const fs::path& file) {
    const auto text = first_line_of(file);
    std::uint16_t id = 0;
    if (!text) {
        return 0;
    }
    const char* const end = text->data() + text->size();
    const auto [stop, error] = std::from_chars(text->data(), end, id, 16);
    // The whole text must be the number: "12d1" gives 4817, while trailing characters or a value
    // above ffff give 0.
    return error == std::errc() && stop == end ? id : 0;
}

}  // namespace

std::optional<TtyUsbDevice> tty_usb_device(const fs::path& sysfs_root, std::string_view tty_path) {
    const std::string name = kernel_tty_name(tty_path);
    if (name.empty()) {
        return std::nullopt;
    }
    std::error_code error;
    fs::path folder = fs::canonical(sysfs_root / "class" / "tty" / name / "device", error);
    if (error) {
        return std::nullopt;
    }
    const fs::path root = fs::canonical(sysfs_root, error);
    for (; !error && folder.has_relative_path() && folder != root; folder = folder.parent_path()) {
        // The climb goes from the inside out, so the first folder with both files is the device
        // itself and not a hub above it.
        if (!fs::exists(folder / "busnum", error) || !fs::exists(folder / "devpath", error)) {
            continue;
        }
        const auto bus = first_line_of(folder / "busnum");
        const auto devpath = first_line_of(folder / "devpath");
        if (!bus || !devpath) {
            return std::nullopt;
        }
        try {
            // Bus "1" and devpath "2.4" are parsed as "1-2.4": bus 1, ports 2 and 4. An unreadable
            // id becomes 0 and does not discard the location.
            return TtyUsbDevice{_extract_usb_info(*bus + '-' + *devpath), usb_id_of(folder / "idVendor"),
                                usb_id_of(folder / "idProduct")};
        } catch (const NumberFormatError&) {
            return std::nullopt;
        }
    }
    return std::nullopt;
}

}  // namespace kuv
