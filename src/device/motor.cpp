// Motor tables and carriage movement: CMotor, table downloads, position, moves, homing and the scan end.
#include "device/motor.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "device/device.h"
#include "device/stagimg.h"
#include "device/system.h"
#include "diagnostics/log.h"
#include "hardware/gl122.h"
#include "hardware/usb.h"

// ---- CMotor

CMotor::~CMotor() = default;

void CMotor::AllocateTable(DWORD count)
{
    m_Table.assign(count, 0);
}

// Entry i is top x (i / (count - 1)) ^ (100 / curve), rounded, and entry 0 is start. With count 5,
// start 100, top 1000 and curve 200, the table is 100, 500, 707, 866, 1000. A curve of 100 is a
// straight line and 0 is treated as 100. finalSpeed does not shape the table; BuildSlope uses it
// later.
void CMotor::GenerateTable(DWORD count, DWORD start, DWORD finalSpeed, DWORD top, DWORD curve)
{
    AllocateTable(count);
    m_dwFinalSpeed = finalSpeed;
    if (count == 0)
        return;
    m_Table[0] = start;
    const double exponent = 100.0 / static_cast<double>(curve == 0 ? 100 : curve);
    for (DWORD i = 1; i < count; ++i) {
        const double x = static_cast<double>(i) / static_cast<double>(count - 1);
        m_Table[i] = static_cast<DWORD>(std::trunc(top * std::pow(x, exponent) + 0.5));
    }
    // The curve rises, so the loop can stop at the first entry that already reaches the start
    // speed.
    for (DWORD i = 1; i < count && m_Table[i] < start; ++i)
        m_Table[i] = start;
}

// Call this once the table is filled and before BuildSlope or ToPeriods, which divide by the
// factor set here. It returns 1 when the slowest entry fits the timer and the fastest still gives
// a period of at least 1. The clock and factor are stored even when it returns 0.
int CMotor::ConfigureTiming(DWORD clockMHz, DWORD motorDivisor, DWORD stepFactor, DWORD tgFactor)
{
    m_lClock = static_cast<LONG>(clockMHz * 1000000);
    m_dwFactor = std::max<DWORD>(motorDivisor * stepFactor * tgFactor, 1);
    if (m_Table.empty())
        return 0;
    if (Period(m_Table.front()) > kMaxPeriod)
        return 0;
    return m_Table.back() != 0 && m_lClock / (static_cast<int64_t>(m_Table.back()) * m_dwFactor) >= 1 ? 1 : 0;
}

DWORD CMotor::Period(DWORD speed) const
{
    // A speed of 0 is the slowest the timer can run.
    if (speed == 0)
        return kMaxPeriod + 1;
    // The period is clock / (speed x factor): 48 MHz, speed 2000 and factor 4 give 6000. The
    // 64-bit product keeps high speeds from overflowing.
    return static_cast<DWORD>(static_cast<int64_t>(m_lClock) / (static_cast<int64_t>(speed) * m_dwFactor));
}

// Converts at most the entries the table has and returns that number; words of out beyond it are
// not written.
DWORD CMotor::ToPeriods(WORD* out, DWORD n) const
{
    const DWORD count = std::min<DWORD>(n, static_cast<DWORD>(m_Table.size()));
    for (DWORD i = 0; i < count; ++i)
        out[i] = static_cast<WORD>(std::clamp<DWORD>(Period(m_Table[i]), 1, kMaxPeriod));
    return count;
}

// Converts the speeds to periods, cuts the ramp at the target period and returns the number of
// steps needed to reach it. A target of -1 means the period of the final speed. Periods 600, 400,
// 300, 250 with target 350 become 600, 400, 350, 350 and return 3. If the target is never reached,
// the whole ramp is kept and its length returned.
DWORD CMotor::BuildSlope(WORD* out, DWORD n, LONG target) const
{
    const DWORD count = ToPeriods(out, n);
    int64_t wanted = target == -1 ? Period(m_dwFinalSpeed) : target;
    wanted = std::clamp<int64_t>(wanted, 1, kMaxPeriod);
    DWORD i = 0;
    while (i < count && out[i] > wanted)
        ++i;
    if (i >= count)
        return count;
    std::fill(out + i, out + count, static_cast<WORD>(wanted));
    return i + 1;
}

