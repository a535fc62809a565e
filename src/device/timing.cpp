// Scan timing setup: mode programming, scan window, line period, data rate, exposures, engine start.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "device/device.h"
#include "device/stagimg.h"
#include "diagnostics/log.h"
#include "hardware/afe.h"
#include "hardware/gl122.h"
#include "hardware/usb.h"
#include "hardware/wm8196.h"
#include "platform/clock.h"

// ---- Quantities of the current programming

DWORD CDevice::GetUnitDpi() const
{
    return m_UnitDpi ? std::max<DWORD>(m_UnitDpi->Value(0, 4800), 1) : 4800;
}

DWORD CDevice::GetMotorDpi(int index) const
{
    // The inner Value call supplies entry 0 as the fallback for `index`, and 2400 is the fallback
    // for entry 0 itself.
    return m_MotorDpi ? std::max<DWORD>(m_MotorDpi->Value(static_cast<DWORD>(index), m_MotorDpi->Value(0, 2400)), 1)
                      : 2400;
}

// The lower limit of 1 matters: GetWindowStart and SetScanWindow divide by this value.
DWORD CDevice::GetSensorDpi() const
{
    return m_SensorDpi ? std::max<DWORD>(m_SensorDpi->Value(0, 600), 1) : 600;
}

// Read from the register cache, so it follows the mode last programmed. The top three bits choose:
// 0xC0 gives field 6 and so 18, 0xE0 gives 16, and every other field gives 12.
DWORD CDevice::GetPixelDivisor() const
{
    switch (m_pAsic->GetCached(0x06) >> 5) {
    case 6: return 18;
    case 7: return 16;
    default: return 12;
    }
}

DWORD CDevice::GetMotorDivisor() const
{
    const DWORD field = m_pAsic->GetCached(0x09) >> 6;
    // Field 0 shares the pixel divisor; fields 1 to 3 mean 2 to 4.
    return field == 0 ? GetPixelDivisor() : field + 1;
}

// This is an exponent, not a time: the effective line period is GetLPeriod() << GetTgTime(), so a
// change to one of the two registers must take the other into account.
DWORD CDevice::GetTgTime() const { return m_pAsic->GetCached(0x1C) & 0x07; }
DWORD CDevice::GetLPeriod() const { return (static_cast<DWORD>(m_pAsic->GetCached(0x38)) << 8) | m_pAsic->GetCached(0x39); }
// Clamped because the register pair holds 16 bits: 0x10010 would otherwise lose its top bit and
// become a period of 0x0010.
void CDevice::SetLPeriod(DWORD value) { m_pAsic->SetCachedValue(0x38, 2, std::min<DWORD>(value, 0xFFFF)); }
DWORD CDevice::GetScanStepFactor() const { return 1u << (m_pAsic->GetCached(0x67) >> 6); }
DWORD CDevice::GetFastStepFactor() const { return 1u << (m_pAsic->GetCached(0x68) >> 6); }
DWORD CDevice::GetStepTimeFactor() const { return 1u << ((m_pAsic->GetCached(0x9D) >> 2) & 0x03); }
DWORD CDevice::GetDummyLines() const { return m_pAsic->GetCached(0x1E) & 0x0F; }
bool CDevice::IsHalfLineMode() const { return (m_pAsic->GetCached(0x01) & 0x10) != 0; }
// The two top bits give 600, 1200, 2400 or 4800.
DWORD CDevice::GetHardwareDpi() const { return 600u << (m_pAsic->GetCached(0x05) >> 6); }

DWORD CDevice::GetChannelsPerLine() const
{
    // Bits 0x0C of register 0x04 are the filter field that StartScanEngine fills for grey scans; a
    // chosen filter means one channel even with bit 0x80 set.
    return (m_pAsic->GetCached(0x01) & 0x80) && (m_pAsic->GetCached(0x04) & 0x0C) == 0 ? 3 : 1;
}

DWORD CDevice::GetFeed() const
{
    return (static_cast<DWORD>(m_pAsic->GetCached(0x3D)) << 16) | (static_cast<DWORD>(m_pAsic->GetCached(0x3E)) << 8) |
           m_pAsic->GetCached(0x3F);
}

