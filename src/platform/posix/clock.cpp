// The real clock on POSIX: CLOCK_MONOTONIC and nanosleep.
#include "platform/clock.h"

#include <cerrno>
#include <ctime>

namespace platform {

namespace {

class CRealClock : public IClock {
public:
    DWORD GetTickCount() override { return static_cast<DWORD>(GetMicroseconds() / 1000); }

    uint64_t GetMicroseconds() override
    {
        timespec now{};
        clock_gettime(CLOCK_MONOTONIC, &now);
        return static_cast<uint64_t>(now.tv_sec) * 1000000u + static_cast<uint64_t>(now.tv_nsec) / 1000u;
    }

    void Sleep(DWORD milliseconds) override
    {
        timespec left{static_cast<time_t>(milliseconds / 1000), static_cast<long>(milliseconds % 1000) * 1000000L};
        // A signal cuts the sleep short; sleep the rest.
        while (nanosleep(&left, &left) != 0 && errno == EINTR) {
        }
    }
};

}  // namespace

IClock* RealClock()
{
    static CRealClock clock;
    return &clock;
}

}  // namespace platform
