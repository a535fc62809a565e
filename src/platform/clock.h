// Millisecond clocks: the real one and a virtual one whose sleeps advance time at once.
#pragma once

#include <atomic>
#include <cstdint>

#include "platform/types.h"

namespace platform {

// Every wait on the hardware goes through the clock of the device's transport.
class IClock {
public:
    virtual ~IClock() = default;
    // Milliseconds since an arbitrary start, wrapping at 2^32 like GetTickCount.
    virtual DWORD GetTickCount() = 0;
    // Microseconds since the same start, for models that need finer time.
    virtual uint64_t GetMicroseconds() = 0;
    virtual void Sleep(DWORD milliseconds) = 0;
};

// The process's real clock (GetTickCount/Sleep, CLOCK_MONOTONIC/nanosleep). Never null.
IClock* RealClock();

// Virtual time: a sleep advances time at once and never blocks. Thread-safe.
class CVirtualClock : public IClock {
public:
    explicit CVirtualClock(uint64_t startMicroseconds = 0) : m_micros(startMicroseconds) {}
    DWORD GetTickCount() override { return static_cast<DWORD>(m_micros.load() / 1000); }
    uint64_t GetMicroseconds() override { return m_micros.load(); }
    void Sleep(DWORD milliseconds) override { Advance(static_cast<uint64_t>(milliseconds) * 1000); }
    void Advance(uint64_t microseconds) { m_micros.fetch_add(microseconds); }

private:
    std::atomic<uint64_t> m_micros;
};

}  // namespace platform
