/*
 * Turns the description of an emulated USB device into the descriptor bytes a host reads from it.
 * Construction validates the endpoints, then builds the device, configuration and string
 * descriptors once; an invalid description throws, so no half-built set remains. Later requests
 * just return copies of the stored bytes. The speed helpers supply packet sizes for the endpoint
 * descriptors and the kernel's notation for each speed.
 */
#include "sim/usb/usb_descriptors.h"

#include <algorithm>
#include <set>

#include "core/errors.h"

namespace kuv::sim::usb {
namespace {

constexpr std::uint8_t kDeviceDescriptorType = 1;
constexpr std::uint8_t kConfigurationDescriptorType = 2;
constexpr std::uint8_t kStringDescriptorType = 3;
constexpr std::uint8_t kInterfaceDescriptorType = 4;
constexpr std::uint8_t kEndpointDescriptorType = 5;
constexpr std::uint8_t kSuperSpeedCompanionType = 0x30;
constexpr std::size_t kMaxStringUnits = 126;  // bLength is one byte: 2 + 2 * 126 = 254
// Fifteen endpoint numbers, each usable as IN and as OUT.
constexpr std::size_t kMaxEndpoints = 30;

// Appends the low byte first: 0x0409 becomes 09 04.
void put16(Bytes& out, std::uint16_t value) {
    out.push_back(static_cast<std::uint8_t>(value & 0xFF));
    out.push_back(static_cast<std::uint8_t>(value >> 8));
}

// Overwrites two bytes that must already exist, for a value known only after they were written.
void set16(Bytes& out, std::size_t at, std::uint16_t value) {
    out[at] = static_cast<std::uint8_t>(value & 0xFF);
    out[at + 1] = static_cast<std::uint8_t>(value >> 8);
}

void check_endpoints(const std::vector<UsbEndpoint>& endpoints) {
    if (endpoints.size() > kMaxEndpoints) {
        throw Error("an emulated USB interface has at most 30 endpoints, not " +
                    std::to_string(endpoints.size()));
    }
    std::set<std::uint8_t> seen;
    for (const UsbEndpoint& endpoint : endpoints) {
        // Bit 7 is the direction and is masked off for the range check. The set keeps the whole
        // address, so 0x01 and 0x81 can coexist, while 0x10 is rejected as number 16.
        const unsigned number = endpoint.address & 0x7Fu;
        if (number == 0 || number > 15) {
            throw Error("USB endpoint address " + std::to_string(endpoint.address) +
                        " is not an endpoint number from 1 to 15");
        }
        if (!seen.insert(endpoint.address).second) {
            throw Error("USB endpoint address " + std::to_string(endpoint.address) + " appears twice");
        }
    }
}

Bytes build_device(const UsbDeviceDescription& description) {
    const bool super = description.speed == UsbSpeed::Super;
    // The first byte is the descriptor's length; the fields appended below must add up to these 18
    // bytes.
    Bytes out{18, kDeviceDescriptorType};
    put16(out, super ? 0x0300 : 0x0200);
    out.push_back(description.device_class);
    out.push_back(0);  // bDeviceSubClass
    out.push_back(description.device_protocol);
    out.push_back(super ? 9 : 64);  // bMaxPacketSize0; a SuperSpeed device gives the exponent (2^9 = 512)
    put16(out, description.vendor_id);
    put16(out, description.product_id);
    put16(out, description.device_release);
    // Index 0 tells the host that there is no such string.
    out.push_back(description.manufacturer.empty() ? 0 : kManufacturerIndex);
    out.push_back(description.product.empty() ? 0 : kProductIndex);
    out.push_back(description.serial.empty() ? 0 : kSerialIndex);
    out.push_back(1);  // bNumConfigurations
    return out;
}

Bytes build_configuration(const UsbDeviceDescription& description) {
    // Bytes 2 and 3 hold the total length and stay 0 until everything has been appended.
    Bytes out{9, kConfigurationDescriptorType, 0, 0, 1, kConfigurationValue, 0, 0x80, 250};
    // Fits one byte because check_endpoints has already limited the count to 30, so that check
    // must run first.
    const std::uint8_t endpoint_count = static_cast<std::uint8_t>(description.endpoints.size());
    Bytes interface {
        9, kInterfaceDescriptorType,
            0,  // bInterfaceNumber
            0,  // bAlternateSetting
            endpoint_count, description.interface_class, description.interface_subclass,
            description.interface_protocol, 0
    };
    out.insert(out.end(), interface.begin(), interface.end());
    for (const UsbEndpoint& endpoint : description.endpoints) {
        const bool bulk = endpoint.type == EndpointType::Bulk;
        const std::uint16_t max_packet =
            bulk ? bulk_max_packet_size(description.speed) : interrupt_max_packet_size(description.speed);
        out.push_back(7);
        out.push_back(kEndpointDescriptorType);
        out.push_back(endpoint.address);
        // The enum value is written out as the transfer type, so the enumerators must keep the USB
        // codes.
        out.push_back(static_cast<std::uint8_t>(endpoint.type));
        put16(out, max_packet);
        // bInterval: never for bulk; an interrupt endpoint polled every 8 ms (2^(4-1) microframes at high
        // and SuperSpeed, 8 frames at full speed).
        out.push_back(bulk ? 0 : (description.speed == UsbSpeed::Full ? 8 : 4));
        // The companion must directly follow the endpoint it belongs to, so it is added inside the
        // loop. It makes each SuperSpeed endpoint take 13 bytes instead of 7.
        if (description.speed == UsbSpeed::Super) {
            out.insert(out.end(), {6, kSuperSpeedCompanionType, 0, 0});
            put16(out, bulk ? 0 : max_packet);  // wBytesPerInterval
        }
    }
    // The total covers the nested descriptors as well: two bulk endpoints at high speed give 9 + 9
    // + 2 * 7 = 32, at SuperSpeed 9 + 9 + 2 * 13 = 44.
    set16(out, 2, static_cast<std::uint16_t>(out.size()));
    return out;
}

// The length byte counts itself and the type, and no terminator is added: "AB" becomes 06 03 41 00
// 42 00.
Bytes build_string(const std::string& text) {
    const std::vector<std::uint16_t> units = utf16_from_utf8(text);
    if (units.size() > kMaxStringUnits) {
        throw Error("USB string \"" + text +
                    "\" is longer than a string descriptor can hold (126 UTF-16 units)");
    }
    Bytes out{static_cast<std::uint8_t>(2 + 2 * units.size()), kStringDescriptorType};
    for (std::uint16_t unit : units) {
        put16(out, unit);
    }
    return out;
}

}  // namespace

std::uint16_t bulk_max_packet_size(UsbSpeed speed) {
    switch (speed) {
        case UsbSpeed::Full:
            return 64;
        case UsbSpeed::High:
            return 512;
        case UsbSpeed::Super:
            return 1024;
    }
    // Reached only by a value outside the enumerators, which is treated as high speed, as in the
    // two functions below.
    return 512;
}

// 64 bytes is the most that full speed allows for an interrupt endpoint, and the faster speeds
// accept it too.
std::uint16_t interrupt_max_packet_size(UsbSpeed /*speed*/) {
    return 64;
}

// The numbers are megabits per second.
const char* sysfs_speed(UsbSpeed speed) {
    switch (speed) {
        case UsbSpeed::Full:
            return "12";
        case UsbSpeed::High:
            return "480";
        case UsbSpeed::Super:
            return "5000";
    }
    return "480";
}

int kernel_speed_code(UsbSpeed speed) {
    // enum usb_device_speed: LOW 1, FULL 2, HIGH 3, WIRELESS 4, SUPER 5.
    switch (speed) {
        case UsbSpeed::Full:
            return 2;
        case UsbSpeed::High:
            return 3;
        case UsbSpeed::Super:
            return 5;
    }
    return 3;
}

// Decodes one code point per round: the lead byte gives the length and top bits, and each
// following byte adds six more. C3 A9 gives 3, then (3 << 6) | 0x29 = 0xE9. Empty text gives no
// units.
std::vector<std::uint16_t> utf16_from_utf8(const std::string& text) {
    std::vector<std::uint16_t> units;
    const auto invalid = [&text]() { return Error("USB string \"" + text + "\" is not valid UTF-8"); };
    for (std::size_t i = 0; i < text.size();) {
        const auto lead = static_cast<unsigned char>(text[i]);
        std::size_t length = 0;
        std::uint32_t code = 0;
        if (lead < 0x80) {
            length = 1;
            code = lead;
        } else if ((lead & 0xE0) == 0xC0) {
            length = 2;
            code = lead & 0x1Fu;
        } else if ((lead & 0xF0) == 0xE0) {
            length = 3;
            code = lead & 0x0Fu;
        } else if ((lead & 0xF8) == 0xF0) {
            length = 4;
            code = lead & 0x07u;
        } else {
            throw invalid();
        }
        // Must come before the loop below, which reads the following bytes without a bounds check
        // of its own.
        if (i + length > text.size()) {
            throw invalid();
        }
        for (std::size_t k = 1; k < length; ++k) {
            const auto next = static_cast<unsigned char>(text[i + k]);
            if ((next & 0xC0) != 0x80) {
                throw invalid();
            }
            code = (code << 6) | (next & 0x3Fu);
        }
        // Indexed by sequence length; a smaller code was written with more bytes than it needs. C0
        // 80 decodes to 0, below 0x80, and is refused.
        static constexpr std::uint32_t kSmallestOfLength[] = {0, 0, 0x80, 0x800, 0x10000};
        // Surrogate values are refused because they stand for characters only as UTF-16 pairs.
        if (code < kSmallestOfLength[length] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) {
            throw invalid();
        }
        // Codes that do not fit 16 bits become a surrogate pair: 0x1F600 minus 0x10000 is 0xF600,
        // whose upper bits 0x3D give 0xD83D and lower bits 0x200 give 0xDE00.
        if (code >= 0x10000) {
            code -= 0x10000;
            units.push_back(static_cast<std::uint16_t>(0xD800 + (code >> 10)));
            units.push_back(static_cast<std::uint16_t>(0xDC00 + (code & 0x3FF)));
        } else {
            units.push_back(static_cast<std::uint16_t>(code));
        }
        i += length;
    }
    return units;
}

DescriptorSet::DescriptorSet(const UsbDeviceDescription& description) {
    check_endpoints(description.endpoints);
    device_ = build_device(description);
    configuration_ = build_configuration(description);
    // String index 0 is laid out like a string descriptor, but carries language ids: 04 03 09 04.
    strings_.push_back(Bytes{4, kStringDescriptorType, kLangIdEnglishUs & 0xFF, kLangIdEnglishUs >> 8});
    // The order must match kManufacturerIndex, kProductIndex and kSerialIndex, since the position
    // in strings_ is the index the host asks for.
    for (const std::string* text : {&description.manufacturer, &description.product, &description.serial}) {
        // An empty text still takes a slot, so a device with only a serial number keeps it at
        // index 3.
        strings_.push_back(text->empty() ? Bytes{} : build_string(*text));
    }
}

Bytes DescriptorSet::sysfs_descriptors() const {
    Bytes out = device_;
    out.insert(out.end(), configuration_.begin(), configuration_.end());
    return out;
}

// The index is ignored for the device descriptor, as there is just one.
std::optional<Bytes> DescriptorSet::get_descriptor(std::uint8_t type, std::uint8_t index,
                                                   std::uint16_t /*lang_id*/) const {
    switch (type) {
        case kDeviceDescriptorType:
            return device_;
        case kConfigurationDescriptorType:
            // The device descriptor announces a single configuration, so other indexes are
            // stalled.
            if (index == 0) {
                return configuration_;
            }
            return std::nullopt;
        case kStringDescriptorType:
            // The device has one language; like most devices it answers whatever language id is asked for.
            if (index < strings_.size() && !strings_[index].empty()) {
                return strings_[index];
            }
            // Both an index past the end and the empty slot of a missing string end here.
            return std::nullopt;
        // Interface and endpoint descriptors are part of the configuration bytes and get no answer
        // of their own.
        default:
            return std::nullopt;
    }
}

}  // namespace kuv::sim::usb
