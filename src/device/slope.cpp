// Scan slope and approach: the carriage brought to the scan window and the motor tables of the scan.
#include <algorithm>
#include <cmath>
#include <vector>

#include "device/device.h"
#include "device/motor.h"
#include "diagnostics/log.h"
#include "hardware/gl122.h"

void CDevice::ApproachScanWindow(DWORD top, DWORD* baseFeed, DWORD* extraFeed)
{
    *baseFeed = 1;
    *extraFeed = 0;
    if (top == 0)
        return;
    const DeviceScanRequest& work = m_WorkingScan;
    const int64_t yres = std::max<DWORD>(work.dwYResolution, 1);
    const int64_t xres = work.dwXResolution;
    const int64_t unit = GetUnitDpi();
    const int64_t a = AccelerationSteps();
    // Lines that make up 48 settings units, capped at top so that rest cannot go negative. With
    // 300 lines per inch and 1200 units per inch this is 12 lines, so a top of 100 leaves a rest
    // of 88; at 2400 motor steps per inch the base feed is then 96.
    const int64_t n = std::min<int64_t>(yres * 48 / unit, top);
    const int64_t rest = static_cast<int64_t>(top) - n;
    const DWORD stepFactor = GetScanStepFactor();
    const int64_t sd = static_cast<int64_t>(GetMotorDpi(0)) * stepFactor;
    *baseFeed = static_cast<DWORD>(sd * n / yres);
    // The scan's acceleration also moves the carriage, so its length is converted from steps to
    // settings units to be taken off the distance below.
    const int64_t accelUnits = a * unit / sd;
    m_pLog->WriteFormatted("%s Step for carriage movement to scan window", stepFactor == 1 ? "FULL" : "HALF");

    // Only flatbed scans of low x resolution, or of medium resolution with a window near the
    // start, fold the distance into the feed. Adapter sources always take the separate move.
    bool folded = false;
    if (work.dwSource == kSourceFlatbed) {
        if (m_pAsic->IsHighSpeed())
            folded = xres <= 300 || (xres == 600 && top < 1201);
        else
            folded = xres <= 200 || (xres <= 300 && top <= 600);
    }
    const double offset = static_cast<double>(m_lReferenceAdjust);
    const double fine = m_dReferenceAdjust;
    if (folded) {
        const int64_t distance = rest * unit / yres;
        int64_t extra = sd * rest / yres;
        // The reference offsets and the acceleration are applied only when the distance can absorb
        // the acceleration; a shorter one stays as computed. The correction is in settings units,
        // hence the scaling by sd / unit, and it may be negative, so the sum is held at 0 before
        // it becomes unsigned.
        if (distance >= accelUnits)
            extra += static_cast<int64_t>(std::trunc((offset - static_cast<double>(accelUnits) + fine) * static_cast<double>(sd))) / unit;
        *extraFeed = static_cast<DWORD>(std::max<int64_t>(extra, 0));
        return;
    }
    const BYTE tg = m_pAsic->GetCached(0x1C);
    // The low three bits are cleared for the move only; the saved value must go back afterwards,
    // because the scan is set up with it.
    m_pAsic->WriteRegister(0x1C, static_cast<BYTE>(tg & ~0x07));
    const int64_t distance = unit * rest / yres;
    LONG move = 0;
    if (distance < accelUnits)
        move = static_cast<LONG>(distance);
    else
        move = static_cast<LONG>(std::trunc(offset - static_cast<double>(accelUnits) + static_cast<double>(distance) + fine));
    Move(move, 1, work.dwFlags, 0);
    Sleep(200);
    m_pAsic->WriteRegister(0x1C, tg);
    *extraFeed = 0;
}

