// The gamma tables daxel-scan loads with SetGammaTable: 65536 16-bit entries per channel.
#pragma once

#include <cstdint>
#include <vector>

namespace daxelscan {

// Bytes of one channel's table as SetGammaTable takes it.
inline constexpr uint32_t kGammaTableBytes = 0x20000;

// out = 65535 * (in / 65535)^(1 / gamma), rounded, little-endian 16-bit entries.
std::vector<uint8_t> BuildGammaTable(double gamma);

}  // namespace daxelscan