void CDevice::SetFeed(DWORD steps) { m_pAsic->SetCachedValue(0x3D, 3, steps & 0xFFFFFF); }

DWORD CDevice::GetDataRate() const
{
    // Entry 1 is for a high-speed connection and falls back to entry 0. Without the setting the
    // result is 0, which SetDummyLine raises to 1 before dividing.
    const DWORD index = m_pAsic->IsHighSpeed() ? 1 : 0;
    return m_DataRate ? m_DataRate->Value(index, m_DataRate->Value(0, 0)) : 0;
}

void CDevice::Sleep(DWORD ms)
{
    if (ms)
        GetClock()->Sleep(ms);
}

DWORD CDevice::Now() { return GetClock()->GetTickCount(); }

// ---- Scan programming

int CDevice::SetParameters(const DeviceScanRequest& request)
{
    m_RequestedScan = m_WorkingScan = request;
    return 1;
}

// Idle needs both checks in the same pass: bit 0 of register 0x41 clear, then the two low bits of
// the byte read at 0x1C clear. The result is 0 after six seconds and also when a read fails.
int CDevice::WaitMotorIdle()
{
    const DWORD start = Now();
    // The unsigned difference stays right when the tick counter wraps during the wait.
    while (Now() - start < 6000) {
        // A device that no longer answers will not become idle: give up now.
        BYTE r41 = 0;
        if (!m_pAsic->ReadRegister(0x41, &r41))
            return 0;
        if (!(r41 & 0x01)) {
            BYTE busy = 0;
            if (!m_pUsb->ReadRegisters(CAsic::kRequestRead, 1, &busy, 0x1C))
                return 0;
            if (!(busy & 0x03))
                return 1;
        }
        Sleep(10);
    }
    return 0;
}

// Turns the caller's request into two copies: m_RequestedScan describes the result asked for,
// m_WorkingScan what the device is to read. Later steps widen and lengthen only the working copy.
// The caller's own request is changed only for 1-bit scans, whose width is rounded up.
int CDevice::PrepareScan(DeviceScanRequest* request)
{
    WaitMotorIdle();
    m_RequestedScan = m_WorkingScan = *request;
    DeviceScanRequest& work = m_WorkingScan;
    const DWORD bits = request->dwBitsPerPixel;
    // Grey channel 3 reads all three colours for a grey result, so an 8-bit request works as 24
    // bits with three times the bytes per line.
    if (request->wGreyChannel == 3 && (bits == 8 || bits == 16 || bits == 1)) {
        work.dwBitsPerPixel *= 3;
        work.dwBytesPerLine *= 3;
    }
    // One-bit lines are read as 8-bit samples. A width of 1001 becomes 1008, so the caller's line
    // is 126 bytes while the working line is 1008 bytes, or 3024 with grey channel 3. The working
    // line size is computed afresh and replaces the tripled one above.
    if (bits == 1) {
        const DWORD width = (request->dwWidth + 7) / 8 * 8;
        request->dwWidth = m_RequestedScan.dwWidth = work.dwWidth = width;
        request->dwBytesPerLine = m_RequestedScan.dwBytesPerLine = width / 8;
        work.dwBitsPerPixel *= 8;
        work.dwBytesPerLine = width * work.dwBitsPerPixel / 8;
    }
    ChooseAdapterSections(&work);
    ProgramMode(work.dwSource, work.dwBitsPerPixel, work.dwXResolution, work.dwFlags);
    m_ModeStaggering.clear();
    // The offsets are copied so that the pointer put in the working request refers to storage this
    // object owns; changing m_ModeStaggering while that request is in use would leave the pointer
    // stale.
    if ((work.dwFlags & kScanStaggered) && m_Staggered && m_Staggered->IsList())
        m_ModeStaggering.assign(m_Staggered->pdwValues, m_Staggered->pdwValues + m_Staggered->dwCount);
    work.pdwStaggering = m_ModeStaggering.empty() ? nullptr : m_ModeStaggering.data();
    work.lStaggeringCount = static_cast<LONG>(m_ModeStaggering.size());
    return 1;
}

