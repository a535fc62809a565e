// Test rig: the driver's own transport, controller and front end on a simulated scanner.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "hardware/gl122.h"
#include "hardware/usb.h"
#include "hardware/wm8196.h"
#include "sim/sim.h"

namespace simtest {

// Line (fractional) where a profile falls through the middle of its range, searching downwards;
// -1 when it does not.
inline double FallingEdge(const std::vector<double>& profile)
{
    const double high = *std::max_element(profile.begin(), profile.end());
    const double low = *std::min_element(profile.begin(), profile.end());
    const double mid = (high + low) / 2;
    for (size_t i = 1; i < profile.size(); ++i)
        if (profile[i - 1] >= mid && profile[i] < mid)
            return (i - 1) + (profile[i - 1] - mid) / (profile[i - 1] - profile[i]);
    return -1;
}

// A path no earlier test of this process has powered up (the powered state is per path).
inline std::string FreshPath(const std::string& model = "flatbed", const std::string& options = "")
{
    static int counter = 0;
    std::string path = "sim:" + model + "?seed=" + std::to_string(++counter);
    if (!options.empty())
        path += "&" + options;
    return path;
}

// What a stationary or moving read programs (register values as the timing sections would).
struct ScanSetup {
    int mode = 1;            // 0xAA readout mode (1: 600 dpi trad)
    int hwdpiShift = 0;      // 0x05 bits 6-7
    uint32_t start = 16;     // readout clocks, dummy pixels included
    uint32_t pixels = 600;   // output pixels of a chip line
    uint32_t hres = 600;
    uint32_t lperiod = 5632;
    int tgtime = 0;
    int filter = 0;          // 0x04 bits 2-3
    bool sixteen = true;
    bool half = false;
    bool shading = false;
    uint32_t lines = 8;      // chip lines
    bool moving = false;     // flatbed carriage driven with table 1
    int stepShift = 1;       // 0x67 bits 6-7
    uint32_t feed = 1;
    uint16_t period = 1000;  // constant table 1 period
    int accel = 2;           // 0x21
    bool lamps = true;
    bool gamma = false;      // 0x05 bit 3
};

class CSimRig {
public:
    bool Open(const std::string& path)
    {
        SimRegisterBackend();
        return usb.Open(path.c_str()) && chip.Open(&usb) && afe.Open(&chip);
    }
    platform::IClock* Clock() { return usb.GetClock(); }

    bool Afe(int reg, WORD value)
    {
        afe.SetCached(reg, value);
        return afe.Flush() == 1;
    }
    // Unity gain (code 75) and zero offset (code 128) on all three channels.
    bool AfeNeutral()
    {
        for (int c = 0; c < 3; ++c)
            if (!Afe(0x20 + c, 128) || !Afe(0x28 + c, 75))
                return false;
        return true;
    }

    bool WriteTable(int table, const std::vector<uint16_t>& periods)
    {
        std::vector<BYTE> bytes;
        for (uint16_t p : periods) {
            bytes.push_back(static_cast<BYTE>(p & 0xFF));
            bytes.push_back(static_cast<BYTE>(p >> 8));
        }
        return chip.WriteRegisterValue(0x5B, 2, (table + 7) * 2048) && chip.WriteMemoryData(bytes.data(), static_cast<DWORD>(bytes.size())) &&
               chip.WriteRegisterValue(0x5B, 2, 0);
    }

    // Moves the flatbed carriage forward by `units` (1/4800 in, even) at full steps and waits.
    bool MoveBy(uint32_t units)
    {
        uint32_t steps = units / 2;
        bool ok = WriteTable(4, std::vector<uint16_t>(255, 300)) && chip.WriteRegister(0x9D, 0) && chip.WriteRegister(0x1C, 0) &&
                  chip.WriteRegister(0x68, 0) && chip.WriteRegister(0x6A, 1) && chip.WriteRegisterValue(0x3D, 3, steps - 2) &&
                  chip.WriteRegister(0x02, 0x18) && chip.WriteRegister(0x6B, 0x80) && chip.WriteRegister(0x0F, 1);
        Clock()->Sleep(steps / 2 + 100);  // 300 x 12 / 24 us a step at the power-up clock or faster
        return ok;
    }

