// Lamp control and warm-up: lamp selection, lamp time-out, overdrive and stability phases.
#include <cstdlib>
#include <memory>
#include <new>
#include <string>

#include "device/device.h"
#include "device/system.h"
#include "diagnostics/log.h"
#include "hardware/gl122.h"
#include "platform/system.h"

namespace {
constexpr DWORD kLampA = 0x1000;
constexpr DWORD kLampB = 0x2000;
constexpr DWORD kLampIR = 0x4000;
constexpr DWORD kLampAdapter = 0x8000;
// The adapter bit is left out because it picks the light source and not a lamp. A word of 0x8000
// alone therefore counts as having no lamp, and SelectLamps turns it into 0xB000.
constexpr DWORD kLampBits = kLampA | kLampB | kLampIR;
}  // namespace

void CDevice::ApplyLampList(const char* key, int invert)
{
    ApplySettingList("LampControl", key, invert);
}

// In this order, so that a later list wins where they overlap.
void CDevice::ApplyFlatbedLampLists(DWORD word)
{
    // With both lamps selected the second block runs last, so FB_NiCrA ends up applied with 0 and
    // FB_NiCrB with 1.
    if (word & kLampA) {
        ApplyLampList("FB_LampA", 0);
        ApplyLampList("FB_NiCrB", 0);
        ApplyLampList("FB_NiCrA", 1);
    }
    if (word & kLampB) {
        ApplyLampList("FB_LampB", 0);
        ApplyLampList("FB_NiCrA", 0);
        ApplyLampList("FB_NiCrB", 1);
    }
    if (word & kLampIR)
        ApplyLampList("TA_IR", 0);
}

// Clears bit 0x10 of register 0x03, which LampOnLists sets again. The stored selection is
// untouched, so LampOnLists can bring the same lamps back.
int CDevice::LampOffLists()
{
    const BYTE r = m_pAsic->GetCached(0x03);
    m_pAsic->SetCached(0x03, static_cast<BYTE>(r & ~0x10));
    ApplyLampList("LampOff", 0);
    return m_pAsic->Flush();
}

// Stores the selection, applies its lists and decides whether these lamps still count as warm. It
// leaves the final switching on to LampOnLists, which it calls itself only when the light source
// has changed.
int CDevice::SelectLamps(DWORD word)
{
    m_bLampSwitched = 0;
    if (!(word & kLampBits))
        word |= kLampA | kLampB;
    // LampOnLists takes its lamps from this member, so it has to be set before that call.
    m_dwLampSelection = word;
    ApplyLampList("LampOff", 0);
    BYTE r03 = m_pAsic->GetCached(0x03);
    m_pAsic->ReadRegister(0x03, &r03);
    // Each lamp and source has its own bit: 1 and 2 for flatbed A and B, 4 and 8 for adapter A and
    // B. Both flatbed lamps give 3 and both adapter lamps 12. Infrared forces 0, which skips the
    // warmth comparison and sets the lamp flag to 1.
    BYTE code = 0;
    if (word & kLampAdapter) {
        if (word & kLampA) {
            ApplyLampList("TA_LampA", 0);
            code = 4;
        }
        if (word & kLampB) {
            ApplyLampList("TA_LampB", 0);
            code = (word & kLampA) ? 12 : 8;
        }
        if (word & kLampIR) {
            ApplyLampList("TA_IR", 0);
            code = 0;
        }
        if (!(r03 & 0x20))
            m_bLampSwitched = 1;
        m_pAsic->SetCached(0x03, static_cast<BYTE>(m_pAsic->GetCached(0x03) | 0x20));
    } else {
        ApplyFlatbedLampLists(word);
        if (word & kLampA)
            code = 1;
        if (word & kLampB)
            code = (word & kLampA) ? 3 : 2;
        if (word & kLampIR)
            code = 0;
        if (r03 & 0x20)
            m_bLampSwitched = 1;
        m_pAsic->SetCached(0x03, static_cast<BYTE>(m_pAsic->GetCached(0x03) & ~0x20));
    }
    m_pAsic->MarkDirty(0x03);
    BYTE previous = 0;
    // The old bits must be read before they are overwritten. With 1 stored and 3 wanted, 1 & 3 is
    // not 3 and the flag becomes 0; with 3 stored and 1 wanted it becomes 1.
    GetStoredLampBits(&previous);
    SetStoredLampBits(code);
    // The selected lamps are warm only when they were all part of the last warmed selection.
    SetLampFlag(code != 0 && (previous & code) != code ? 0 : 1);
    // A change between flatbed and adapter turns the lamps off for half a second before the new
    // ones come on.
    if (m_bLampSwitched) {
        LampOffLists();
        Sleep(500);
        LampOnLists();
    }
    return 1;
}