// ---- Tables and position

int CDevice::LoadMotorTable(DWORD count, CMotor* motor, SettingRef key, DWORD override)
{
    if (!motor)
        return 0;
    // A string setting names a text table of speeds. A numeric one gives start, final speed, top
    // and curve for GenerateTable.
    if (key && key->IsString()) {
        const char* name = key->pszText;
        m_pLog->WriteFormatted("MotorTable: Name-%s, Table=%s, steps=%d", key->pszName ? key->pszName : "", name,
                               static_cast<int>(count));
        const char* dot = std::strrchr(name, '.');
        // A digit after the last dot of the table name divides every speed, so an entry of 3000 in
        // a table whose name ends in ".4" is stored as 750.
        DWORD divisor = (dot && dot[1] >= '0' && dot[1] <= '9') ? static_cast<DWORD>(dot[1] - '0') : 1;
        if (divisor == 0)
            divisor = 1;
        const char* text = nullptr;
        const DWORD length = CSystem::Instance().GetMotorTableText(&text, name);
        motor->AllocateTable(count);
        DWORD stored = 0;
        const char* p = text;
        const char* end = text ? text + length : nullptr;
        // Anything that is not a digit separates numbers, and a fraction is dropped, so 1250.75 is
        // read as 1250. Values that read as 0 are skipped.
        while (p && p < end && *p && stored < count) {
            while (p < end && *p && (*p < '0' || *p > '9'))
                ++p;
            if (p >= end || !*p)
                break;
            DWORD value = 0;
            while (p < end && *p >= '0' && *p <= '9')
                value = value * 10 + static_cast<DWORD>(*p++ - '0');
            while (p < end && ((*p >= '0' && *p <= '9') || *p == '.'))
                ++p;
            if (value > 0)
                motor->Entry(stored++) = value / divisor;
        }
        // A table without a single speed runs at the one-step speed rather than at speed 0.
        const DWORD last = stored > 0 ? motor->Entry(stored - 1) : (m_OneStepPPS ? m_OneStepPPS->Value(0, 2000) : 2000);
        // A short table is filled up with its last speed, which also becomes the final speed, so
        // that BuildSlope finds its target within the table.
        for (DWORD i = stored; i < count; ++i)
            motor->Entry(i) = last;
        motor->SetFinalSpeed(last);
        return 1;
    }
    const DWORD start = key ? key->Value(0) : 0;
    DWORD finalSpeed = key ? key->Value(1) : 0;
    DWORD top = key ? key->Value(2) : 0;
    const DWORD curve = key ? key->Value(3, 100) : 100;
    // A nonzero override replaces both the final speed and the top of the curve, but not the start
    // speed.
    if (override != 0)
        finalSpeed = top = override;
    motor->GenerateTable(count, start, finalSpeed, top, curve);
    return 1;
}

// The write address depends on the slot: slot 4 gives (4 + 7) x 2048 = 22528. After a successful
// write the address goes back to 0. The periods are sent low byte first.
int CDevice::DownloadMotorTable(int slot, DWORD count, const WORD* periods)
{
    std::vector<BYTE> bytes(2 * static_cast<size_t>(count));
    for (DWORD i = 0; i < count; ++i) {
        bytes[2 * i] = static_cast<BYTE>(periods[i] & 0xFF);
        bytes[2 * i + 1] = static_cast<BYTE>(periods[i] >> 8);
    }
    return m_pAsic->WriteRegisterValue(0x5B, 2, static_cast<DWORD>(slot + 7) * 2048) &&
           m_pAsic->WriteMemoryData(bytes.data(), static_cast<DWORD>(bytes.size())) &&
           m_pAsic->WriteRegisterValue(0x5B, 2, 0);
}

// A failed read returns 0, which is also a valid position; only ok tells them apart.
LONG CDevice::ReadPositionSteps(int* ok)
{
    DWORD value = 0;
    const int read = m_pAsic->ReadRegisterValue(0x48, 3, &value);
    if (ok)
        *ok = read;
    if (!read)
        return 0;
    return PositionSteps(value);
}

