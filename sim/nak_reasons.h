#pragma once

#include <cstdint>

namespace kuv::sim {

// The reason bytes the simulated boot ROM puts into a NAK (the host's texts for them: nak_info).
constexpr std::uint8_t kErrorHead = 2;
constexpr std::uint8_t kErrorType = 3;
constexpr std::uint8_t kErrorSize = 4;
constexpr std::uint8_t kErrorDataLen = 5;
constexpr std::uint8_t kErrorCrc = 6;
constexpr std::uint8_t kErrorTail = 7;
constexpr std::uint8_t kErrorConnect = 8;
constexpr std::uint8_t kErrorInfo = 9;
constexpr std::uint8_t kErrorData = 10;
constexpr std::uint8_t kErrorVerify = 12;
constexpr std::uint8_t kErrorMisc = 13;

}  // namespace kuv::sim
