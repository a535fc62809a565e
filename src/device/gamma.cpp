// CDevice: the 16-bit gamma tables, their controller form and download, the lineart threshold.
#include "device/device.h"

#include <cmath>
#include <cstring>

#include "daxel/errors.h"
#include "hardware/gl122.h"

namespace {

// DownloadGamma accepts the three channels only when they share one direction, and Neither makes
// it refuse the tables.
enum class Direction { Increasing, Decreasing, Neither };

// A constant table counts as increasing.
Direction DirectionOf(const WORD* table)
{
    bool up = false, down = false;
    for (DWORD i = 1; i < CDevice::kGammaEntries; ++i) {
        up = up || table[i] > table[i - 1];
        down = down || table[i] < table[i - 1];
    }
    if (!down)
        return Direction::Increasing;
    // At least one fall was seen by now, so a single rise is enough to make the table unusable.
    return up ? Direction::Neither : Direction::Decreasing;
}

// Entry k of the controller form is the input at which the output reaches k x 256 (counted
// from the far end for a decreasing table). Flag a: the table starts above 0; flag b: the
// output never reaches 0xFF00 and E[255] holds the last level reached.
void ConvertChannel(const WORD* table, bool decreasing, WORD out[CDevice::kControllerGammaEntries], bool* a, bool* b)
{
    const WORD fill = decreasing ? 0xFFFF : 0x0000;
    // h is the high byte of the lowest output. With a lowest output of 0x0350, h is 3, entries 1
    // to 3 take the fill value and the search starts at level 4 x 256 = 1024.
    const DWORD h = (decreasing ? table[CDevice::kGammaEntries - 1] : table[0]) >> 8;
    *a = h != 0;
    out[0] = static_cast<WORD>(h);
    if (decreasing && h == 0)
        out[0] = 0xFFFF;
    for (DWORD k = 1; k <= h; ++k)
        out[k] = fill;
    DWORD k = h + 1;
    DWORD level = k * 256;
    // Each input can satisfy one level at most, so a jump over several levels is spread over the
    // inputs that follow it. If an increasing table steps from 0x0100 to a flat 0x0500 at input
    // 10, entries 2, 3, 4 and 5 become 10, 11, 12 and 13.
    for (DWORD n = 1; n < CDevice::kGammaEntries && k < 256; ++n) {
        const DWORD i = decreasing ? CDevice::kGammaEntries - 1 - n : n;
        if (table[i] >= level) {
            out[k] = static_cast<WORD>(i);
            ++k;
            level = k * 256;
        }
    }
    *b = k < 256;
    if (*b) {
        // Here k is the first level not reached. With a highest output of 0x80FF, k is 0x81, entry
        // 255 holds 0x80 and entries 0x81 to 254 get the opposite of the fill. The loop stops
        // before 255 to keep that level.
        out[255] = static_cast<WORD>(k - 1);
        for (DWORD j = k; j < 255; ++j)
            out[j] = static_cast<WORD>(~fill);
    }
}

}  // namespace

// The pointer leads into the object's own buffer, where the three channels lie one after another.
const WORD* CDevice::GetGammaTable(int channel) const
{
    if (m_pGamma == nullptr || channel < 0 || channel > 2)
        return nullptr;
    return m_pGamma.get() + static_cast<size_t>(channel) * kGammaEntries;
}

// A null table installs the identity curve, and bits is then ignored. Otherwise the caller must
// supply kGammaEntries words.
int CDevice::SetGammaTable(const WORD* table, int channel, int bits)
{
    if (m_pGamma == nullptr)
        return Fail(DERR_OUT_OF_MEMORY);
    if (channel < 0 || channel > 2 || (table != nullptr && bits != 16))
        return Fail(DERR_INVALID_PARAMETER);
    WORD* target = m_pGamma.get() + static_cast<size_t>(channel) * kGammaEntries;
    if (table == nullptr) {
        for (DWORD i = 0; i < kGammaEntries; ++i)
            target[i] = static_cast<WORD>(i);
    } else {
        std::memcpy(target, table, kGammaEntries * sizeof(WORD));
    }
    return 1;
}

int CDevice::SetGamma(double gamma)
{
    // Zero only switches the flag off. The tables keep their contents.
    if (gamma == 0.0) {
        m_bHardwareGamma = 0;
        return 1;
    }
    // A negative or non-finite exponent has no table in 0..65535.
    if (!(gamma > 0.0) || !std::isfinite(gamma) || m_pGamma == nullptr)
        return Fail(m_pGamma == nullptr ? DERR_OUT_OF_MEMORY : DERR_INVALID_PARAMETER);
    WORD* red = m_pGamma.get();
    red[0] = 0;
    // Adding 0.5 before the truncation rounds to nearest. For gamma 2.0 and input 16384 the curve
    // gives 32767.75, which is stored as 32768.
    for (DWORD i = 1; i < kGammaEntries; ++i)
        red[i] = static_cast<WORD>(std::trunc(std::pow(i / 65535.0, 1.0 / gamma) * 65535.0 + 0.5));
    std::memcpy(red + kGammaEntries, red, kGammaEntries * sizeof(WORD));
    std::memcpy(red + 2 * kGammaEntries, red, kGammaEntries * sizeof(WORD));
    m_bHardwareGamma = 1;
    return 1;
}