// Applies a mode in a fixed order: register lists and lamps, analogue front end, clock, then a
// read of the register block. The loaded lists are reset on every way out. A mode that is not
// found, or holds nothing to apply, counts as success and leaves the registers alone.
int CDevice::ProgramMode(DWORD source, DWORD bitsPerPixel, DWORD xResolution, DWORD flags)
{
    ResetLists();
    if (!LoadMode(source, bitsPerPixel, xResolution, flags) || (m_dwRegCount == 0 && m_dwRegMaskCount == 0 &&
                                                                 m_dwAfeCount == 0 && m_SensorDpi == nullptr)) {
        ResetLists();
        return 1;
    }
    // Lists with the same index form a pair, and either side may be missing: two register lists
    // and one mask list make two rounds, the second without a mask. The lamps are selected only
    // for a mode that has such lists.
    if (m_dwRegCount || m_dwRegMaskCount) {
        const DWORD lists = std::max(m_dwRegCount, m_dwRegMaskCount);
        for (DWORD i = 0; i < lists; ++i) {
            const SettingRef reg = i < m_dwRegCount ? m_Reg[i] : nullptr;
            const SettingRef mask = i < m_dwRegMaskCount ? m_RegMask[i] : nullptr;
            m_pAsic->ApplyLists(reg ? reinterpret_cast<const int*>(reg->pdwValues) : nullptr,
                                reg ? static_cast<int>(reg->dwCount) : 0,
                                mask ? reinterpret_cast<const int*>(mask->pdwValues) : nullptr,
                                mask ? static_cast<int>(mask->dwCount) : 0);
        }
        SelectLamps(flags);
        const int flushed = m_pAsic->Flush();
        if (!flushed) {
            ResetLists();
            return flushed;
        }
    }
    if (m_dwAfeCount) {
        for (DWORD i = 0; i < m_dwAfeCount; ++i) {
            const SettingRef afe = m_Afe[i];
            if (afe && afe->IsList())
                m_pAfe->ApplyList(reinterpret_cast<const int*>(afe->pdwValues), static_cast<int>(afe->dwCount));
        }
        const int flushed = m_pAfe->Flush();
        if (!flushed) {
            ResetLists();
            return flushed;
        }
    }
    const DWORD clock = m_SystemClock ? m_SystemClock->Value(0, 48) : 48;
    const int ok = m_pAsic->SetClock(static_cast<int>(clock), 30) && m_pAsic->ReadRegisterBlock(0x00, 0xB0, nullptr);
    ResetLists();
    return ok ? 1 : 0;
}

int CDevice::BeginScan(DWORD lampToRestore)
{
    // The half-line bit comes from the mode's registers, so ProgramMode must have run before this.
    // Both copies get the flag.
    if (m_pAsic->GetCached(0x01) & 0x10) {
        m_RequestedScan.dwFlags |= kScanHalfLines;
        m_WorkingScan.dwFlags |= kScanHalfLines;
    }
    m_RequestedScan.dwFlags |= kScanReturnCarriage;
    m_WorkingScan.dwFlags |= kScanReturnCarriage;
    // Gamma: 16-bit samples leave the chip as they are; 8-bit output needs the tables loaded.
    const bool gamma = (m_EnableGamma && m_EnableGamma->Value(0) == 1) || IsHardwareGammaRequested();
    const DWORD bits = m_WorkingScan.dwBitsPerPixel;
    // With gamma off, bit 0x08 of register 0x05 is cleared. With gamma on, 8-bit samples need the
    // download, and its failure ends the scan before the engine starts; 16 and 48 bits change
    // nothing here.
    if (!gamma)
        m_pAsic->SetCached(0x05, static_cast<BYTE>(m_pAsic->GetCached(0x05) & ~0x08));
    else if (bits != 16 && bits != 48 && !DownloadGamma())
        return 0;
    return StartScanEngine(lampToRestore);
}

