// The real clock on Win32: GetTickCount, the performance counter and Sleep.
#include "platform/clock.h"

namespace platform {

namespace {

class CRealClock : public IClock {
public:
    DWORD GetTickCount() override { return ::GetTickCount(); }

    uint64_t GetMicroseconds() override
    {
        LARGE_INTEGER frequency, counter;
        if (!QueryPerformanceFrequency(&frequency) || !QueryPerformanceCounter(&counter) || frequency.QuadPart <= 0)
            return static_cast<uint64_t>(GetTickCount64()) * 1000u;
        // Split so that counter * 1000000 cannot overflow.
        const uint64_t f = static_cast<uint64_t>(frequency.QuadPart);
        const uint64_t c = static_cast<uint64_t>(counter.QuadPart);
        return (c / f) * 1000000u + (c % f) * 1000000u / f;
    }

    void Sleep(DWORD milliseconds) override { ::Sleep(milliseconds); }
};

}  // namespace

IClock* RealClock()
{
    static CRealClock clock;
    return &clock;
}

}  // namespace platform
