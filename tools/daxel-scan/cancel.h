// Ctrl-C during a scan: the signal only sets a flag; a second thread turns it into SendAppEvent.
#pragma once

#include <atomic>
#include <thread>

#include "daxel/driver.h"

namespace daxelscan {

// Installs the SIGINT handler (once per process).
void InstallInterruptHandler();
bool Interrupted();

// While alive, watches for Ctrl-C and sends D_EVENT_SW_CANCEL for the session from its own thread:
// the scanning thread is inside a driver call when it matters.
class CCancelWatcher {
public:
    CCancelWatcher(IEventNotify* notify, ULONG session);
    ~CCancelWatcher();
    CCancelWatcher(const CCancelWatcher&) = delete;
    CCancelWatcher& operator=(const CCancelWatcher&) = delete;
    bool Sent() const { return m_sent; }

private:
    void Run();

    IEventNotify* m_notify;
    ULONG m_session;
    std::atomic<bool> m_stop{false};
    std::atomic<bool> m_sent{false};
    std::thread m_thread;
};

}  // namespace daxelscan