// Gives the start in sensor clocks, where a half-line mode has two pixels to a clock. Example at
// 4800 dpi on a 4800 dpi sensor with half-lines and 12 offsets: left 103 gives clock 51, made even
// as 50, which is pixel 100, so the lead is 3.
DWORD CDevice::GetWindowStart(const DeviceScanRequest& request, DWORD* leadPixels) const
{
    const DWORD xres = std::max<DWORD>(request.dwXResolution, 1);
    const DWORD sensor = GetSensorDpi();
    const DWORD clockCells = IsHalfLineMode() ? 2 : 1;
    DWORD start = request.dwLeft * sensor / xres / clockCells;
    if (leadPixels)
        *leadPixels = 0;
    // The staggered sensor's sub-column classes keep their order only from an even clock. The
    // pixels from there to the left asked for (whole pixels: these modes read at their sensor
    // resolution) are the lead.
    if (request.lStaggeringCount > 3) {
        start &= ~1u;
        const DWORD first = static_cast<DWORD>(static_cast<uint64_t>(start) * clockCells * xres / sensor);
        if (leadPixels && request.dwLeft > first)
            *leadPixels = request.dwLeft - first;
    }
    return start;
}

// Programs start, end and resolution into the register cache, and lengthens the line period where
// the window would not fit in it. It may also change the working width and line size.
void CDevice::SetScanWindow()
{
    DeviceScanRequest& work = m_WorkingScan;
    const DWORD xres = std::max<DWORD>(work.dwXResolution, 1);
    const DWORD sensor = GetSensorDpi();
    const bool half = IsHalfLineMode();
    const DWORD hres = GetHardwareDpi() * xres / sensor;
    const DWORD startPixel = GetWindowStart(work, nullptr) + m_pAsic->GetCached(0x34);
    DWORD endPixel = 0;
    if (half) {
        // A clock covers two pixels here, so an odd width cannot be programmed: 1001 becomes 1002,
        // which is 501 clocks when sensor and scan resolution are equal.
        if (work.dwWidth & 1) {
            ++work.dwWidth;
            work.dwBytesPerLine = work.dwBitsPerPixel * work.dwWidth / 8;
        }
        endPixel = startPixel + (sensor * work.dwWidth / xres) / 2;
    } else {
        endPixel = startPixel + work.dwWidth * sensor / xres;
    }
    const DWORD tg = GetTgTime();
    const DWORD lperiod = GetLPeriod() << tg;
    if (endPixel >= lperiod) {
        m_pLog->WriteFormatted("SetScanWindow: endPixel (%d) >= lperiod (%d)", static_cast<int>(endPixel),
                               static_cast<int>(lperiod));
        // The end is rounded up to a multiple of 24 and then put in LPERIOD units. With endPixel
        // 10001 and a TG time of 1 this is 10008 >> 1 = 5004, an effective period of 10008.
        const DWORD grown = ((endPixel + 23) / 24 * 24) >> tg;
        SetLPeriod(grown);
        m_pLog->WriteFormatted("SetScanWindow: new LPERIOD = %x(%d)", grown, static_cast<int>(grown));
    }
    m_pAsic->SetCachedValue(0x30, 2, startPixel);
    m_pAsic->SetCachedValue(0x32, 2, endPixel);
    m_pAsic->SetCachedValue(0x2C, 2, hres);
    // A placeholder: StartScanEngine sets the real feed once ApproachScanWindow has worked it out.
    SetFeed(1);
}

// Keeps the sensor from producing lines faster than the data rate carries them. `mine` is the
// LPERIOD at which the two match: 15000 bytes per line, a clock of 48, a divisor of 12 and a rate
// of 20000 give 15000 * 4000 / 20000 = 3000 at TG time 0. It needs the final bytes per line.
void CDevice::SetDummyLine()
{
    const DeviceScanRequest& work = m_WorkingScan;
    const bool high = m_pAsic->IsHighSpeed() != 0;
    uint64_t rate = std::max<DWORD>(GetDataRate(), 1);
    const uint64_t pixelRate = static_cast<uint64_t>(m_pAsic->GetSystemClock()) * 1000 / GetPixelDivisor();
    uint64_t lineBytes = work.dwBytesPerLine;
    const BYTE r02 = m_pAsic->GetCached(0x02);
    // In this mode a narrow window is reckoned as at least 8.6 times the resolution in pixels,
    // about 5160 bytes at 600 dpi and 8 bits, so a small width does not shorten the period.
    if (!high && work.dwXResolution <= 600 && (r02 & 0x10) && !(r02 & 0x40))
        lineBytes = std::max<uint64_t>(lineBytes, static_cast<uint64_t>(work.dwXResolution * 8.6 * work.dwBitsPerPixel * 0.125));
    if (IsHalfLineMode())
        rate *= 2;
    const uint64_t mine = lineBytes * pixelRate / (rate << GetTgTime());
    const DWORD lperiod = std::max<DWORD>(GetLPeriod(), 1);
    if (!(m_pAsic->GetCached(0x01) & 0x80)) {
        if (mine > lperiod) {
            // With bit 0x80 clear the period stays and dummy lines are added instead: 7000 needed
            // against 3000 gives 2. The field has four bits, hence the limit of 15, and a larger
            // count already set is kept.
            const DWORD n = static_cast<DWORD>(std::min<uint64_t>(mine / lperiod, 15));
            const BYTE r1e = m_pAsic->GetCached(0x1E);
            m_pAsic->SetCached(0x1E, static_cast<BYTE>((r1e & 0xF0) | std::max<DWORD>(r1e & 0x0F, n)));
        }
    } else if (mine > lperiod) {
        m_pLog->WriteFormatted("SetDummyLine: mylperiod(%x(%d)) > lperiod(%x(%d)), setting LPERIOD to mylperiod",
                               static_cast<DWORD>(mine), static_cast<int>(mine), lperiod, static_cast<int>(lperiod));
        SetLPeriod(static_cast<DWORD>(mine));
    }
}

