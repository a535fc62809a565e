// CGL122: the readiness wait and the small records kept in the controller's memory.
#include "hardware/gl122.h"

#include <vector>

#include "hardware/usb.h"
#include "platform/clock.h"

namespace {

constexpr DWORD kIndexReady1 = 0x1D;
constexpr DWORD kIndexReady2 = 0x23;
constexpr int kRegisterStatus = 0x41;
constexpr int kRegisterAddress = 0x5B;  // 0x5B-0x5C, big-endian
constexpr DWORD kPollMs = 100;
constexpr BYTE kSignature[2] = {0x55, 0xAA};

}  // namespace

CGL122::~CGL122() = default;

int CGL122::Open(CUsb* usb)
{
    return Attach(usb, kRegisterCount);
}

// Areas step by 2048 bytes from one of two bases: area 1 is 2048 + 0x3BFC = 0x43FC, area 5 is
// 10240 + 0x38FF = 0x60FF. No valid area computes to 0, so callers can test for 0 as a refusal.
DWORD CGL122::AreaAddress(int area)
{
    if (area < 1 || area > 5)
        return 0;
    DWORD base = (area == 3 || area == 5) ? 0x38FF : 0x3BFC;
    return static_cast<DWORD>(area) * 2048 + base;
}

// One deadline, counted from entry, covers both flags and the status register. Each wait reads
// before it looks at the time, so even a timeout of 0 gets one reading.
int CGL122::WaitReady(int mode, DWORD timeoutMs)
{
    CUsb* usb = GetUsb();
    if (!usb)
        return 0;
    platform::IClock* clock = usb->GetClock();
    const DWORD start = clock->GetTickCount();
    auto expired = [&] { return clock->GetTickCount() - start > timeoutMs; };

    // The first flag's bit 0 clears, then the second flag's bit 0 sets; each then settles.
    auto waitFlag = [&](DWORD index, bool wantSet) {
        for (;;) {
            BYTE flag = 0;
            // CUsb closes its device when a read fails, and the clock may have come from that
            // device, so the wait ends here without using the clock again.
            if (!usb->ReadRegisters(kRequestRead, 1, &flag, index))
                return false;
            if (((flag & 0x01) != 0) == wantSet)
                break;
            if (expired())
                return false;
            clock->Sleep(kPollMs);
        }
        clock->Sleep(kPollMs);
        return true;
    };
    if (!waitFlag(kIndexReady1, false) || !waitFlag(kIndexReady2, true))
        return 0;

    for (;;) {
        BYTE status = 0;
        if (!ReadRegister(kRegisterStatus, &status))
            return 0;
        // A status of 0x08 is ready in every mode, 0x00 only when the mode is not 1, and 0x09 in
        // none, because bit 0 is still set.
        bool ready = mode == 1 ? (status & 0x08) && !(status & 0x01) : !(status & 0x01);
        if (ready)
            return 1;
        if (expired())
            return 0;
        clock->Sleep(kPollMs);
    }
}

int CGL122::ReadArea(int area, DWORD length, BYTE* bytes)
{
    DWORD address = AreaAddress(area);
    if (!address)
        return 0;
    // The chip sends two bytes ahead of the area's own.
    std::vector<BYTE> buffer(static_cast<size_t>(length) + 2);
    // Joining the results with &= runs all three steps, so the address register goes back to 0
    // even after a failed read, and the failure still shows in the result.
    int result = WriteRegisterValue(kRegisterAddress, 2, address);
    result &= ReadMemoryData(buffer.data(), length + 2);
    result &= WriteRegisterValue(kRegisterAddress, 2, 0);
    if (bytes)
        std::copy(buffer.begin() + 2, buffer.end(), bytes);
    return result;
}

int CGL122::WriteArea(int area, DWORD length, const BYTE* data)
{
    DWORD address = AreaAddress(area);
    if (!address)
        return 0;
    // Each step runs only when the one before it succeeded.
    return WriteRegisterValue(kRegisterAddress, 2, address) && WriteMemoryData(data, length) &&
           WriteRegisterValue(kRegisterAddress, 2, 0);
}

int CGL122::IsAreaBlank()
{
    BYTE signature[2] = {};
    ReadArea(5, 2, signature);
    return !(signature[0] == kSignature[0] && signature[1] == kSignature[1]);
}

int CGL122::InitAreas()
{
    const BYTE zeros[8] = {};
    return SetBusMode(0) && WriteArea(5, 2, kSignature) && WriteArea(4, 8, zeros) && WriteArea(3, 2, zeros) &&
           WriteArea(2, 8, zeros) && WriteArea(1, 8, zeros);
}
