// CMotor: a motor speed table and its conversion into the controller's 16-bit step periods.
#pragma once

#include <vector>

#include "platform/types.h"

class CMotor {
public:
    static constexpr DWORD kMaxPeriod = 65535;

    CMotor() = default;
    virtual ~CMotor();

    // Replaces the table with `count` zero speeds.
    void AllocateTable(DWORD count);
    void SetFinalSpeed(DWORD speed) { m_dwFinalSpeed = speed; }
    DWORD GetFinalSpeed() const { return m_dwFinalSpeed; }
    // entry 0 = start, entry i = top x (i / (count - 1))^(100 / curve), raised to start at the
    // beginning of the curve.
    void GenerateTable(DWORD count, DWORD start, DWORD finalSpeed, DWORD top, DWORD curve);
    // clock = MHz x 10^6, factor = divisor x step factor x 2^TGTIME. 0 when the first period
    // does not fit 16 bits; callers do not rely on the result.
    int ConfigureTiming(DWORD clockMHz, DWORD motorDivisor, DWORD stepFactor, DWORD tgFactor);
    // Periods of the first min(n, entries) speeds, clamped to 1 .. 65535; returns that count.
    DWORD ToPeriods(WORD* out, DWORD n) const;
    // ToPeriods, then everything from the first period at or below `target` is the target
    // (-1: the final speed's period). Returns the acceleration length including that entry.
    DWORD BuildSlope(WORD* out, DWORD n, LONG target) const;

    DWORD GetCount() const { return static_cast<DWORD>(m_Table.size()); }
    DWORD& Entry(DWORD i) { return m_Table[i]; }
    DWORD Entry(DWORD i) const { return m_Table[i]; }
    DWORD Period(DWORD speed) const;

private:
    std::vector<DWORD> m_Table;  // steps per second
    DWORD m_dwFinalSpeed = 0;
    LONG m_lClock = 0;      // Hz
    DWORD m_dwFactor = 1;
};