// Rebuilds the lamp state from m_dwLampSelection, starting with the LampOff list so that nothing
// from an earlier selection stays on.
int CDevice::LampOnLists()
{
    BYTE instant = 0;
    ReadNvram(kNvramInstantWarmup, 1, &instant);
    const DWORD word = m_dwLampSelection;
    ApplyLampList("LampOff", 0);
    if (word & kLampAdapter) {
        if (word & kLampA)
            ApplyLampList("TA_LampA", 0);
        if (word & kLampB)
            ApplyLampList("TA_LampB", 0);
        if (word & kLampIR)
            ApplyLampList("TA_IR", 0);
        // The instant warm-up setting in NVRAM decides whether the two FB_NiCr lists are applied
        // as they are or inverted.
        ApplyLampList("FB_NiCrA", instant ? 0 : 1);
        ApplyLampList("FB_NiCrB", instant ? 0 : 1);
        m_pAsic->SetCached(0x03, static_cast<BYTE>(m_pAsic->GetCached(0x03) | 0x20));
    } else {
        ApplyFlatbedLampLists(word);
        m_pAsic->SetCached(0x03, static_cast<BYTE>(m_pAsic->GetCached(0x03) & ~0x20));
    }
    m_pAsic->MarkDirty(0x03);
    m_pAsic->SetCached(0x03, static_cast<BYTE>(m_pAsic->GetCached(0x03) | 0x10));
    return m_pAsic->Flush();
}

// SelectLamps must come first because LampOnLists works from the selection it stores. Switching
// off ignores the word, and the result is 1 whatever the inner calls return.
int CDevice::LampControl(int on, DWORD word)
{
    if (on) {
        SelectLamps(word);
        LampOnLists();
    } else {
        LampOffLists();
    }
    return 1;
}

// A failed read and a lamp lit on the other source also give 0, so 0 alone does not prove that the
// lamps are off.
int CDevice::IsLampOn(int adapter)
{
    BYTE r03 = 0;
    if (!m_pAsic->ReadRegister(0x03, &r03))
        return 0;
    if (((r03 & 0x20) != 0) != (adapter != 0))
        return 0;
    BYTE r41 = 0;
    if (!m_pAsic->ReadRegister(0x41, &r41))
        return 0;
    return (r41 & 0x04) ? 1 : 0;
}

// With no stored bits, the next SelectLamps for lamp A or B without infrared sets the lamp flag to
// 0, and WarmUpLamp will then measure again.
int CDevice::ClearLampSelection()
{
    return SetStoredLampBits(0);
}

// The time is kept as a 4-bit count and a power-of-two multiplier, so longer values are rounded
// down. A value of 50 becomes 12 << 2 = 48, 25 becomes 12 << 1 = 24, and 60 or more becomes 15 <<
// 2 = 60. m_dwLampTimer holds the rounded time.
int CDevice::SetLampTimer(DWORD value)
{
    DWORD count = value, multiplier = 0;
    if (value >= 60) {
        count = 15;
        multiplier = 2;
    } else if (value >= 31) {
        count = value / 4;
        multiplier = 2;
    } else if (value >= 17) {
        count = value / 2;
        multiplier = 1;
    }
    ModifyRegister(0x03, 0x0F, static_cast<BYTE>(count & 0x0F), 1);
    ModifyRegister(0x05, 0x30, static_cast<BYTE>(multiplier << 4), 1);
    m_dwLampTimer = count << multiplier;
    return 1;
}

// Returns the highest running mean. Until the window is full, the mean covers just the samples
// seen so far. The data 10, 20, 60 with window 2 and stride 1 give 10, 15 and 40, so the result is
// 40. The out buffer is optional and is written at the sampled positions.
DWORD CDevice::MaxMovingAverage(const BYTE* data, BYTE* out, DWORD count, DWORD window, DWORD stride)
{
    if (!data || count == 0 || window == 0 || stride == 0)
        return 0;
    DWORD best = 0;
    uint64_t sum = 0;
    DWORD n = 0;
    for (DWORD i = 0; i < count; i += stride) {
        sum += data[i];
        if (n < window)
            ++n;
        else
            sum -= data[i - window * stride];
        const DWORD average = static_cast<DWORD>(sum / n);
        if (out)
            out[i] = static_cast<BYTE>(average);
        if (average > best)
            best = average;
    }
    return best;
}