    // Programs the registers of a read and starts the engine.
    bool Start(const ScanSetup& s)
    {
        bool ok = chip.WriteRegister(0x0B, 0x60) && chip.WriteRegister(0x06, 0xD0) && chip.WriteRegister(0x09, 0x00) &&
                  chip.WriteRegister(0xAA, static_cast<BYTE>(s.mode)) &&
                  chip.WriteRegister(0x05, static_cast<BYTE>((s.hwdpiShift << 6) | (s.gamma ? 0x08 : 0))) &&
                  chip.WriteRegisterValue(0x2C, 2, s.hres) && chip.WriteRegisterValue(0x30, 2, s.start);
        double hw = 600.0 * (1 << s.hwdpiShift);
        uint32_t cells = static_cast<uint32_t>(s.pixels * hw / s.hres + 0.5);
        ok = ok && chip.WriteRegisterValue(0x32, 2, s.start + (s.half ? cells / 2 : cells)) && chip.WriteRegisterValue(0x38, 2, s.lperiod) &&
             chip.WriteRegister(0x1C, static_cast<BYTE>(s.tgtime)) && chip.WriteRegister(0x1E, 0) &&
             chip.WriteRegister(0x17, 0) &&
             chip.WriteRegister(0x04, static_cast<BYTE>((s.filter << 2) | (s.sixteen ? 0x40 : 0))) &&
             chip.WriteRegisterValue(0x25, 3, s.lines);
        if (s.lamps)
            ok = ok && chip.WriteRegister(0xA6, 0xC0) && chip.WriteRegister(0x0A, 0x10) && chip.WriteRegister(0x03, 0x10);
        if (s.moving) {
            ok = ok && WriteTable(1, std::vector<uint16_t>(255, s.period)) && WriteTable(3, std::vector<uint16_t>(255, s.period)) &&
                 chip.WriteRegister(0x9D, 0) && chip.WriteRegister(0x21, static_cast<BYTE>(s.accel)) &&
                 chip.WriteRegister(0x69, 2) && chip.WriteRegister(0x67, static_cast<BYTE>(s.stepShift << 6)) &&
                 chip.WriteRegisterValue(0x3D, 3, s.feed) && chip.WriteRegister(0x02, 0x10) && chip.WriteRegister(0x6B, 0x80);
        } else {
            ok = ok && chip.WriteRegister(0x02, 0x40);
        }
        BYTE r01 = static_cast<BYTE>((s.half ? 0x10 : 0) | (s.shading ? 0x20 : 0));
        return ok && chip.WriteRegister(0x0D, 0x01) && chip.WriteRegister(0x0D, 0x00) && chip.WriteRegister(0x01, r01) &&
               chip.WriteRegister(0x01, r01 | 0x01) && chip.WriteRegister(0x0F, 0xFF);
    }

    // Reads `bytes` of image data as the data path does: one asynchronous read at a time.
    bool Read(DWORD bytes, std::vector<uint8_t>* out, DWORD block = 65536)
    {
        out->assign(bytes, 0);
        if (!chip.BeginImageRead(bytes, 0x45))
            return false;
        DWORD done = 0;
        while (done < bytes) {
            DWORD n = std::min(block, bytes - done);
            if (!chip.StartImageRead(out->data() + done, n))
                return false;
            DWORD received = 0;
            for (;;) {
                if (!chip.PollImageRead(&received, 60000))
                    return false;
                if (received)
                    break;
                Clock()->Sleep(1);
            }
            done += received;
        }
        return chip.EndImageRead() == 1;
    }

    bool Stop() { return chip.WriteRegister(0x01, 0x00) == 1; }

    // Instant warm-up: lamps switched on from now are warm at once.
    bool Warm()
    {
        BYTE on = 1;
        return usb.WriteRegisters(0x8C, 1, &on, 0x1F) == 1;
    }

    // 16-bit little-endian sample i of a byte buffer.
    static int Sample(const std::vector<uint8_t>& b, size_t i) { return b[2 * i] | (b[2 * i + 1] << 8); }

    CUsb usb;
    CGL122 chip;
    CWM8196 afe;
};

}  // namespace simtest
