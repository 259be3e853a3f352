#pragma once

// A scripted USB bus: every open takes the next look from the script (the last one stays); an empty look
// stands for a failed enumeration. A device's strings carry the serial number set for its location, if any.

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "device/usb_bus.h"

namespace kuv::test {

class ScriptedBus {
  public:
    using Look = std::optional<std::vector<UsbDevice>>;

    explicit ScriptedBus(std::vector<Look> looks) : looks_(std::move(looks)) {}

    UsbBusOpener opener() {
        return [this]() -> std::unique_ptr<UsbBus> {
            const std::lock_guard<std::mutex> lock(mutex_);
            ++opened_;
            const Look look = looks_[std::min(next_, looks_.size() - 1)];
            ++next_;
            if (!look) {
                throw UsbBusError("enumeration failed");
            }
            return std::make_unique<Bus>(*look, serials_);
        };
    }
    std::size_t opened() const {
        const std::lock_guard<std::mutex> lock(mutex_);
        return opened_;
    }
    void set_serial(const UsbLocation& location, const std::string& serial) {
        const std::lock_guard<std::mutex> lock(mutex_);
        serials_[location.kernel_name()] = serial;
    }

  private:
    class Bus : public UsbBus {
      public:
        Bus(std::vector<UsbDevice> devices, std::map<std::string, std::string> serials)
            : devices_(std::move(devices)), serials_(std::move(serials)) {}
        std::vector<UsbDevice> devices() override { return devices_; }
        UsbStrings strings(const UsbDevice& device) override {
            const auto found = serials_.find(device.location.kernel_name());
            return {"", "", found == serials_.end() ? std::string() : found->second};
        }

      private:
        std::vector<UsbDevice> devices_;
        std::map<std::string, std::string> serials_;
    };

    mutable std::mutex mutex_;
    std::vector<Look> looks_;
    std::map<std::string, std::string> serials_;
    std::size_t next_ = 0;
    std::size_t opened_ = 0;
};

}  // namespace kuv::test