// For types 1 to 5 the threshold is the mean of a base value and twice the line term. Type 1 in
// colour with 12000 bytes per line: the line term is 6000 / 6 = 1000, so (2700 + 2000) / 2 = 2350.
// Other types use the line term alone.
void CDevice::SetBufferThreshold()
{
    static const DWORD kBase[5][2] = {{8000, 2700}, {33000, 10900}, {66000, 21800}, {13100, 43600}, {26200, 87300}};
    const DWORD type = m_pAsic->GetCached(0x0B) & 0x07;
    const bool colour = m_WorkingScan.dwBitsPerPixel >= 24;
    const DWORD c = colour ? 6 : 2;
    const DWORD half = m_WorkingScan.dwBytesPerLine / 2;
    DWORD value = half / c;
    if (type >= 1 && type <= 5)
        value = (kBase[type - 1][colour ? 1 : 0] + half / c * 2) / 2;
    m_pAsic->SetCachedValue(0x35, 3, value);
}

void CDevice::ResetDataPath()
{
    // A class of delay d starts d lines into the CStagImg ring, so the first m_dwExtraLines lines
    // are incomplete; these are their bytes. m_qwBytesToFetch counts them too, because
    // StartScanEngine adds them to dwLines before calling this.
    m_qwPrefillBytes = static_cast<uint64_t>(m_dwExtraLines) * m_WorkingScan.dwBytesPerLine;
    m_qwBytesToFetch = static_cast<uint64_t>(m_WorkingScan.dwLines) * m_WorkingScan.dwBytesPerLine;
    m_pStagImg.reset();
    m_dwStarted = 0;
    m_bTransferFailed = 0;
}

