// The SIGINT flag and the thread that forwards it to the driver as a cancel request.
#include "cancel.h"

#include <chrono>
#include <csignal>

namespace daxelscan {

namespace {

std::atomic<bool> g_interrupted{false};
static_assert(std::atomic<bool>::is_always_lock_free, "the signal handler needs a lock-free flag");

// A second Ctrl-C ends the program at once, as it would without this handler.
extern "C" void OnInterrupt(int)
{
    g_interrupted = true;
    std::signal(SIGINT, SIG_DFL);
}

}  // namespace

void InstallInterruptHandler()
{
    std::signal(SIGINT, OnInterrupt);
}

bool Interrupted()
{
    return g_interrupted;
}

CCancelWatcher::CCancelWatcher(IEventNotify* notify, ULONG session) : m_notify(notify), m_session(session)
{
    m_thread = std::thread([this] { Run(); });
}

CCancelWatcher::~CCancelWatcher()
{
    m_stop = true;
    m_thread.join();
}

void CCancelWatcher::Run()
{
#ifdef _WIN32
    const bool com = SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED));
#endif
    while (!m_stop) {
        if (g_interrupted && !m_sent) {
            ULONG code = 0;
            m_notify->SendAppEvent(m_session, D_EVENT_SW_CANCEL, &code);
            m_sent = true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
#ifdef _WIN32
    if (com)
        CoUninitialize();
#endif
}

}  // namespace daxelscan
