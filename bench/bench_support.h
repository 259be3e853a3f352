#pragma once

// Pieces the benchmarks share: CPU clocks, a temporary folder, and the host's end of an emulated force-load
// device through the real libusb.

#include <libusb.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <time.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "device/libusb_support_linux.h"
#include "sim/usb/usb_device_description.h"

namespace kuv::bench {

inline double thread_cpu_seconds() {
    timespec now{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

inline double cpu_seconds(const rusage& usage) {
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

inline double process_cpu_seconds() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return cpu_seconds(usage);
}

// A new folder under the system's temporary folder, removed with everything in it at the end.
class TemporaryFolder {
  public:
    explicit TemporaryFolder(const std::string& prefix) {
        std::string pattern = (std::filesystem::temp_directory_path() / (prefix + "-XXXXXX")).string();
        if (::mkdtemp(pattern.data()) == nullptr) {
            throw std::runtime_error("mkdtemp: " + std::string(std::strerror(errno)));
        }
        path_ = pattern;
    }
    ~TemporaryFolder() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    TemporaryFolder(const TemporaryFolder&) = delete;
    TemporaryFolder& operator=(const TemporaryFolder&) = delete;

    const std::filesystem::path& path() const { return path_; }

  private:
    std::filesystem::path path_;
};

// The force-load device's data endpoints (sim/usb's force_load_device()).
constexpr unsigned char kForceLoadOut = 0x01;
constexpr unsigned char kForceLoadIn = 0x82;

// The emulated device at `place`, opened with interface 0 claimed. An emulated device shows up a moment after
// it was plugged: the constructor looks for up to five seconds, then throws.
class UsbDeviceHandle {
  public:
    UsbDeviceHandle(libusb_context* context, const kuv::sim::usb::UsbPortPath& place) {
        for (int attempt = 0; attempt < 500 && !handle_; ++attempt) {
            open_at(context, place);
            if (!handle_) {
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
        }
        if (!handle_ || libusb_claim_interface(handle_.get(), 0) != 0) {
            throw std::runtime_error("cannot open the emulated device at " + place.sysfs_name());
        }
    }
    ~UsbDeviceHandle() { libusb_release_interface(handle_.get(), 0); }
    UsbDeviceHandle(const UsbDeviceHandle&) = delete;
    UsbDeviceHandle& operator=(const UsbDeviceHandle&) = delete;

    libusb_device_handle* get() const { return handle_.get(); }

  private:
    void open_at(libusb_context* context, const kuv::sim::usb::UsbPortPath& place) {
        std::optional<kuv::libusb::DeviceList> devices;
        try {
            devices.emplace(kuv::libusb::DeviceList::of<std::runtime_error>(context));
        } catch (const std::runtime_error&) {
            return;  // nothing found this time: the next attempt enumerates again
        }
        for (libusb_device* device : *devices) {
            std::uint8_t ports[8];
            const int depth = libusb_get_port_numbers(device, ports, sizeof ports);
            if (libusb_get_bus_number(device) == place.bus && depth >= 0 &&
                std::vector<std::uint8_t>(ports, ports + depth) == place.ports) {
                libusb_device_handle* raw = nullptr;
                if (libusb_open(device, &raw) == 0) {
                    handle_.reset(raw);
                }
                return;
            }
        }
    }

    kuv::libusb::HandlePtr handle_;
};

// A libusb context for as long as it lives. Create it after the emulated testbed, and end it before.
class UsbContext {
  public:
    UsbContext() : context_(kuv::libusb::make_context<std::runtime_error>()) {}

    libusb_context* get() const { return context_.get(); }

  private:
    kuv::libusb::ContextPtr context_;
};

}  // namespace kuv::bench
