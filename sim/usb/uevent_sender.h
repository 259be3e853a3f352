#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace kuv::sim::usb {

// Sends device events ("remove", ...) to every process that listens for them in a umockdev testbed: under
// the preload, a udev monitor is a datagram socket named event<N> in the testbed's root folder, and an event
// is a message in libudev's monitor format.
//
// A listener whose queue is full (the system allows only a few queued datagrams) is waited for, up to
// `patience`, instead of failing: a burst of events (several devices with their hubs) must not be lost
// because the host's hotplug thread was not scheduled for a moment. A listener that has gone is skipped.
class UeventSender {
  public:
    explicit UeventSender(std::string root, std::chrono::milliseconds patience = std::chrono::seconds(5));

    // `syspath` is the device's path as umockdev names it (/sys/devices/...); `properties` are the device's
    // udev properties (DEVNAME with its /dev/ prefix, DEVTYPE, ...), sent after ACTION, DEVPATH, SUBSYSTEM
    // and SEQNUM.
    void send(const std::string& action, const std::string& syspath, const std::string& subsystem,
              const std::vector<std::pair<std::string, std::string>>& properties);

    // Waits, up to `patience`, until every listener has room for one more event: umockdev sends the "add"
    // event of a new device itself, and ends the whole process when a listener is full.
    void wait_for_room() const;

  private:
    // Calls `use` with a socket connected to each listener.
    template <typename Use>
    void for_each_listener(Use use) const;
    void send_to(int socket, const std::vector<std::uint8_t>& message) const;
    bool await_room(int socket, std::chrono::steady_clock::time_point deadline) const;

    const std::string root_;
    const std::chrono::milliseconds patience_;
    std::uint64_t sequence_number_ = 1;
};

// The 32-bit MurmurHash2 (seed 0) of a text, as libudev puts subsystem and device type hashes into its
// monitor messages for the listeners' socket filters.
std::uint32_t udev_filter_hash(const std::string& text);

}  // namespace kuv::sim::usb