// Works out the final geometry, fills the register cache, flushes it and starts the scan. It
// changes m_WorkingScan in place, adding lead pixels and extra lines, so running it twice on the
// same copy would add them twice; RestartScanEngine starts again without that.
int CDevice::StartScanEngine(DWORD lampToRestore)
{
    WaitMotorIdle();
    m_dwLampToRestore = lampToRestore;
    DeviceScanRequest& work = m_WorkingScan;
    const LONG position = GetCarriagePosition(0);
    work.lCarriagePosition = m_RequestedScan.lCarriagePosition = position;
    // The hardware's start can lie left of the window asked for (an even clock): read those
    // pixels too and let the data path drop them, so the caller still gets the window asked
    // for. Calibration reads whole device lines and lays out its own window.
    m_dwLeadPixels = 0;
    if (!m_bCalibrationMode)
        GetWindowStart(work, &m_dwLeadPixels);
    // The lead is added before rounding to a multiple of four: 1001 pixels with a lead of 1 become
    // 1004.
    work.dwWidth = (work.dwWidth + m_dwLeadPixels + 3) / 4 * 4;

    BYTE r04 = m_pAsic->GetCached(0x04);
    const DWORD bits = work.dwBitsPerPixel;
    r04 &= static_cast<BYTE>(~0x80);
    if (bits == 24 || bits == 48)
        r04 &= static_cast<BYTE>(~0x0C);
    if (bits == 48 || bits == 16)
        r04 |= 0x40;
    else
        r04 &= static_cast<BYTE>(~0x40);
    // The filter field is the channel plus one, since 0 means no filter: channel 1 gives field 2,
    // bits 0x08. The staggering code below reads it back from r04.
    if ((bits == 8 || bits == 16) && work.wGreyChannel <= 2)
        r04 = static_cast<BYTE>((r04 & ~0x0C) | ((work.wGreyChannel + 1) << 2));
    m_pAsic->SetCached(0x04, r04);

    work.dwBytesPerLine = bits * work.dwWidth / 8;
    // This must come before the offsets are reduced below. It calls GetWindowStart again, and a
    // count of 6 cut to 2 would no longer force an even clock, so the start would disagree with
    // m_dwLeadPixels.
    SetScanWindow();

    DWORD top = work.dwTop;
    LONG count = work.pdwStaggering ? std::min<LONG>(work.lStaggeringCount, CStagImg::kMaxOffsets) : 0;
    const uint64_t yres = std::max<DWORD>(work.dwYResolution, 1);
    const uint64_t modeDpi = std::max<DWORD>(m_dwModeResolution, 1);
    // Rescales an offset from the mode's resolution to scan lines, rounding up: 7 at 4800 dpi
    // becomes 4 lines at 2400.
    auto toLines = [&](DWORD offset) { return static_cast<DWORD>((offset * yres + modeDpi - 1) / modeDpi); };
    DWORD lines[CStagImg::kMaxOffsets] = {};
    DWORD allSmallest = 0xFFFFFFFF, allLargest = 0;
    for (LONG i = 0; i < count; ++i) {
        lines[i] = toLines(work.pdwStaggering[i]);
        allSmallest = std::min(allSmallest, lines[i]);
        allLargest = std::max(allLargest, lines[i]);
    }
    // A row with offset t sees the glass (t - smallest - largest) lines from the carriage: the
    // de-staggering takes a larger offset from an earlier line, and colour, which moves the top
    // by the smallest offset, then lands every row on the window's line. A single row read
    // through a filter lands there with smallest + largest - its own offset (its group's largest
    // for more than three offsets). For green, between red and blue, that is its own offset;
    // moving by its own offset would put red and blue (largest - smallest) lines off.
    DWORD first = 0;
    bool single = false;
    if ((work.dwFlags & kScanStaggered) && (bits == 8 || bits == 16) && count > 0) {
        const DWORD filter = (r04 >> 2) & 0x03;
        if (count == 1) {
            top += lines[0];
            count = 0;
        } else if (count == 3 && filter != 0) {
            // With line offsets {0, 8, 16} the top moves by 16 for filter 1, by 8 for filter 2 and
            // by 0 for filter 3. One row is left, so no ring is needed and count becomes 0.
            top += allSmallest + allLargest - lines[filter - 1];
            count = 0;
        } else if (count > 3 && filter != 0) {
            // The list is ordered by channel: of 12 offsets, filter 2 uses the four from index 4
            // on.
            count /= 3;
            first = static_cast<DWORD>(count) * (filter - 1);
            single = true;
        }
    }
    m_dwExtraLines = 0;
    if (count > 1) {
        // g is the number of sub-columns per channel. The width becomes a multiple of it so that a
        // line holds whole cycles, which CStagImg needs for its faster paths.
        const DWORD g = bits >= 24 ? static_cast<DWORD>(count) / 3 : static_cast<DWORD>(count);
        if (g > 1)
            work.dwWidth = (work.dwWidth + g - 1) / g * g;
        DWORD smallest = 0xFFFFFFFF, largest = 0;
        for (LONG i = 0; i < count; ++i) {
            smallest = std::min(smallest, lines[first + i]);
            largest = std::max(largest, lines[first + i]);
        }
        // For a single filtered group the extremes of all rows count: all offsets from 0 to 20 and
        // a group's largest of 12 move the top by 8.
        top += single ? allSmallest + allLargest - largest : smallest;
        // Stored relative to the smallest, since the top has already moved by the common part.
        // They go to a member because the request keeps the pointer after `lines` is gone.
        for (LONG i = 0; i < count; ++i)
            m_StaggerOffsets[i] = lines[first + i] - smallest;
        work.pdwStaggering = m_StaggerOffsets;
        work.lStaggeringCount = count;
        m_dwExtraLines = largest - smallest;
    } else {
        work.lStaggeringCount = 0;
        work.pdwStaggering = nullptr;
    }

    // The de-staggering uses up these lines, so they are read on top of the window: offsets
    // spanning 16 lines turn 1000 lines into 1016.
    work.dwLines += m_dwExtraLines;
    work.dwBytesPerLine = bits * work.dwWidth / 8;
    ResetDataPath();
    // In half-line mode each line comes as two halves, and the counter counts halves.
    m_pAsic->SetCachedValue(0x25, 3, IsHalfLineMode() ? work.dwLines * 2 : work.dwLines);

    SetDummyLine();
    DWORD baseFeed = 1, extraFeed = 0;
    ApproachScanWindow(top, &baseFeed, &extraFeed);

    const bool high = m_pAsic->IsHighSpeed() != 0;
    if (!high && work.dwXResolution >= 300 && work.dwXResolution <= 600) {
        m_pAsic->SetCached(0x67, static_cast<BYTE>((m_pAsic->GetCached(0x67) & 0x3F) | 0x40));
        m_pAsic->SetCached(0x02, static_cast<BYTE>(m_pAsic->GetCached(0x02) | 0x40));
        m_pAsic->SetCached(0x80, static_cast<BYTE>(m_pAsic->GetCached(0x80) | 0x03));
    }
    if (!(work.dwFlags & kScanStationary)) {
        m_pAsic->SetCached(0x6B, static_cast<BYTE>(m_pAsic->GetCached(0x6B) | 0x80));
        m_pAsic->WriteCachedRegister(0x6B);
    }
    m_pAsic->WriteCachedRegister(0x0C);
    m_pAsic->WriteCachedRegister(0x10);
    // Sent ahead of the Flush, after SetDummyLine has settled the period. t0 is taken right after,
    // so the register work in between counts towards the wait below.
    BYTE period[2] = {m_pAsic->GetCached(0x38), m_pAsic->GetCached(0x39)};
    m_pAsic->WriteRegisterBlock(0x38, 2, period);
    const DWORD t0 = Now();

    ProgramScanSlope(work.dwLines, work.dwTop);
    SetFeed(baseFeed + extraFeed);
    SetBufferThreshold();
    m_pAsic->SetCached(0x20, 16);
    const BYTE r0d = m_pAsic->GetCached(0x0D);
    // The chip gets the bit set, while the cache holds it clear and marked as written, so the
    // Flush below does not send this register again.
    m_pAsic->WriteRegister(0x0D, static_cast<BYTE>(r0d | 0x01));
    m_pAsic->SetCached(0x0D, static_cast<BYTE>(r0d & ~0x01));
    m_pAsic->ClearDirty(0x0D);
    m_pAsic->SetCached(0x01, static_cast<BYTE>(m_pAsic->GetCached(0x01) | 0x01));
    m_pAsic->Flush();
    m_pAfe->Flush();

    const DWORD tg = GetTgTime();
    const DWORD lp = GetLPeriod();
    m_pLog->WriteFormatted("TGTIM=%d, LPERIOD=%x(%d)(final lperiod=%x(%d))", static_cast<int>(tg), lp,
                           static_cast<int>(lp), lp << tg, static_cast<int>(lp << tg));
    const DWORD clock = std::max<int>(m_pAsic->GetSystemClock(), 1);
    // Integer steps, in milliseconds: divisor 12, LPERIOD 11000 and clock 48 give 2750, then 2750
    // * 3 / 2000 = 4. With the low bits of register 0x0C at 0 and a TG time of 1 the factor is 4,
    // so the wait is 16. A first quotient below 667 gives no wait.
    const DWORD wait = (GetPixelDivisor() * lp / clock) * 3 / 2000 *
                       (((m_pAsic->GetCached(0x0C) & 0x07) + 1) * (1u << tg) * 2);
    while (Now() - t0 < wait)
        Sleep(1);
    m_pAsic->WriteRegister(0x0F, 0xFF);
    m_dwReadsInFlight = 0;
    m_bStopRequested = 0;
    return 1;
}