// Measures a stationary strip repeatedly, first until the brightness stops climbing and then until
// it holds steady. Running out of time in either loop is not an error. The failures raised here
// are a missing buffer and a first reading that is too dark.
int CDevice::WarmUpLamp(DWORD source, DWORD word)
{
    // The overdrive phase uses the word with the bits added below; the stability phase goes back
    // to the caller's word.
    const DWORD passedWord = word;
    if (source == kSourcePositive2)
        word |= kLampAdapter | kLampA;
    BYTE r41 = 0;
    m_pAsic->ReadRegister(0x41, &r41);
    const bool lampOff = !(r41 & 0x04);
    BYTE instant = 0;
    ReadNvram(kNvramInstantWarmup, 1, &instant);
    BYTE dummy = 0;
    m_pAsic->ReadRegister(0xA8, &dummy);
    m_pAsic->ReadRegister(0xA9, &dummy);

    LoadSource(source);
    // A first value of 0xFFFFFFFF means that the source has no warm-up area, and the lamps are
    // then left as they are.
    if (!m_WarmupArea || m_WarmupArea->Value(0) == 0xFFFFFFFF)
        return 1;
    LONG x = static_cast<LONG>(m_WarmupArea->Value(0));
    LONG y = static_cast<LONG>(m_WarmupArea->Value(1));
    const LONG w = static_cast<LONG>(m_WarmupArea->Value(2));
    const LONG h = static_cast<LONG>(m_WarmupArea->Value(3));
    // The measuring scans overwrite m_RequestedScan, so every return after that point has to put
    // this copy back.
    const DeviceScanRequest saved = m_RequestedScan;
    if (source != kSourceFlatbed) {
        LONG ox = 0, oy = 0;
        GetReferenceOffsets(&ox, &oy, 0);
        x += ox;
        y += oy;
    }

    DeviceScanRequest measure = {};
    measure.dwSource = source;
    measure.dwBitsPerPixel = 8;
    measure.wGreyChannel = 1;
    measure.dwXResolution = measure.dwYResolution = 600;
    measure.dwFlags = kScanStationary;
    ProgramMode(source, 8, 600, word);

    BYTE flag = 0;
    GetLampFlag(&flag);
    if (y > 0) {
        Sleep(100);
        Move(y, 1, kScanFlatbedCarriage, 0);
    }
    // Lamps that are flagged warm and were lit on entry need no measuring. This test must precede
    // LampControl, which can change the flag.
    if (flag == 1 && !lampOff)
        return 1;
    LampControl(1, word);

    // The area is converted to 600 dpi pixels. At 1200 units per inch, a width of 2400 becomes
    // 1200. The lower limit of 1 prevents a division by zero.
    const LONG unit = static_cast<LONG>(std::max<DWORD>(GetUnitDpi(), 1));
    measure.dwLeft = static_cast<DWORD>(x * 600 / unit);
    measure.dwWidth = static_cast<DWORD>(w * 600 / unit);
    measure.dwLines = static_cast<DWORD>(h * 600 / unit);
    measure.dwBytesPerLine = measure.dwWidth;
    m_RequestedScan = m_WorkingScan = measure;
    m_pAsic->SetCached(0x01, static_cast<BYTE>(m_pAsic->GetCached(0x01) & ~0x20));

    const DWORD t0 = Now();
    const std::string overrideFile = CSystem::Instance().GetDriverFolder() + "MorphidWrap.ini";
    const DWORD size = measure.dwLines * measure.dwBytesPerLine;
    std::unique_ptr<BYTE[]> buffer(new (std::nothrow) BYTE[std::max<DWORD>(size, 1)]);
    if (!buffer) {
        m_RequestedScan = saved;
        return Fail(8);
    }
    auto measureOnce = [&](bool restart, DWORD* average) {
        int ok = restart ? RestartScanEngine() : StartScanEngine(0);
        // The call stands before && ok so that it runs even after a failure. In the same way
        // EndScan closes every measurement.
        ok = ReadLines(buffer.get(), size) && ok;
        ok = EndScan(0) && ok;
        *average = MaxMovingAverage(buffer.get(), nullptr, size, 8, 1);
        return ok;
    };
    DWORD avg = 0;
    int ok = measureOnce(false, &avg);
    if (avg < 20) {
        m_RequestedScan = saved;
        return Fail(source == kSourcePositive || source == kSourceNegative ? 320 : 7);
    }

    m_pLog->WriteLine(kLogWarmup, "==========================OverDriver=====================\n");
    // A byte average cannot exceed 255, so the default of 300 never ends the overdrive; an ini
    // value of 255 or less can.
    int upper = 300;
    int target = 10;
    if (source == kSourceFlatbed) {
        upper = platform::GetPrivateProfileInt("Flatbed", "ODUpperBound", 300, overrideFile);
        target = (word & kLampA) ? 3 : 5;
    } else if (source == kSourcePositive || source == kSourceNegative) {
        upper = platform::GetPrivateProfileInt("POSITIVE", "ODUpperBound", 300, overrideFile);
    } else if (source == kSourcePositive2 || source == kSourceNegative2) {
        upper = platform::GetPrivateProfileInt("POSITIVE2", "ODUpperBound", 300, overrideFile);
    }

    int quick = 1;
    ModifyRegister(0x0A, 0x10, 0x00, 1);
    DWORD last = avg;
    if (ok) {
        DWORD best = 80;
        int stable = 0;
        for (;;) {
            if (Now() - t0 > 40000)
                break;
            ok = measureOnce(true, &avg);
            last = avg;
            m_pLog->WriteFormatted(kLogWarmup, "Overdrive:  Average=%d, stable count=%d, target stable count=%d",
                                   static_cast<int>(avg), stable, target);
            // Only readings above 80 count, and a new maximum starts the count again. With a
            // target of 3, the readings 90, 95, 95, 94, 95 give counts 0, 0, 1, 2, 3 and end the
            // loop.
            if (avg > 80) {
                if (avg > best) {
                    best = avg;
                    stable = 0;
                } else {
                    ++stable;
                }
            }
            if (stable >= target || static_cast<int>(avg) >= upper) {
                quick = 1;
                Sleep(3000);
                break;
            }
            // Stays 0 if the loop ends by time-out, and the stability loop then waits 3 seconds
            // between readings instead of 1.
            quick = 0;
            Sleep(500);
            if (!ok)
                break;
        }
    }

    const DWORD t1 = Now();
    m_pLog->WriteLine(kLogWarmup, "========================Check Stable=====================\n");
    LampControl(1, passedWord);
    ModifyRegister(0x0A, 0x10, 0x10, 1);
    if (ok) {
        DWORD reference = 0;
        int count = 0;
        DWORD previous = last;
        for (;;) {
            if (Now() - t1 > 140000)
                break;
            ok = measureOnce(true, &avg);
            m_pLog->WriteFormatted(kLogWarmup, "Stable: average=%d, stable count=%d, target stable count=%d",
                                   static_cast<int>(avg), count + 1, 10);
            // An exact repeat counts here and again below. With a constant reading of 200, the
            // first pass sets the reference and five more passes reach 10; readings that alternate
            // between 200 and 201 need ten more.
            if (avg == previous)
                ++count;
            else
                previous = avg;
            const LONG difference = static_cast<LONG>(reference) - static_cast<LONG>(avg);
            // The reference moves only when the reading is off by more than 1, so a slow creep is
            // caught too: 200, 201, 202 restarts the count at 202.
            if (std::labs(difference) > 1) {
                reference = avg;
                count = 0;
            } else if (++count >= 10) {
                break;
            }
            Sleep(quick ? 1000 : 3000);
            if (!ok)
                break;
        }
    }
    const DWORD end = Now();
    m_pLog->WriteLine(kLogWarmup, "==========================END WarmUp=====================");
    m_pLog->WriteFormatted(kLogWarmup, "Warmup Total = %f, (Overdrive=%f,Stable=%f)\n",
                           static_cast<double>(static_cast<float>(end - t0) / 1000.0f),
                           static_cast<double>(static_cast<float>(t1 - t0) / 1000.0f),
                           static_cast<double>(static_cast<float>(end - t1) / 1000.0f));
    SetLampFlag(1);
    if (source != kSourceFlatbed && instant == 0) {
        ModifyRegister(0xA8, 0x12, 0x10, 1);
        ModifyRegister(0xA9, 0x10, 0x00, 1);
    }
    m_RequestedScan = saved;
    return 1;
}
