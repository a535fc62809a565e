// CDevice: the serial parameter memory (16-bit words behind registers 0x8B-0x8F) and the scan count.
#include "device/device.h"

#include "daxel/errors.h"
#include "hardware/gl122.h"
#include "hardware/usb.h"
#include "platform/clock.h"

namespace {

constexpr DWORD kIdlePollMs = 100;
constexpr int kRegAccess = 0x0A;   // bit 3 routes 0x8B-0x8F to the memory
constexpr int kRegCommand = 0x8B;
constexpr int kRegWriteHigh = 0x8C;
constexpr int kRegWriteLow = 0x8D;
constexpr int kRegReadHigh = 0x8E;
constexpr int kRegReadLow = 0x8F;
constexpr int kRegBusy = 0x4F;     // bit 4 while the memory works
constexpr BYTE kCommandRead = 0x80;
constexpr BYTE kCommandWriteEnable = 0x30;
constexpr BYTE kCommandWrite = 0x40;
constexpr BYTE kCommandWriteDisable = 0x00;
constexpr DWORD kFrameIndex = 0x15;

// Inside the memory, and a buffer whenever there are bytes to move.
bool IsNvramRange(DWORD start, DWORD count, const void* buffer)
{
    return start <= CDevice::kNvramSize && count <= CDevice::kNvramSize - start && (buffer != nullptr || count == 0);
}

}  // namespace

int CDevice::NvramFrame(BYTE open)
{
    return m_pUsb->WriteRegisters(CAsic::kRequestControl, 1, &open, kFrameIndex);
}

int CDevice::NvramIdleWait()
{
    platform::IClock* clock = GetClock();
    const DWORD start = clock->GetTickCount();
    for (;;) {
        clock->Sleep(kIdlePollMs);
        BYTE busy = 0;
        if (m_pAsic->ReadRegister(kRegBusy, &busy) == 0)
            return 0;
        if ((busy & 0x10) == 0)
            return 1;
        if (clock->GetTickCount() - start >= kNvramIdleLimitMs)
            return 0;
    }
}

int CDevice::NvramReadWord(DWORD address, BYTE* low, BYTE* high)
{
    if (NvramFrame(1) == 0)
        return 0;
    int result = ModifyRegister(kRegAccess, 0x08, 0x08, 1) != 0 &&
                 m_pAsic->WriteRegister(kRegCommand, static_cast<BYTE>(kCommandRead | address)) != 0 &&
                 NvramIdleWait() != 0 && m_pAsic->ReadRegister(kRegReadLow, low) != 0 &&
                 m_pAsic->ReadRegister(kRegReadHigh, high) != 0;
    if (NvramFrame(0) == 0)
        result = 0;
    return result;
}

int CDevice::NvramWriteWord(DWORD address, BYTE low, BYTE high)
{
    if (NvramFrame(1) == 0)
        return 0;
    int result = ModifyRegister(kRegAccess, 0x08, 0x08, 1) != 0 &&
                 m_pAsic->WriteRegister(kRegCommand, kCommandWriteEnable) != 0 && NvramIdleWait() != 0 &&
                 m_pAsic->WriteRegister(kRegWriteLow, low) != 0 && m_pAsic->WriteRegister(kRegWriteHigh, high) != 0 &&
                 m_pAsic->WriteRegister(kRegCommand, static_cast<BYTE>(kCommandWrite | address)) != 0 &&
                 NvramIdleWait() != 0 && m_pAsic->WriteRegister(kRegCommand, kCommandWriteDisable) != 0 &&
                 NvramIdleWait() != 0;
    if (NvramFrame(0) == 0)
        result = 0;
    return result;
}

namespace {

// Splits a byte range into its words: word address, whether the range covers its low (even)
// and high (odd) byte, and the range offset of the word's first covered byte. Stops at the
// first word `visit` fails.
template <typename Visit>
int ForEachWord(DWORD start, DWORD count, Visit visit)
{
    for (DWORD at = start, end = start + count; at < end;) {
        const bool low = (at & 1) == 0;
        const bool high = !low || at + 1 < end;
        if (visit(at / 2, low, high, at - start) == 0)
            return 0;
        at += low && high ? 2 : 1;
    }
    return 1;
}

}  // namespace

int CDevice::ReadNvram(DWORD start, DWORD count, BYTE* buffer)
{
    if (!IsNvramRange(start, count, buffer))
        return Fail(DERR_INVALID_PARAMETER);
    const int result = ForEachWord(start, count, [&](DWORD word, bool low, bool high, DWORD offset) {
        BYTE bytes[2] = {};
        if (NvramReadWord(word, &bytes[0], &bytes[1]) == 0)
            return 0;
        if (low)
            buffer[offset++] = bytes[0];
        if (high)
            buffer[offset] = bytes[1];
        return 1;
    });
    return result != 0 ? 1 : Fail(DERR_SCANNER_COMMUNICATION_FAILED);
}

// A failed word ends the write and is reported: the caller must not believe the memory holds
// what it asked for.
int CDevice::WriteNvram(DWORD start, DWORD count, const BYTE* buffer)
{
    if (!IsNvramRange(start, count, buffer))
        return Fail(DERR_INVALID_PARAMETER);
    const int result = ForEachWord(start, count, [&](DWORD word, bool low, bool high, DWORD offset) {
        BYTE bytes[2] = {};
        // A word only partly covered keeps its other byte.
        if (!(low && high) && NvramReadWord(word, &bytes[0], &bytes[1]) == 0)
            return 0;
        if (low)
            bytes[0] = buffer[offset++];
        if (high)
            bytes[1] = buffer[offset];
        return NvramWriteWord(word, bytes[0], bytes[1]);
    });
    return result != 0 ? 1 : Fail(DERR_SCANNER_COMMUNICATION_FAILED);
}

int CDevice::AddToScanCount(DWORD n)
{
    BYTE bytes[4] = {};
    if (ReadNvram(0, 4, bytes) == 0)
        return 0;
    DWORD count = bytes[0] | (bytes[1] << 8) | (bytes[2] << 16) | (static_cast<DWORD>(bytes[3]) << 24);
    count += n;
    for (int i = 0; i < 4; ++i)
        bytes[i] = static_cast<BYTE>(count >> (8 * i));
    return WriteNvram(0, 4, bytes);
}