// The counter is a 21-bit two's complement number: 0x1FFFFF is -1 and 0x100000 is -1048576.
LONG CDevice::PositionSteps(DWORD registerValue)
{
    registerValue &= 0x1FFFFF;
    LONG steps = static_cast<LONG>(registerValue);
    if (registerValue & 0x100000)
        steps -= 0x200000;
    return steps;
}

// Splits a move into equal ramps and a constant part. The ramps are counted in units of s steps
// and capped at half the move. For 1000 steps, k = 300 and s = 4, accel is 75 and feed is 1000 - 2
// x 75 x 4 = 400. Both results are at least 1.
void CDevice::MoveCounts(int64_t steps, DWORD k, DWORD s, DWORD* accel, DWORD* feed)
{
    s = std::max<DWORD>(s, 1);
    const int64_t half = std::min<int64_t>(k, (steps - 1) / 2);
    const DWORD a = static_cast<DWORD>(std::max<int64_t>(half / s, 1));
    *accel = a;
    *feed = static_cast<DWORD>(std::max<int64_t>(steps - 2 * static_cast<int64_t>(a) * s, 1));
}

LONG CDevice::GetCarriagePosition(int index)
{
    const LONG steps = ReadPositionSteps();
    const LONG md = static_cast<LONG>(std::max<DWORD>(GetMotorDpi(index), 1));
    // The counter runs at four times the motor resolution. At 600 motor dpi and 1200 units per
    // inch, 2400 steps are 1200 units, or one inch. The 64-bit product avoids overflow.
    return static_cast<LONG>(static_cast<int64_t>(steps) * GetUnitDpi() / (md * 4));
}

int CDevice::ResetPositionCounter()
{
    BYTE r = m_pAsic->GetCached(0x0D);
    if (!m_pAsic->WriteRegister(0x0D, r | 0x04))
        return 0;
    return m_pAsic->WriteRegister(0x0D, static_cast<BYTE>(r & ~0x04));
}

// busy is 0 after a failed read as well, so the return value has to be checked before trusting it.
int CDevice::IsMotorBusy(int* busy)
{
    BYTE regs[2] = {};
    const int ok = m_pAsic->ReadRegisterBlock(0x40, 2, regs);
    if (busy)
        *busy = ok ? (regs[1] & 0x01) : 0;
    return ok;
}

// Returns 1 only if the motor has stopped and bit 0x08 of register 0x41 is set. A read error, a
// time-out and a stop with that bit clear all give 0. The status is read before the time is
// checked, so even a time-out of 0 polls once.
int CDevice::WaitMotorStopPolling(DWORD timeoutMs, DWORD sleepMs)
{
    const DWORD start = Now();
    for (;;) {
        BYTE regs[2] = {};
        if (!m_pAsic->ReadRegisterBlock(0x40, 2, regs))
            return 0;
        if (!(regs[1] & 0x01))
            return (regs[1] & 0x08) ? 1 : 0;
        if (Now() - start >= timeoutMs)
            return 0;
        if (sleepMs)
            Sleep(sleepMs);
    }
}

int CDevice::WaitMotorStop(DWORD timeoutMs)
{
    return WaitMotorStopPolling(timeoutMs, 0);
}

void CDevice::SetAdapterMotor(int on)
{
    BYTE r = m_pAsic->GetCached(0x6B);
    m_pAsic->SetCached(0x6B, on ? (r | 0x01) : (r & ~0x01));
    ApplySettingList("MotorControl", "TA_MotorEnable", on ? 0 : 1);
}

void CDevice::SelectAdapterHomeSensor(int on)
{
    ApplySettingList("MotorControl", "TA_HomeSel", on ? 0 : 1);
}

// A factor other than 1, 2, 4 or 8 leaves the current step setting unchanged.
void CDevice::SetAdapterStep(DWORD factor)
{
    const char* key = nullptr;
    switch (factor) {
    case 1: key = "TA_Step1"; break;
    case 2: key = "TA_Step2"; break;
    case 4: key = "TA_Step4"; break;
    case 8: key = "TA_Step8"; break;
    default: return;
    }
    ApplySettingList("MotorControl", key, 0);
}