// Starts again with the registers and working request as StartScanEngine left them, so geometry
// and offsets are not worked out a second time. The ring and byte counts are reset first, before
// new data can arrive.
int CDevice::RestartScanEngine()
{
    ResetDataPath();
    const BYTE r0d = m_pAsic->GetCached(0x0D);
    m_pAsic->WriteRegister(0x0D, static_cast<BYTE>(r0d | 0x01));
    m_pAsic->WriteRegister(0x0D, static_cast<BYTE>(r0d & ~0x01));
    m_pAsic->SetCached(0x01, static_cast<BYTE>(m_pAsic->GetCached(0x01) | 0x01));
    m_pAsic->WriteCachedRegister(0x01);
    m_pAsic->WriteRegister(0x0F, 0xFF);
    m_dwReadsInFlight = 0;
    m_bStopRequested = 0;
    return 1;
}

// Exposures are percentages of the present line period. Unequal values share one longer line, each
// colour having its own start value; equal ones just scale the period. All at 100 leaves the
// registers untouched.
int CDevice::SetMultiExposure(DWORD red, DWORD green, DWORD blue)
{
    if (red == 100 && green == 100 && blue == 100)
        return 1;
    const uint64_t lp = static_cast<uint64_t>(GetLPeriod()) << GetTgTime();
    uint64_t m = std::max({red, green, blue});
    const DeviceScanRequest& work = m_WorkingScan;
    if (work.dwXResolution == 1200 && work.dwSource == kSourceNegative && (work.dwFlags & kScanLampA) &&
        (work.dwFlags & kScanLampB))
        m = std::max<uint64_t>({static_cast<uint64_t>(blue) + 100, red, green});
    const bool same = red == green && green == blue;
    const uint64_t total = same ? (lp + 31) * m : (m + 100) * (lp + 31);
    // Finds how far the TG time must rise for the new period to fit in 16 bits. An effective
    // period of 11000 with 700, 600 and 500 gives 800 * 11031 / 100 = 88248, so q is 2 and k is 1;
    // the final LPERIOD is then 44000. The field has three bits, hence the cap of 7.
    const uint64_t q = (total / 100) / 65536 + 1;
    DWORD k = 0;
    while ((1ull << k) < q)
        ++k;
    const DWORD tg = std::min<DWORD>(GetTgTime() + k, 7);
    m_pAsic->SetCached(0x1C, static_cast<BYTE>((m_pAsic->GetCached(0x1C) & ~0x07) | tg));
    // The same effective period in units of the new TG time, rounded up.
    const uint64_t base = (lp + (1ull << tg) - 1) >> tg;
    const BYTE r17 = m_pAsic->GetCached(0x17) & 0x3F;
    if (same) {
        SetLPeriod(static_cast<DWORD>((m * base + 99) / 100));
        m_pAsic->SetCached(0x17, r17);
        return 1;
    }
    // The distance from a colour's value to the end of the line is its exposure. A base of 11000
    // with red 200, green 100 and blue 100 gives 11000, 22000 and 22000 in a line of 33000, which
    // leaves red 22000 and the others 11000.
    const DWORD er = static_cast<DWORD>((m - red + 100) * base / 100);
    const DWORD eg = static_cast<DWORD>((m - green + 100) * base / 100);
    const DWORD eb = static_cast<DWORD>((m - blue + 100) * base / 100);
    m_pAsic->SetCachedValue(0x10, 2, er);
    m_pAsic->SetCachedValue(0x12, 2, eg);
    m_pAsic->SetCachedValue(0x14, 2, eb);
    m_pAsic->SetCached(0x17, static_cast<BYTE>(r17 | 0x40));
    const DWORD lperiod = static_cast<DWORD>(((m + 100) * base + 99) / 100);
    m_pLog->WriteFormatted("SetMultiExposure: Exposure: EXPR=%x(%d),EXPG=%x(%d),EXPB=%x(%d)", er, static_cast<int>(er),
                           eg, static_cast<int>(eg), eb, static_cast<int>(eb));
    m_pLog->WriteFormatted("SetMultiExposure: TGTIME =%d, LPERIOD = %x(%d)", static_cast<int>(tg), lperiod,
                           static_cast<int>(lperiod));
    SetLPeriod(lperiod);
    return 1;
}
