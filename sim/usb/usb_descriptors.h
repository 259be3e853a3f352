#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "sim/sim_link.h"
#include "sim/usb/usb_device_description.h"

namespace kuv::sim::usb {

// String descriptor indexes used by every emulated device (0 where the string is empty).
inline constexpr std::uint8_t kManufacturerIndex = 1;
inline constexpr std::uint8_t kProductIndex = 2;
inline constexpr std::uint8_t kSerialIndex = 3;
inline constexpr std::uint16_t kLangIdEnglishUs = 0x0409;
inline constexpr std::uint8_t kConfigurationValue = 1;

std::uint16_t bulk_max_packet_size(UsbSpeed speed);
std::uint16_t interrupt_max_packet_size(UsbSpeed speed);

// The kernel's text for the device's speed in sysfs ("12", "480", "5000") and its enum usb_device_speed
// value.
const char* sysfs_speed(UsbSpeed speed);
int kernel_speed_code(UsbSpeed speed);

// The descriptors of one emulated device, laid out as the device sends them (little-endian).
class DescriptorSet {
  public:
    // Throws kuv::Error for a description that no device could have: an endpoint address 0 or above 15, two
    // endpoints with the same address, more than 30 endpoints, or a string that does not fit a descriptor or
    // is not UTF-8.
    explicit DescriptorSet(const UsbDeviceDescription& description);

    const Bytes& device() const { return device_; }
    const Bytes& configuration() const { return configuration_; }
    // Device descriptor followed by the configuration descriptor: the sysfs "descriptors" attribute and what
    // reading a usbfs node returns.
    Bytes sysfs_descriptors() const;

    // The answer to GET_DESCRIPTOR(type, index) with the given language id, or nullopt when the device
    // stalls the request. Not truncated to the request's wLength.
    std::optional<Bytes> get_descriptor(std::uint8_t type, std::uint8_t index, std::uint16_t lang_id) const;

  private:
    Bytes device_;
    Bytes configuration_;
    std::vector<Bytes> strings_;  // [0] is the language id list; [i] is the descriptor of string index i
};

// UTF-8 text as the UTF-16LE code units of a string descriptor. Throws kuv::Error for invalid UTF-8.
std::vector<std::uint16_t> utf16_from_utf8(const std::string& text);

}  // namespace kuv::sim::usb