// ---- Moves

namespace {
// Changes only the cached value. The callers send it to the chip afterwards with
// WriteCachedRegister or Flush.
void SetBit(CGL122* asic, int reg, BYTE bits, bool on)
{
    const BYTE r = asic->GetCached(reg);
    asic->SetCached(reg, on ? static_cast<BYTE>(r | bits) : static_cast<BYTE>(r & ~bits));
}
}  // namespace

// The distance is in GetUnitDpi units, and its sign becomes the direction bit 0x04 of register
// 0x02. With wait set, the call returns after the motor has stopped or fails after kMoveLimitMs;
// otherwise it returns while the carriage is still moving.
int CDevice::Move(LONG distance, int wait, DWORD flags, int slow)
{
    const DWORD s = GetStepTimeFactor();
    CMotor motor;
    SetBit(m_pAsic.get(), 0x6B, 0x80, true);
    m_pAsic->WriteCachedRegister(0x6B);
    Sleep(200);
    SetBit(m_pAsic.get(), 0x02, 0x04, distance < 1);
    if (distance < 1)
        distance = -distance;
    SetBit(m_pAsic.get(), 0x02, 0x01, false);

    const DWORD entries = 255 * s;
    const bool adapter = (flags & kScanAdapterCarriage) != 0;
    if (slow) {
        const DWORD pps = m_OneStepPPS ? m_OneStepPPS->Value(0, 2000) : 2000;
        // The slow ramp rises from 100 to the one-step speed, steeply at first because of curve
        // 200.
        motor.GenerateTable(entries, 100, pps, pps, 200);
    } else {
        LoadMotorTable(entries, &motor, adapter ? m_MotorB4 : m_Motor4, 0);
    }
    const DWORD f = GetFastStepFactor();
    motor.ConfigureTiming(static_cast<DWORD>(m_pAsic->GetSystemClock()), GetMotorDivisor(), f, 1u << GetTgTime());
    std::vector<WORD> periods(entries);
    const DWORD k = motor.BuildSlope(periods.data(), entries, -1);
    const int result = DownloadMotorTable(4, entries, periods.data());
    if (!result)
        return 0;

    // Taken after the direction bit was set and bit 0x01 cleared, so those two changes survive the
    // restore below.
    const BYTE saved02 = m_pAsic->GetCached(0x02);
    const BYTE saved6A = m_pAsic->GetCached(0x6A);
    const DWORD savedFeed = GetFeed();
    const int64_t md = GetMotorDpi(adapter ? 0 : 1);
    // At 600 motor dpi, f = 4 and 1200 units per inch, a distance of 1200 becomes 2400 steps.
    const int64_t steps = md * f * distance / std::max<DWORD>(GetUnitDpi(), 1);
    DWORD a = 0, feed = 0;
    MoveCounts(steps, k, s, &a, &feed);
    m_pAsic->SetCached(0x6A, static_cast<BYTE>(std::min<DWORD>(a, 255)));
    SetFeed(feed);
    if (adapter) {
        SetAdapterMotor(1);
        SetAdapterStep(f);
        SetBit(m_pAsic.get(), 0x02, 0x10, (flags & kScanFlatbedCarriage) != 0);
    } else {
        SetAdapterMotor(0);
        SetBit(m_pAsic.get(), 0x02, 0x10, true);
    }
    SetBit(m_pAsic.get(), 0x02, 0x08, true);
    m_pAsic->Flush();
    // Written after Flush, so that the ramp, feed and direction are already in the chip.
    m_pAsic->WriteRegister(0x0F, 1);
    // The scan programming after the move expects its own values in the cache.
    m_pAsic->SetCached(0x02, saved02);
    m_pAsic->SetCached(0x6A, saved6A);
    // The restored values must not reach the chip with the next Flush while this move is still
    // running, so their dirty marks are removed. Registers 0x3D to 0x3F get the same treatment
    // after SetFeed.
    m_pAsic->ClearDirty(0x02);
    m_pAsic->ClearDirty(0x6A);
    SetFeed(savedFeed);
    for (int r = 0x3D; r <= 0x3F; ++r)
        m_pAsic->ClearDirty(r);

    if (wait) {
        const DWORD start = Now();
        int busy = 1;
        // A failed status read ends the wait in the same way as a stopped motor.
        while (m_pAsic && IsMotorBusy(&busy) && busy) {
            if (Now() - start >= kMoveLimitMs) {
                m_pLog->WriteFormatted(0x80000040, "Move: motor still busy after %u ms", kMoveLimitMs);
                return Fail(12);
            }
            Sleep(100);
        }
    }
    return result;
}

