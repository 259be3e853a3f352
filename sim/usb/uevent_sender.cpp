/*
 * Builds device events in libudev's monitor format and delivers them as datagrams to the listener
 * sockets found in one folder. A send lays out the property strings, puts a binary header in
 * front, then walks the folder and opens a short-lived connected socket to each listener. Delivery
 * is non-blocking: a full queue leads to a poll and another try until a deadline passes. The
 * waiting call makes the same walk but only polls. The folder is read afresh each time, and the
 * event sequence number is the one piece of state that changes between calls.
 */
#include "sim/usb/uevent_sender.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>

namespace kuv::sim::usb {
namespace {

using Clock = std::chrono::steady_clock;

// libudev's monitor message header; the strings of the event follow it, each ending in NUL.
struct MonitorHeader {
    char prefix[8];             // "libudev": an event that udev has processed, not a raw kernel one
    std::uint32_t magic;        // network order
    std::uint32_t header_size;  // host order, as the offsets and length below
    std::uint32_t properties_offset;
    std::uint32_t properties_length;
    std::uint32_t subsystem_hash;  // network order, for the listeners' socket filters
    std::uint32_t devtype_hash;    // network order
    std::uint32_t tag_bloom_high;  // network order; no tags
    std::uint32_t tag_bloom_low;
};
// The struct is copied byte for byte into the message, so it must have no padding: 8 prefix bytes
// plus eight 4-byte fields make 40.
static_assert(sizeof(MonitorHeader) == 40, "libudev's header is 40 bytes");

constexpr std::uint32_t kMonitorMagic = 0xFEEDCAFE;

// Needs at least one digit after the word: "event12" passes, while "event" and "event1a" do not.
// The unsigned char matters because isdigit is undefined for negative values.
bool is_listener_name(const std::string& name) {
    return name.size() > 5 && name.compare(0, 5, "event") == 0 &&
           std::all_of(name.begin() + 5, name.end(), [](unsigned char c) { return std::isdigit(c) != 0; });
}

}  // namespace

std::uint32_t udev_filter_hash(const std::string& text) {
    constexpr std::uint32_t kMultiplier = 0x5BD1E995;
    constexpr int kShift = 24;
    const auto* data = reinterpret_cast<const unsigned char*>(text.data());
    std::size_t length = text.size();
    // The length seeds the hash, so empty text starts at 0 and stays 0 through the final mixing.
    std::uint32_t hash = static_cast<std::uint32_t>(length);
    for (; length >= 4; data += 4, length -= 4) {
        std::uint32_t block =
            static_cast<std::uint32_t>(data[0]) | (static_cast<std::uint32_t>(data[1]) << 8) |
            (static_cast<std::uint32_t>(data[2]) << 16) | (static_cast<std::uint32_t>(data[3]) << 24);
        block *= kMultiplier;
        block ^= block >> kShift;
        block *= kMultiplier;
        hash *= kMultiplier;
        hash ^= block;
    }
    // One to three bytes may be left over. For "usb" the loop above never runs: 3 is XORed with
    // 0x620000, 0x7300 and 0x75, giving 0x627376 before the multiplication.
    if (length > 0) {
        if (length == 3) {
            hash ^= static_cast<std::uint32_t>(data[2]) << 16;
        }
        if (length >= 2) {
            hash ^= static_cast<std::uint32_t>(data[1]) << 8;
        }
        hash ^= data[0];
        hash *= kMultiplier;
    }
    hash ^= hash >> 13;
    hash *= kMultiplier;
    hash ^= hash >> 15;
    return hash;
}

UeventSender::UeventSender(std::string root, std::chrono::milliseconds patience)
    : root_(std::move(root)), patience_(patience) {}

void UeventSender::send(const std::string& action, const std::string& syspath, const std::string& subsystem,
                        const std::vector<std::pair<std::string, std::string>>& properties) {
    // DEVPATH is relative to the sysfs mount: /sys/devices/x becomes /devices/x.
    const std::string devpath = syspath.compare(0, 4, "/sys") == 0 ? syspath.substr(4) : syspath;
    std::string strings;
    const auto add = [&strings](const std::string& name, const std::string& value) {
        strings += name;
        strings += '=';
        strings += value;
        // The NUL becomes part of the string and counts in its size, so ACTION=remove takes 14
        // bytes and properties_length covers the last terminator too.
        strings += '\0';
    };
    add("ACTION", action);
    add("DEVPATH", devpath);
    add("SUBSYSTEM", subsystem);
    // Counted once per event, not per listener: all listeners get the same number, and the first
    // event carries 1.
    add("SEQNUM", std::to_string(sequence_number_++));
    std::string devtype;
    for (const auto& [name, value] : properties) {
        add(name, value);
        // The type is also needed for the header's hash, so it is picked out on the way. If
        // DEVTYPE occurs twice, the last one is hashed.
        if (name == "DEVTYPE") {
            devtype = value;
        }
    }

    MonitorHeader header{};
    // Eight bytes include the terminating NUL and fill the field exactly.
    std::memcpy(header.prefix, "libudev", 8);
    header.magic = htonl(kMonitorMagic);
    header.header_size = sizeof header;
    header.properties_offset = sizeof header;
    header.properties_length = static_cast<std::uint32_t>(strings.size());
    header.subsystem_hash = htonl(udev_filter_hash(subsystem));
    header.devtype_hash = devtype.empty() ? 0 : htonl(udev_filter_hash(devtype));
    std::vector<std::uint8_t> message(sizeof header + strings.size());
    std::memcpy(message.data(), &header, sizeof header);
    std::memcpy(message.data() + sizeof header, strings.data(), strings.size());

    for_each_listener([this, &message](int socket) { send_to(socket, message); });
}

void UeventSender::wait_for_room() const {
    // One deadline is shared by all listeners, so the polling as a whole is bounded by the
    // patience, unlike send_to, which starts a new one per listener.
    const auto deadline = Clock::now() + patience_;
    for_each_listener([this, deadline](int socket) {
        if (!await_room(socket, deadline)) {
            std::fprintf(stderr, "kuv-sim-usb: a device event listener stays full\n");
        }
    });
}

template <typename Use>
void UeventSender::for_each_listener(Use use) const {
    std::error_code error;
    // With the error code, a folder that cannot be opened yields no entries instead of an
    // exception.
    for (const auto& entry : std::filesystem::directory_iterator(root_, error)) {
        const std::string path = entry.path().string();
        if (!is_listener_name(entry.path().filename().string())) {
            continue;
        }
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        // The path and its NUL must both fit into sun_path; a longer path is skipped.
        if (path.size() >= sizeof address.sun_path) {
            continue;
        }
        std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
        // Non-blocking mode makes a full queue show up as EAGAIN in send_to, where the wait can be
        // limited.
        const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (fd < 0) {
            continue;
        }
        // A socket file whose listener has gone refuses the connection: nobody to tell.
        if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
            // The descriptor is closed right after this call, so the callback must not keep it.
            use(fd);
        }
        close(fd);
    }
}