void CDevice::SaveGamma()
{
    if (m_pGamma != nullptr && m_pSavedGamma != nullptr)
        std::memcpy(m_pSavedGamma.get(), m_pGamma.get(), 3 * kGammaEntries * sizeof(WORD));
}

void CDevice::RestoreGamma()
{
    if (m_pGamma != nullptr && m_pSavedGamma != nullptr)
        std::memcpy(m_pGamma.get(), m_pSavedGamma.get(), 3 * kGammaEntries * sizeof(WORD));
}

// Bisects the red table for an input whose output differs from its neighbour's, and leaves the
// threshold unchanged if none is met. With 0 below 20480 and 65535 from there on, p runs 32768,
// 16384, 24576, 20480 and the threshold becomes 80.
void CDevice::FindLineartThreshold()
{
    const WORD* table = GetGammaTable(0);
    if (table == nullptr)
        return;
    DWORD p = 32768;
    DWORD step = 16384;
    while (p > 0 && p < kGammaEntries) {
        if (table[p] != table[p - 1]) {
            m_lLineartThreshold = static_cast<LONG>(p / 256);
            return;
        }
        if (step == 0)
            return;
        p = table[p] != 0 ? p - step : p + step;
        step /= 2;
    }
}

void CDevice::ApplyGamma8(BYTE* out, const WORD* in, DWORD pixels) const
{
    const WORD* tables[3] = {GetGammaTable(0), GetGammaTable(1), GetGammaTable(2)};
    // Channels 0 to 2 are valid, so a missing buffer is the one way to get null, and testing the
    // first pointer covers all three.
    if (tables[0] == nullptr)
        return;
    for (DWORD p = 0; p < pixels; ++p)
        for (int c = 0; c < 3; ++c)
            *out++ = static_cast<BYTE>(tables[c][*in++] >> 8);
}

int CDevice::DownloadGamma()
{
    if (m_pGamma == nullptr || m_pAsic == nullptr)
        return Fail(DERR_OUT_OF_MEMORY);
    CGL122& chip = *m_pAsic;
    Direction directions[3];
    for (int c = 0; c < 3; ++c)
        directions[c] = DirectionOf(GetGammaTable(c));
    if (directions[0] == Direction::Neither || directions[1] != directions[0] || directions[2] != directions[0]) {
        chip.SetCached(0x05, static_cast<BYTE>(chip.GetCached(0x05) & ~0x08));
        return Fail(DERR_INVALID_PARAMETER);
    }
    const bool decreasing = directions[0] == Direction::Decreasing;
    chip.SetCached(0x05, static_cast<BYTE>(chip.GetCached(0x05) | 0x08));

    // Flags a and b of red, green and blue in register 0x08.
    static constexpr BYTE kFlagA[3] = {0x04, 0x02, 0x01};
    static constexpr BYTE kFlagB[3] = {0x20, 0x10, 0x08};
    // Bit 0x80 belongs to other settings and is kept, while the seven lower bits are rebuilt from
    // zero.
    BYTE flags = static_cast<BYTE>(chip.GetCached(0x08) & ~0x7F);
    if (decreasing)
        flags |= 0x40;
    WORD form[3 * kControllerGammaEntries];
    for (int c = 0; c < 3; ++c) {
        bool a = false, b = false;
        ConvertChannel(GetGammaTable(c), decreasing, form + c * kControllerGammaEntries, &a, &b);
        flags |= (a ? kFlagA[c] : 0) | (b ? kFlagB[c] : 0);
    }
    chip.SetCached(0x08, flags);

    BYTE bytes[sizeof(form)];
    for (DWORD i = 0; i < 3 * kControllerGammaEntries; ++i) {
        // The low byte goes first whatever the byte order of the host.
        bytes[2 * i] = static_cast<BYTE>(form[i] & 0xFF);
        bytes[2 * i + 1] = static_cast<BYTE>(form[i] >> 8);
    }
    if (chip.WriteRegisterValue(0x5B, 2, 0) == 0 || chip.WriteMemoryData(bytes, sizeof(bytes)) == 0)
        return Fail(DERR_SCANNER_COMMUNICATION_FAILED);
    return 1;
}