// Runs a long slow move backwards and then polls until the motor is idle. A result of 1 means that
// the motor stopped; the home bit itself is not checked.
int CDevice::MoveHome(int adapter)
{
    const BYTE r = m_pAsic->GetCached(0x68);
    m_pAsic->WriteRegister(0x68, static_cast<BYTE>((r & 0x3F) | 0x40));
    Move(-62400, 1, adapter ? kScanAdapterCarriage : kScanFlatbedCarriage, 1);
    const DWORD start = Now();
    for (;;) {
        BYTE v = 0;
        if (!m_pAsic->ReadRegister(0x41, &v))
            return 0;
        if (!(v & 0x01))
            return 1;
        if (Now() - start >= kMoveLimitMs)
            return Fail(12);
        Sleep(100);
    }
}

// The adapter carriage goes first, and only if GetSenior reports one. The sensor choice is flushed
// before each read because bit 0x08 of register 0x41 belongs to the selected sensor. A set bit
// means that no move is needed. The flatbed sensor stays selected at the end.
int CDevice::HomeCarriages()
{
    BYTE v = 0;
    if (GetSenior()) {
        SelectAdapterHomeSensor(1);
        m_pAsic->Flush();
        if (m_pAsic->ReadRegister(0x41, &v) && !(v & 0x08))
            MoveHome(1);
    }
    SelectAdapterHomeSensor(0);
    m_pAsic->Flush();
    if (m_pAsic->ReadRegister(0x41, &v) && !(v & 0x08))
        MoveHome(0);
    return 1;
}