// Predicts the acceleration length of the coming scan in motor steps by building the same kind of
// slope as DownloadScanSlope, without sending it to the chip. The two must round alike, or the
// approach stops at the wrong place.
DWORD CDevice::AccelerationSteps()
{
    const DeviceScanRequest& work = m_WorkingScan;
    const DWORD s = GetStepTimeFactor();
    const DWORD stepFactor = GetScanStepFactor();
    const uint64_t lineTime = static_cast<uint64_t>(GetDummyLines() + 1) * GetLPeriod() * GetChannelsPerLine();
    // Clocks per line times lines per inch, divided by steps per inch, gives the clocks per step:
    // 300 lines of 8000 clocks over 1200 steps make 2000.
    uint64_t period = work.dwYResolution * lineTime / (static_cast<uint64_t>(GetMotorDpi(0)) * stepFactor);
    if (IsHalfLineMode())
        period *= 2;
    period *= GetPixelDivisor() / GetMotorDivisor();
    const DWORD entries = 255 * s;
    CMotor motor;
    LoadMotorTable(entries, &motor, (work.dwFlags & kScanAdapterCarriage) ? m_MotorB1 : m_Motor1, 0);
    motor.ConfigureTiming(static_cast<DWORD>(m_pAsic->GetSystemClock()), GetMotorDivisor(), stepFactor, 1u << GetTgTime());
    std::vector<WORD> periods(entries);
    const DWORD target = static_cast<DWORD>(std::clamp<uint64_t>(period, 1, CMotor::kMaxPeriod));
    // Adding s - 1 makes the division below round up. With s = 4, a slope of 9 steps becomes 3
    // units or 12 steps, and a slope of 3 steps is raised to the minimum of 2 units or 8 steps.
    const DWORD steps = motor.BuildSlope(periods.data(), entries, static_cast<LONG>(target)) + s - 1;
    // The scan slope programs at least two step-time units of acceleration; the approach must
    // count the steps the chip runs, or a slow scan starts a unit or more past its window.
    return std::max<DWORD>(steps / s, 2) * s;
}

