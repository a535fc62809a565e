// Power-law gamma tables for SetGammaTable.
#include "gamma.h"

#include <cmath>

namespace daxelscan {

// Fills one channel's table from a power curve, low byte first: at gamma 2, input 16384 gives
// 32767.75, which is rounded to 32768 (0x8000) and stored as 00 80.
std::vector<uint8_t> BuildGammaTable(double gamma)
{
    std::vector<uint8_t> table(kGammaTableBytes);
    for (uint32_t i = 0; i < 65536; ++i) {
        const double value = std::round(65535.0 * std::pow(i / 65535.0, 1.0 / gamma));
        const auto entry = static_cast<uint16_t>(value < 0 ? 0 : value > 65535 ? 65535 : value);
        table[2 * i] = static_cast<uint8_t>(entry & 0xFF);
        table[2 * i + 1] = static_cast<uint8_t>(entry >> 8);
    }
    return table;
}

}  // namespace daxelscan
