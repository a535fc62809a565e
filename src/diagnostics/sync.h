// Small lock classes of the driver: a critical section, its scope guard, and a named cross-process lock.
#pragma once

#include <memory>
#include <string>

#include "platform/sync.h"
#include "platform/types.h"

// One in-process recursive lock.
class CCriticalSection2 {
public:
    CCriticalSection2() = default;
    virtual ~CCriticalSection2() = default;
    CCriticalSection2(const CCriticalSection2&) = delete;
    CCriticalSection2& operator=(const CCriticalSection2&) = delete;

    void Enter() { m_section.Enter(); }
    void Leave() { m_section.Leave(); }

private:
    platform::CriticalSection m_section;
};

// Enters the section for the life of the scope:  CAutoCriticalSection guard(g_sessionSection);
class CAutoCriticalSection {
public:
    explicit CAutoCriticalSection(CCriticalSection2& section) : m_section(section) { m_section.Enter(); }
    virtual ~CAutoCriticalSection() { m_section.Leave(); }
    CAutoCriticalSection(const CAutoCriticalSection&) = delete;
    CAutoCriticalSection& operator=(const CAutoCriticalSection&) = delete;

private:
    CCriticalSection2& m_section;
};

// A lock shared by every process that names the same resource: a named semaphore of count 1.
// The name has every '\' and ':' removed, so a file path can name it. A null or empty name
// makes a resource that never locks.
class CLockableResource {
public:
    explicit CLockableResource(const char* name);
    virtual ~CLockableResource();  // unlocks when this process holds it, then closes
    CLockableResource(const CLockableResource&) = delete;
    CLockableResource& operator=(const CLockableResource&) = delete;

    // True when obtained within timeoutMs (real clock; 0xFFFFFFFF waits for ever).
    bool Lock(DWORD timeoutMs);
    // Releases only when this process obtained it.
    void Unlock();

    // The object name after the '\' and ':' are removed (empty when no semaphore was made).
    const std::string& Name() const { return m_name; }

private:
    std::string m_name;
    std::unique_ptr<platform::NamedSemaphore> m_semaphore;
    DWORD m_ownerProcessId = 0;
};