// Builds and downloads the motor tables of a moving scan, then derives the step counts and
// line-phase registers from the first one. ProgramScanSlope reads registers 0x21 and 0x69 and the
// feed afterwards, so they have to be settled here.
int CDevice::DownloadScanSlope()
{
    const DeviceScanRequest& work = m_WorkingScan;
    const bool adapter = (work.dwFlags & kScanAdapterCarriage) != 0;
    const DWORD lperiod0 = GetLPeriod();
    const DWORD stepFactor = GetScanStepFactor();
    const DWORD stepDpi = GetMotorDpi(0) * stepFactor;
    const DWORD yres = std::max<DWORD>(work.dwYResolution, 1);
    if (yres < stepDpi) {
        const DWORD ratio = stepDpi / yres;
        // Rounds the line period up to a multiple of the steps per line, so that it divides evenly
        // among them: with a ratio of 4, 5001 becomes 5004.
        const DWORD grown = (lperiod0 + ratio - 1) / ratio * ratio;
        m_pLog->WriteFormatted(
            "DownloadScanSlope: img->dpi.y(%d) < SetDpi(%d). Old LPERIOD=%x(%d).  Ratio = %d (StepDPI/img->dpi.y)",
            static_cast<int>(yres), static_cast<int>(stepDpi), lperiod0, static_cast<int>(lperiod0), static_cast<int>(ratio));
        m_pLog->WriteFormatted("DownloadScanSlope: new LPERIOD is %x(%d) (lperiod + ratio-1)/ratio*ratio", grown,
                               static_cast<int>(grown));
        SetLPeriod(grown);
    }
    const uint64_t p = static_cast<uint64_t>(yres) * ((GetDummyLines() + 1) * static_cast<uint64_t>(lperiod0) * GetChannelsPerLine()) / stepDpi;
    const DWORD r = std::max<DWORD>(GetPixelDivisor() / GetMotorDivisor(), 1);
    const uint64_t target = r * (IsHalfLineMode() ? 2 * p : p);
    const DWORD s = GetStepTimeFactor();
    // Register 0x21 holds the acceleration in units of s steps and is one byte wide, so 255 * s is
    // the longest slope it can describe.
    const DWORD entries = 255 * s;
    const DWORD clock = static_cast<DWORD>(m_pAsic->GetSystemClock());
    const LONG clamped = static_cast<LONG>(std::clamp<uint64_t>(target, 1, CMotor::kMaxPeriod));

    CMotor table1;
    LoadMotorTable(entries, &table1, adapter ? m_MotorB1 : m_Motor1, 0);
    table1.ConfigureTiming(clock, GetMotorDivisor(), stepFactor, 1u << GetTgTime());
    std::vector<WORD> periods(entries);
    // At least 1, since k - 1 indexes the speed table below.
    const DWORD k = std::max<DWORD>(table1.BuildSlope(periods.data(), entries, clamped), 1);
    int result = DownloadMotorTable(1, entries, periods.data());
    const DWORD v = table1.Entry(std::min(k, entries) - 1);

    const DWORD acc = std::max<DWORD>((k + s - 1) / s, 2);
    m_pAsic->SetCached(0x21, static_cast<BYTE>(std::min<DWORD>(acc, 255)));
    if (!(m_pAsic->GetCached(0x02) & 0x40))
        m_pAsic->SetCached(0x24, static_cast<BYTE>(std::min<DWORD>(acc, 255)));
    const DWORD r1f = m_pAsic->GetCached(0x1F);
    SetFeed(r1f);

    // Rounding up to whole units can take m past k; those extra entries already hold the target
    // period, so the sum still matches what is run.
    const DWORD m = std::min(acc * s, entries);
    uint64_t sum = 0;
    // Table periods were scaled up by r for the motor clock; dividing brings them back to the
    // scale of the line period.
    for (DWORD i = 0; i < m; ++i)
        sum += r != 1 ? (periods[i] + 1u) / r : periods[i];
    const uint64_t last = r != 1 ? (periods[m - 1] + 1u) / r : periods[m - 1];
    const uint64_t lp0 = std::max<DWORD>(lperiod0, 1);
    // Clocks from the start of the slope to the end of the feed, reduced to a position within one
    // line. A sum of 10000, a last period of 500, a feed of 16 and a line period of 6000 give
    // 17500 % 6000 = 5500. A feed of 0 is fine too: the factor wraps to -1, and sum already
    // contains last.
    m_pAsic->SetCachedValue(0x63, 3, static_cast<DWORD>((sum + (static_cast<uint64_t>(r1f) - 1) * last) % lp0));
    if (m_pAsic->GetCached(0x02) & 0x40) {
        m_pAsic->SetCachedValue(0x60, 3, 0);
    } else {
        const uint64_t r22 = m_pAsic->GetCached(0x22);
        m_pAsic->SetCachedValue(0x60, 3, static_cast<DWORD>((sum + (r22 * s - 1) * last) % lp0));
        CMotor table2;
        LoadMotorTable(entries, &table2, adapter ? m_MotorB2 : m_Motor2, 0);
        table2.ConfigureTiming(clock, GetMotorDivisor(), stepFactor, 1u << GetTgTime());
        std::vector<WORD> periods2(entries);
        table2.BuildSlope(periods2.data(), entries, clamped);
        result = DownloadMotorTable(2, entries, periods2.data());
    }
    if (m_pAsic->GetCached(0xAB) & 0x04) {
        m_pAsic->SetCached(0x69, m_pAsic->GetCached(0x21));
    } else {
        // The third table starts from v, the speed at which the first slope ends, and is converted
        // without a target period.
        CMotor table3;
        LoadMotorTable(255, &table3, adapter ? m_MotorB3 : m_Motor3, v);
        table3.SetFinalSpeed(v);
        table3.ConfigureTiming(clock, GetMotorDivisor(), stepFactor, 1u << GetTgTime());
        std::vector<WORD> periods3(255);
        table3.ToPeriods(periods3.data(), 255);
        result = DownloadMotorTable(3, 255, periods3.data());
        // The count times s must stay within the 255 entries just sent: with s = 4 it is capped at
        // 63, which uses 252.
        if (static_cast<DWORD>(m_pAsic->GetCached(0x69)) * s > 255)
            m_pAsic->SetCached(0x69, static_cast<BYTE>(255 / s));
    }
    m_pAsic->SetCached(0x02, static_cast<BYTE>(m_pAsic->GetCached(0x02) & ~0x08));
    if (adapter) {
        SetAdapterMotor(1);
        SetAdapterStep(stepFactor);
        SelectAdapterHomeSensor(1);
        if (work.dwFlags & kScanFlatbedCarriage)
            m_pAsic->SetCached(0x02, static_cast<BYTE>(m_pAsic->GetCached(0x02) | 0x10));
    } else {
        m_pAsic->SetCached(0x02, static_cast<BYTE>(m_pAsic->GetCached(0x02) | 0x10));
        SelectAdapterHomeSensor(0);
    }
    return result;
}