// Builds and downloads separate ramps for speeding up and slowing down, and returns the number of
// steps between them, or -1 if the first download fails. The caller passes the result to SetFeed
// and starts the motor itself.
LONG CDevice::PrepareFastMove(LONG distance, DWORD flags, int mode)
{
    const DWORD s = GetStepTimeFactor();
    const DWORD e1 = 255 * s;
    // With s = 4, e1 is 1020 and e2 is 252, unless mode 1 makes both 1020.
    DWORD e2 = (255 / s) * s;
    if (mode == 1)
        e2 = e1;
    SetBit(m_pAsic.get(), 0xAB, 0x02, mode == 1);
    const bool adapter = (flags & kScanAdapterCarriage) != 0;
    CMotor accel, decel;
    LoadMotorTable(e1, &accel, adapter ? m_MotorB4 : m_Motor4, 0);
    LoadMotorTable(e2, &decel, adapter ? m_MotorB5 : m_Motor5, 0);
    SetBit(m_pAsic.get(), 0x02, 0x01, true);
    const DWORD f = GetFastStepFactor();
    const DWORD clock = static_cast<DWORD>(m_pAsic->GetSystemClock());
    accel.ConfigureTiming(clock, GetMotorDivisor(), f, 1u << GetTgTime());
    decel.ConfigureTiming(clock, GetMotorDivisor(), f, 1u << GetTgTime());
    std::vector<WORD> pa(e1), pd(std::max(e1, e2));
    accel.BuildSlope(pa.data(), e1, -1);
    decel.BuildSlope(pd.data(), e2, -1);

    const int64_t md = GetMotorDpi(adapter ? 1 : 0);
    const int64_t steps = md * f * distance / std::max<DWORD>(GetUnitDpi(), 1);
    DWORD accelUnits = 0, u = 0;
    int64_t feed = 0;
    // The move is too short for both full ramps, so it speeds up for half the steps and then looks
    // for a matching place in the slowing ramp.
    if (steps <= static_cast<int64_t>(e1 + e2)) {
        const DWORD h = static_cast<DWORD>(std::max<int64_t>(steps / 2 / s, 1));
        const WORD v = pa[std::min<DWORD>(h * s, e1) - 1];
        LONG d = static_cast<LONG>(e2) - 1;
        // The slowing table also runs from slow to fast, so the search goes back from its fast end
        // to a period no shorter than v. For 800 steps, s = 4 and two equal 1020-entry ramps still
        // falling there, h is 100, d stops at 399, u is 99 and feed is 800 - 199 x 4 = 4.
        while (d >= 0 && pd[static_cast<size_t>(d)] < v)
            d -= static_cast<LONG>(s);
        // No usable entry is slow enough, so the first s entries are set to the speed reached and
        // the slowing ramp becomes one unit long.
        if (d < static_cast<LONG>(s)) {
            std::fill(pd.begin(), pd.begin() + s, v);
            d = static_cast<LONG>(s);
        }
        u = static_cast<DWORD>(d) / s;
        feed = std::max<int64_t>(steps - static_cast<int64_t>(u + h) * s, 1);
        accelUnits = h;
    } else {
        accelUnits = e1 / s;
        u = e2 / s;
        feed = steps - e1 - e2;
    }
    if (!DownloadMotorTable(4, e1, pa.data()))
        return -1;
    if (mode == 1)
        DownloadMotorTable(2, e1, pd.data());
    else
        DownloadMotorTable(5, e2, pd.data());
    m_pAsic->SetCached(0x6A, static_cast<BYTE>(std::min<DWORD>(accelUnits, 255)));
    m_pAsic->SetCached(0x5F, static_cast<BYTE>(std::min<DWORD>(u, 255)));
    SetBit(m_pAsic.get(), 0x02, 0x80, true);

    if ((flags & kScanAdapterCarriage) && (flags & kScanPreview)) {
        CMotor table;
        LoadMotorTable(e1, &table, m_Motor4, 0);
        // Must come before BuildSlope, which takes its target from the final speed when it is
        // given -1.
        table.SetFinalSpeed(2000);
        table.ConfigureTiming(clock, GetMotorDivisor(), GetScanStepFactor(), 1u << GetTgTime());
        std::vector<WORD> p1(e1);
        const DWORD k = table.BuildSlope(p1.data(), e1, -1);
        DownloadMotorTable(1, e1, p1.data());
        // The step count is rounded up to whole units of s: k = 10 with s = 4 gives 3.
        m_pAsic->SetCached(0x21, static_cast<BYTE>(std::min<DWORD>((k + s - 1) / s, 255)));
    }
    return static_cast<LONG>(feed);
}

// ---- Scan end

void CDevice::StopPart(bool stoppedEarlyCheck)
{
    StopRequests();
    m_pAsic->EndImageRead();
    // The scan is ending with data still to fetch. Clearing bit 0x20 also matters to EndScan and
    // EndScanBlocking, which make the return move themselves only when it is clear.
    if (stoppedEarlyCheck && m_qwBytesToFetch > 0) {
        SetBit(m_pAsic.get(), 0x02, 0x20, false);
        m_pAsic->WriteCachedRegister(0x02);
        m_pAsic->WriteRegister(0x20, 0xFF);
        m_pAsic->WriteRegisterValue(0x35, 3, 0);
    }
    SetBit(m_pAsic.get(), 0x01, 0x01, false);
    m_pAsic->WriteCachedRegister(0x01);
    m_dwEndTime = Now();
}

// Starts the return and comes back without waiting for the motor to stop. The caller must make
// sure that the previous movement has ended.
void CDevice::ReturnMove(LONG distance, DWORD flags, DWORD settleMs)
{
    const BYTE tg = m_pAsic->GetCached(0x1C);
    m_pAsic->SetCached(0x1C, static_cast<BYTE>(tg & ~0x07));
    if (flags & kScanAdapterCarriage)
        SetAdapterStep(GetFastStepFactor());
    SetFeed(static_cast<DWORD>(PrepareFastMove(distance, flags, 1)) & 0xFFFFFF);
    // 0x0C includes 0x04, the bit Move sets for backward travel.
    SetBit(m_pAsic.get(), 0x02, 0x0C, true);
    m_pAsic->SetCached(0x67, static_cast<BYTE>((m_pAsic->GetCached(0x67) & 0x3F) | 0x40));
    m_pAsic->SetCached(0x68, static_cast<BYTE>((m_pAsic->GetCached(0x68) & 0x3F) | 0x40));
    SetBit(m_pAsic.get(), 0x6B, 0x80, true);
    m_pAsic->WriteCachedRegister(0x6B);
    m_pAsic->Flush();
    Sleep(settleMs);
    m_pAsic->WriteRegister(0x0F, 0xFF);
    Sleep(10);
}