// On a connected datagram socket, "writable" means the listener's queue has room.
bool UeventSender::await_room(int socket, Clock::time_point deadline) const {
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        // The cast drops fractions, so less than one millisecond left already counts as expired.
        if (left.count() <= 0) {
            return false;
        }
        pollfd writable{socket, POLLOUT, 0};
        // Each poll lasts at most 100 ms; a timeout or an interrupting signal goes round the loop
        // and checks the deadline again.
        const int ready = poll(&writable, 1, static_cast<int>(std::min<std::int64_t>(left.count(), 100)));
        if (ready > 0) {
            return (writable.revents & POLLOUT) != 0;
        }
        if (ready < 0 && errno != EINTR) {
            return false;
        }
    }
}

// Each listener gets the full patience, so with 5 seconds two stuck listeners can hold up one
// event for about 10.
void UeventSender::send_to(int socket, const std::vector<std::uint8_t>& message) const {
    const auto deadline = Clock::now() + patience_;
    for (;;) {
        // The leading :: selects the socket call; a plain send would find the member function. A
        // datagram goes out whole or not at all, so there is no partial count to handle.
        if (::send(socket, message.data(), message.size(), MSG_NOSIGNAL) >= 0) {
            return;
        }
        if (errno == EINTR) {
            continue;
        }
        if (errno != EAGAIN) {
            return;  // the listener has gone meanwhile
        }
        // Room seen by poll is not reserved: another sender may take it first, so the loop sends
        // again and may wait again.
        if (!await_room(socket, deadline)) {
            std::fprintf(stderr, "kuv-sim-usb: a device event listener stayed full; event dropped\n");
            return;
        }
    }
}

}  // namespace kuv::sim::usb