// Fills the tables with one constant period, so there is no acceleration. The registers are
// changed only after both downloads succeed.
int CDevice::StationarySlope()
{
    const DeviceScanRequest& work = m_WorkingScan;
    const uint64_t inner = static_cast<uint64_t>(work.dwYResolution) * GetLPeriod() * GetChannelsPerLine() /
                           (static_cast<uint64_t>(GetMotorDpi(0)) * GetScanStepFactor());
    const uint64_t period = GetPixelDivisor() * inner / GetMotorDivisor();
    std::vector<WORD> table(255, static_cast<WORD>(std::clamp<uint64_t>(period, 1, CMotor::kMaxPeriod)));
    const int first = DownloadMotorTable(1, 255, table.data());
    const int third = first && DownloadMotorTable(3, 255, table.data());
    if (!first || !third)
        return 0;
    m_pAsic->SetCached(0x21, 2);
    m_pAsic->SetCached(0x69, 12);
    m_pAsic->SetCachedValue(0x60, 3, 0);
    m_pAsic->SetCachedValue(0x63, 3, 512);
    m_pAsic->SetCached(0x02, static_cast<BYTE>((m_pAsic->GetCached(0x02) & ~0x38) | 0x40));
    m_pAsic->SetCached(0x1E, static_cast<BYTE>(m_pAsic->GetCached(0x1E) & 0xF0));
    m_pAsic->SetCached(0x9D, static_cast<BYTE>(m_pAsic->GetCached(0x9D) & ~0x0C));
    return 1;
}

// Programs the slope and, for scans that return the carriage, works out how far it has to travel
// back.
int CDevice::ProgramScanSlope(DWORD lines, DWORD top)
{
    const DeviceScanRequest& work = m_WorkingScan;
    if (work.dwFlags & kScanStationary)
        return StationarySlope();
    m_pLog->WriteFormatted("%s Step for scan", (m_pAsic->GetCached(0x67) & 0xC0) == 0 ? "FULL" : "HALF");
    const int result = DownloadScanSlope();
    if (work.dwFlags & kScanReturnCarriage) {
        const int64_t s = GetStepTimeFactor();
        const int64_t md = GetMotorDpi((work.dwFlags & kScanAdapterCarriage) ? 0 : 1);
        const int64_t unit = GetUnitDpi();
        // Both step counts are in units of s while the feed is in single steps; the total is then
        // converted to settings units.
        const int64_t slope = ((static_cast<int64_t>(m_pAsic->GetCached(0x69)) + m_pAsic->GetCached(0x21)) * s + GetFeed()) *
                              unit / (md * GetScanStepFactor());
        // Adds the window offset and the scanned lines, less a fifth of an inch. With 1200 units
        // per inch, 300 lines per inch, 3000 lines and a top of 100, that is slope + 12400 - 240.
        const int64_t distance = slope + (static_cast<int64_t>(lines) + top) * unit / std::max<DWORD>(work.dwYResolution, 1) - unit / 5;
        // With bit 0x20 set the fast move is prepared now and its result kept as the first-read
        // feed; otherwise the distance is stored for the return.
        if (m_pAsic->GetCached(0x02) & 0x20)
            m_WorkingScan.dwFirstReadFeed = static_cast<DWORD>(PrepareFastMove(static_cast<LONG>(distance), work.dwFlags, 0));
        else
            m_WorkingScan.lReturnDistance = static_cast<LONG>(distance);
    } else {
        m_pAsic->SetCached(0x02, static_cast<BYTE>(m_pAsic->GetCached(0x02) & ~0x20));
    }
    return result;
}
