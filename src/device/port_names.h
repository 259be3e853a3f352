#pragma once

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace kuv {

// The two platform branches. The branch is chosen once, by the operating system's name: "Windows" takes the
// Windows branch, every other name the Linux branch.
enum class Os { Windows, Linux };
Os os_from_name(std::string_view os_name);
// The running system's branch.
Os current_os();

// Where a USB device sits: its bus and the port numbers from the root hub down (the kernel's port path).
struct UsbLocation {
    int bus = 0;
    std::vector<int> port_path;

    // "/usb/1-4" for a device on root port 4 of bus 1, "/usb/1-2.4" for port 4 of the hub on root port 2.
    std::string port_name() const;
    // The port path in the kernel's notation: "4", "2.4".
    std::string port_path_text() const;
    // The kernel's name of the device: "1-2.4".
    std::string kernel_name() const;

    friend bool operator==(const UsbLocation& a, const UsbLocation& b) {
        return a.bus == b.bus && a.port_path == b.port_path;
    }
    friend bool operator!=(const UsbLocation& a, const UsbLocation& b) { return !(a == b); }
};

// Bus and port path of a Linux port name: the text after the last "/" is split at "-"; the first piece is
// the bus, the second the port path (decimal numbers joined by "."); further pieces are ignored, so
// /usb/3-11-2 is bus 3, port 11. Throws kuv::NumberFormatError for a name without "-" or with a piece that is
// not made of numbers from 0 to 255.
UsbLocation _extract_usb_info(std::string_view com_name);

// A Linux name of a serial device ("/dev/ttyUSB0", "/dev/pts/3"): a force-load port reached as a tty.
bool is_tty_port_name(std::string_view name);

// The port name as the platform compares it: upper case on Windows, unchanged elsewhere.
std::string process_port_name(Os os, std::string_view name);
// Whether the name denotes a force-load port (true) or is to be taken as a fastboot serial number (false).
// Windows: it contains "COM". Linux: it begins with "/usb/", digits, "-", digits (whatever follows), or
// with "/dev/".
bool check_force_load_dev(Os os, std::string_view name);
// "fastboot.exe" on Windows, "fastboot" elsewhere.
std::string fastboot_name(Os os);

// The port name in a device caption: the last "(COM<digits>)" with its parentheses removed, e.g. COM12 from
// "USB Serial (COM3) (COM12)"; nothing when the caption holds none.
std::optional<std::string> port_name_from_caption(std::string_view caption);

// The forms in which port names are printed: ['COM3', 'COM7'] and {'a', 'b'}.
std::string quoted_list(const std::vector<std::string>& items);
std::string quoted_set(const std::set<std::string>& items);

}  // namespace kuv
