#include "device/tty_usb_location.h"

#include <fstream>
#include <string>
#include <system_error>

#include "core/errors.h"

namespace kuv {
namespace {

namespace fs = std::filesystem;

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

}  // namespace

std::optional<UsbLocation> tty_usb_location(const fs::path& sysfs_root, std::string_view tty_path) {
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
        if (!fs::exists(folder / "busnum", error) || !fs::exists(folder / "devpath", error)) {
            continue;
        }
        const auto bus = first_line_of(folder / "busnum");
        const auto devpath = first_line_of(folder / "devpath");
        if (!bus || !devpath) {
            return std::nullopt;
        }
        try {
            return _extract_usb_info(*bus + '-' + *devpath);
        } catch (const NumberFormatError&) {
            return std::nullopt;
        }
    }
    return std::nullopt;
}

}  // namespace kuv
