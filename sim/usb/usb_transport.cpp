/*
 * Turns port names into places on the bus and shows each simulated device there, first with its
 * force-load face and later with its fastboot face. The list of places is checked once at
 * construction, and device indexes are then looked up in it. Force-load links go to the caller,
 * while fastboot links stay in a map under a mutex until they are unplugged or the transport ends.
 * Both faces use the same port, so the first must be unplugged before the second can be plugged.
 */
#include "sim/usb/usb_transport.h"

#include <algorithm>
#include <utility>

#include "core/errors.h"

namespace kuv::sim::usb {
namespace {

constexpr std::string_view kPortNamePrefix = "/usb/";
constexpr std::uint8_t kDefaultBus = 1;
constexpr int kFirstDefaultPort = 4;
constexpr unsigned kLargestNumber = 255;  // bus and port numbers are single bytes

[[noreturn]] void not_a_port_path(std::string_view text) {
    throw Error("\"" + std::string(text) + "\" is not a USB port path such as 1-4 or 1-2.4");
}

// A decimal number from 0 to 255 without sign or padding.
std::uint8_t parse_byte(std::string_view digits, std::string_view whole) {
    // Three digits at most keeps the sum below 1000, so it cannot overflow before the range check:
    // "256" fails there, "04" fails here, and "0" passes. An empty piece, as in "1-" or "1-2.", is
    // refused here too.
    if (digits.empty() || digits.size() > 3 || (digits.size() > 1 && digits.front() == '0')) {
        not_a_port_path(whole);
    }
    unsigned value = 0;
    for (const char digit : digits) {
        if (digit < '0' || digit > '9') {
            not_a_port_path(whole);
        }
        value = value * 10 + static_cast<unsigned>(digit - '0');
    }
    if (value > kLargestNumber) {
        not_a_port_path(whole);
    }
    return static_cast<std::uint8_t>(value);
}

// True when the outer path is a proper prefix of the inner one on the same bus: 1-2.4 lies behind
// 1-2, but 1-2 not behind itself. Comparing the sizes first keeps std::equal from reading past the
// end of the inner ports.
bool lies_behind(const UsbPortPath& inner, const UsbPortPath& outer) {
    return inner.bus == outer.bus && inner.ports.size() > outer.ports.size() &&
           std::equal(outer.ports.begin(), outer.ports.end(), inner.ports.begin());
}

std::vector<UsbPortPath> checked(std::vector<UsbPortPath> places) {
    for (std::size_t i = 0; i < places.size(); ++i) {
        places[i].validate();
        // Compares each place only with the earlier ones, so each pair is looked at once.
        for (std::size_t j = 0; j < i; ++j) {
            if (places[i] == places[j]) {
                throw Error("USB port " + places[i].sysfs_name() + " is given to devices " +
                            std::to_string(j) + " and " + std::to_string(i));
            }
            // Tries both directions, as the list has no set order: with 1-2.4 as device 0 and 1-2
            // as device 1, only the second pair finds the conflict.
            for (const auto& [inner, outer] : {std::pair{i, j}, std::pair{j, i}}) {
                if (lies_behind(places[inner], places[outer])) {
                    throw Error("USB port " + places[inner].sysfs_name() + " of device " +
                                std::to_string(inner) + " lies behind " + places[outer].sysfs_name() +
                                ", where device " + std::to_string(outer) + " hangs, not a hub");
                }
            }
        }
    }
    return places;
}

}  // namespace

// For "/usb/1-2.4" the prefix is dropped, "1" before the dash becomes the bus, and the loop
// collects ports 2 and 4. Errors quote the whole text, not the piece that failed.
UsbPortPath parse_port_path(std::string_view text) {
    std::string_view rest = text;
    if (rest.substr(0, kPortNamePrefix.size()) == kPortNamePrefix) {
        rest.remove_prefix(kPortNamePrefix.size());
    }
    const std::size_t dash = rest.find('-');
    if (dash == std::string_view::npos) {
        not_a_port_path(text);
    }
    UsbPortPath place;
    place.bus = parse_byte(rest.substr(0, dash), text);
    rest.remove_prefix(dash + 1);
    while (true) {
        const std::size_t dot = rest.find('.');
        // Without a further dot the position is npos, and substr then takes all that is left as
        // the last port.
        place.ports.push_back(parse_byte(rest.substr(0, dot), text));
        if (dot == std::string_view::npos) {
            break;
        }
        rest.remove_prefix(dot + 1);
    }
    place.validate();
    return place;
}

std::string port_name(const UsbPortPath& place) {
    return std::string(kPortNamePrefix) + place.sysfs_name();
}

std::vector<UsbPortPath> default_port_paths(int count) {
    std::vector<UsbPortPath> places;
    // A count of 3 gives 1-4, 1-5 and 1-6; zero or less gives an empty list.
    for (int index = 0; index < count; ++index) {
        places.push_back({kDefaultBus, {static_cast<std::uint8_t>(kFirstDefaultPort + index)}});
    }
    return places;
}

// places_ is declared before testbed_, so a bad list throws before a testbed is created.
UsbTransport::UsbTransport(std::vector<UsbPortPath> places) : places_(checked(std::move(places))) {}

UsbTransport::~UsbTransport() {
    std::map<int, std::unique_ptr<UsbSimLink>> links;
    {
        std::lock_guard lock(fastboot_mutex_);
        // Takes the links out under the lock and destroys them after releasing it, because each
        // one may wait up to a second for its host.
        links.swap(fastboot_links_);
    }
    links.clear();
}

const UsbPortPath& UsbTransport::port_path(int device_index) const {
    if (device_index < 0 || device_index >= device_count()) {
        throw RangeError("no USB port for device " + std::to_string(device_index) + "; there are ports for " +
                         std::to_string(device_count()) + " devices");
    }
    return places_[static_cast<std::size_t>(device_index)];
}

std::unique_ptr<SimLink> UsbTransport::plug_force_load(int device_index) {
    // The caller owns this link, and the port stays taken until that link is unplugged or
    // destroyed.
    return testbed_.plug(port_path(device_index), force_load_device());
}

std::string UsbTransport::force_load_address(int device_index) const {
    return port_name(port_path(device_index));
}

void UsbTransport::plug_fastboot(int device_index, std::uint16_t tcp_port) {
    // Plugged before the lock is taken: if the port is still occupied this throws and the map
    // stays as it was.
    auto link =
        testbed_.plug(port_path(device_index), fastboot_device("tcp:127.0.0.1:" + std::to_string(tcp_port)));
    std::lock_guard lock(fastboot_mutex_);
    fastboot_links_[device_index] = std::move(link);
}

void UsbTransport::unplug_fastboot(int device_index) {
    std::unique_ptr<UsbSimLink> link;
    {
        std::lock_guard lock(fastboot_mutex_);
        const auto found = fastboot_links_.find(device_index);
        if (found == fastboot_links_.end()) {
            // Without a fastboot link for this index there is nothing to do, so a repeated call is
            // harmless.
            return;
        }
        link = std::move(found->second);
        fastboot_links_.erase(found);
    }
    // Runs outside the lock, since it may wait for the host and would otherwise hold up calls for
    // other devices.
    link->unplug();
}

}  // namespace kuv::sim::usb