// A completed scan uses the planned distance. An interrupted one first lets the motor stop and
// then measures: at position 6000, with a start at 1200 and 1200 units per inch, the distance is
// 6000 - 1200 - 240 = 4560.
LONG CDevice::ComputeReturnDistance(DWORD sleepBetweenReads)
{
    LONG distance = m_WorkingScan.lReturnDistance;
    if (m_qwBytesToFetch > 0) {
        WaitMotorStopPolling(2000, sleepBetweenReads);
        const LONG now = GetCarriagePosition(0);
        distance = now - m_WorkingScan.lCarriagePosition - static_cast<LONG>(GetUnitDpi() / 5);
        m_WorkingScan.lReturnPosition = m_RequestedScan.lReturnPosition = now;
    }
    return distance;
}

// Switches sensor and motor back to the flatbed only after the adapter carriage has had up to 6
// seconds to stop. If the home bit is already set, no move follows.
void CDevice::FlatbedReturnAfterAdapter(DWORD sleepBetweenReads)
{
    WaitMotorStopPolling(6000, sleepBetweenReads);
    SelectAdapterHomeSensor(0);
    SetAdapterMotor(0);
    m_pAsic->Flush();
    BYTE v = 0;
    if (m_pAsic->ReadRegister(0x41, &v) && !(v & 0x08)) {
        SetBit(m_pAsic.get(), 0x6B, 0x80, true);
        m_pAsic->WriteCachedRegister(0x6B);
        Sleep(100);
        const LONG shading = m_ShadingPos ? static_cast<LONG>(m_ShadingPos->Value(0)) : 0;
        const LONG warm = m_WarmupArea ? static_cast<LONG>(m_WarmupArea->Value(1)) : 0;
        ReturnMove(shading + warm - static_cast<LONG>(GetUnitDpi() / 5), kScanFlatbedCarriage, 100);
    }
}

// Lamp restore of the stop part: a pass that lit other lamps puts the caller's lamps back.
static void RestoreLamp(CDevice* device, DWORD lamp)
{
    const DWORD word = device->GetLampSelection();
    if (lamp != 0 && lamp != word) {
        // Mask 0x7000 removes the lamp bits but keeps the adapter bit, so 0xC000 with lamp 0x1000
        // becomes 0x9000. LampControl stores new lamp bits itself, so they have to be cleared
        // after it.
        device->LampControl(1, (word & ~0x7000u) | lamp);
        device->SetStoredLampBits(0);
    }
}

// Time already spent since the stop counts: with 100 ms asked for and 30 ms gone, it sleeps about
// 70 ms.
void CDevice::SleepUntilAfterEnd(DWORD ms)
{
    while (Now() - m_dwEndTime < ms)
        Sleep(ms - (Now() - m_dwEndTime));
}

// Carries out the scan end in stages, one stage or adjoining pair per call, with m_dwEndState
// remembering the progress. The result is always 1, so progress shows only in that state. EndScan
// can take over at any stage and does what is left.
int CDevice::ReturnCarriageStep()
{
    const DWORD flags = m_WorkingScan.dwFlags;
    switch (m_dwEndState) {
    case 0:
        StopPart(false);
        RestoreLamp(this, m_dwLampToRestore);
        m_dwEndState = 1;
        return 1;
    case 1:
        if (!(flags & kScanReturnCarriage))
            return 1;
        // With bit 0x20 set no return move is issued here, and the sequence goes straight to the
        // adapter stage.
        if (m_pAsic->GetCached(0x02) & 0x20) {
            m_dwEndState = 3;
            return 1;
        }
        SleepUntilAfterEnd(100);
        m_dwEndState = 2;
        [[fallthrough]];
    case 2:
        WaitMotorStopPolling(2000, 0);
        ReturnMove(ComputeReturnDistance(0), flags, 200);
        m_dwEndTime = Now();
        m_dwEndState = 3;
        return 1;
    case 3:
        if (!(flags & kScanAdapterCarriage) || !(flags & kScanReturnCarriage))
            return 1;
        SleepUntilAfterEnd(100);
        m_dwEndState = 4;
        [[fallthrough]];
    case 4:
        FlatbedReturnAfterAdapter(0);
        m_dwEndState = 5;
        return 1;
    default:
        return 1;
    }
}

