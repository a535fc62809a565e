// Named cross-process lock built on the platform's named semaphore.
#include "diagnostics/sync.h"

#include "platform/system.h"

// Turns a resource name into a semaphore whose single count Lock takes and Unlock gives back.
// Without a semaphore, Lock returns false and Unlock does nothing. A successful Lock records the
// process id, which Unlock checks, so a timed-out wait gives back nothing.
CLockableResource::CLockableResource(const char* name)
{
    if (name == nullptr || *name == '\0')
        return;
    for (const char* p = name; *p != '\0'; ++p)
        if (*p != '\\' && *p != ':')
            m_name += *p;
    auto semaphore = std::make_unique<platform::NamedSemaphore>();
    if (semaphore->Create(m_name, 1, 1))
        m_semaphore = std::move(semaphore);
}

CLockableResource::~CLockableResource()
{
    Unlock();
}

bool CLockableResource::Lock(DWORD timeoutMs)
{
    if (!m_semaphore)
        return false;
    if (m_semaphore->Wait(timeoutMs) != platform::WaitResult::Acquired)
        return false;
    m_ownerProcessId = platform::CurrentProcessId();
    return true;
}

void CLockableResource::Unlock()
{
    if (!m_semaphore || m_ownerProcessId != platform::CurrentProcessId())
        return;
    m_semaphore->Release();
    // Clearing the id turns a second Unlock, such as the destructor's, into a no-op.
    m_ownerProcessId = 0;
}
