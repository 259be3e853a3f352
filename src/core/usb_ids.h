#pragma once

#include <cstdint>

namespace kuv {

// USB identities of the two faces of a device. The force-load vendor id is named here and nowhere else: every
// listing, query, match and udev rule takes it from this constant.
inline constexpr std::uint16_t kForceLoadVendorId = 0x12D1;
inline constexpr std::uint16_t kForceLoadProductId = 0xFF88;

// The bootloader's fastboot device on the same physical port.
inline constexpr std::uint16_t kFastbootVendorId = 0x18D1;
inline constexpr std::uint16_t kFastbootProductId = 0xD00D;

}  // namespace kuv