// Finishes the stages that ReturnCarriageStep has not done: stop and lamp at state 0, the return
// move below state 3, the flatbed carriage below state 5. It then waits up to 6 seconds for the
// motor. Without a return move it records where the carriage stopped.
int CDevice::EndScan(DWORD lamp)
{
    const DWORD flags = m_WorkingScan.dwFlags;
    if (m_dwEndState == 0) {
        StopPart(true);
        RestoreLamp(this, lamp);
    }
    if (flags & kScanReturnCarriage) {
        if (m_dwEndState < 3 && !(m_pAsic->GetCached(0x02) & 0x20)) {
            WaitMotorStopPolling(2000, 100);
            ReturnMove(ComputeReturnDistance(100), flags, 200);
            m_dwEndTime = Now();
        }
        if (m_dwEndState < 5 && (flags & kScanAdapterCarriage))
            FlatbedReturnAfterAdapter(100);
        WaitMotorStopPolling(6000, 100);
    } else {
        WaitMotorStopPolling(2000, 100);
        const LONG now = GetCarriagePosition(0);
        m_WorkingScan.lReturnPosition = m_RequestedScan.lReturnPosition = now;
    }
    m_dwEndState = 5;
    return 1;
}

// Does nothing once the end sequence has begun. It waits for the scan movement to stop, starts the
// return move and leaves without waiting for that move to finish.
int CDevice::EndScanBlocking(DWORD lamp)
{
    if (m_dwEndState > 0)
        return 1;
    StopPart(true);
    RestoreLamp(this, lamp);
    m_dwEndState = 5;
    const DWORD flags = m_WorkingScan.dwFlags;
    if ((m_pAsic->GetCached(0x02) & 0x20) || !(flags & kScanReturnCarriage))
        return 1;
    WaitMotorStopPolling(2000, 100);
    const LONG distance = ComputeReturnDistance(100);
    const BYTE tg = m_pAsic->GetCached(0x1C);
    m_pAsic->SetCached(0x1C, static_cast<BYTE>(tg & ~0x07));
    if (flags & kScanAdapterCarriage)
        SetAdapterStep(GetFastStepFactor());
    SetBit(m_pAsic.get(), 0x02, 0x0C, true);
    m_pAsic->SetCached(0x67, static_cast<BYTE>((m_pAsic->GetCached(0x67) & 0x3F) | 0x40));
    m_pAsic->SetCached(0x68, static_cast<BYTE>((m_pAsic->GetCached(0x68) & 0x3F) | 0x40));
    SetBit(m_pAsic.get(), 0x6B, 0x80, true);
    m_pAsic->WriteCachedRegister(0x6B);
    SetFeed(static_cast<DWORD>(PrepareFastMove(distance, flags, 1)) & 0xFFFFFF);
    m_pAsic->Flush();
    if (flags & kScanAdapterCarriage) {
        const BYTE start[4] = {0xE8, 0x03, 0x00, 0x01};
        m_pUsb->WriteRegisters(CAsic::kRequestControl, 4, start, 0x1A);
    } else {
        Sleep(10);
        m_pAsic->WriteRegister(0x0F, 0xFF);
    }
    return 1;
}

// A preview goes through EndScanBlocking and can return while the carriage is still on its way
// back; other scans use EndScan, which waits for the motor.
int CDevice::FinishScan(DWORD lamp)
{
    if (m_RequestedScan.dwFlags & kScanPreview)
        EndScanBlocking(lamp);
    else
        EndScan(lamp);
    return 1;
}
