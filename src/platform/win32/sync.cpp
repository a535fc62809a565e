// Critical sections and named semaphores on Win32, with the scanner lock's restricted security.
#include "platform/sync.h"

#include <cstring>

namespace platform {

struct CriticalSection::Impl {
    CRITICAL_SECTION section;
};

CriticalSection::CriticalSection() : m_impl(std::make_unique<Impl>()) { InitializeCriticalSection(&m_impl->section); }
CriticalSection::~CriticalSection() { DeleteCriticalSection(&m_impl->section); }
void CriticalSection::Enter() { EnterCriticalSection(&m_impl->section); }
void CriticalSection::Leave() { LeaveCriticalSection(&m_impl->section); }
bool CriticalSection::TryEnter() { return TryEnterCriticalSection(&m_impl->section) != FALSE; }

bool RemoveNamedSemaphore(const std::string&) { return true; }

bool HasGlobalNamespace()
{
    // The NT family from 5.0 on shares "Global\" objects across terminal sessions. GetVersionExA
    // is deprecated but still answers this question.
    OSVERSIONINFOA info{};
    info.dwOSVersionInfoSize = sizeof info;
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    const BOOL ok = GetVersionExA(&info);
#pragma GCC diagnostic pop
    return ok && info.dwPlatformId == VER_PLATFORM_WIN32_NT && info.dwMajorVersion >= 5;
}

LONG AtomicRead(volatile LONG* target) { return InterlockedCompareExchange(target, 0, 0); }
LONG AtomicExchange(volatile LONG* target, LONG value) { return InterlockedExchange(target, value); }

namespace {

// What a user of the scanner lock needs: wait on it and release it. Not GENERIC_ALL, which would
// let any local user take ownership of the object or change its rights.
constexpr DWORD kLockAccess = SYNCHRONIZE | SEMAPHORE_MODIFY_STATE;  // 0x100002

// Local system, administrators, interactive and authenticated users, remote desktop users,
// power users, users, local service.
std::string RestrictedSddl()
{
    static const char* const kGroups[] = {"SY", "BA", "IU", "AU", "RD", "PU", "BU", "LS"};
    char ace[40];
    std::string sddl = "D:";
    for (const char* group : kGroups) {
        wsprintfA(ace, "(A;OICI;0x%lx;;;%s)", static_cast<unsigned long>(kLockAccess), group);
        sddl += ace;
    }
    return sddl;
}

using ConvertSddlFunction = BOOL(WINAPI*)(LPCSTR, DWORD, PSECURITY_DESCRIPTOR*, PULONG);

// Looked up at run time: without it the semaphore gets the default security.
PSECURITY_DESCRIPTOR RestrictedDescriptor()
{
    HMODULE advapi = GetModuleHandleA("advapi32.dll");
    if (advapi == nullptr)
        advapi = LoadLibraryA("advapi32.dll");
    if (advapi == nullptr)
        return nullptr;
    FARPROC proc = GetProcAddress(advapi, "ConvertStringSecurityDescriptorToSecurityDescriptorA");
    if (proc == nullptr)
        return nullptr;
    ConvertSddlFunction convert;
    static_assert(sizeof convert == sizeof proc);
    std::memcpy(&convert, &proc, sizeof proc);
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (!convert(RestrictedSddl().c_str(), 1 /* SDDL_REVISION_1 */, &descriptor, nullptr))
        return nullptr;
    return descriptor;
}

}  // namespace

struct NamedSemaphore::Impl {
    HANDLE handle = nullptr;
    std::string systemName;
    bool existed = false;
    DWORD lastError = 0;
};

NamedSemaphore::NamedSemaphore() : m_impl(std::make_unique<Impl>()) {}

NamedSemaphore::~NamedSemaphore() { Close(); }

bool NamedSemaphore::Create(const std::string& name, LONG initialCount, LONG maximumCount, bool restricted)
{
    Close();
    m_impl->existed = false;
    if (name.empty()) {
        m_impl->lastError = ERROR_INVALID_PARAMETER;
        return false;
    }
    HANDLE handle = nullptr;
    if (restricted) {
        PSECURITY_DESCRIPTOR descriptor = RestrictedDescriptor();
        SECURITY_ATTRIBUTES attributes{sizeof attributes, descriptor, TRUE};
        // Asking only for the rights the descriptor grants: CreateSemaphoreA would ask for all
        // of them and be refused an existing semaphore that another process made.
        handle = CreateSemaphoreExA(descriptor != nullptr ? &attributes : nullptr, initialCount, maximumCount,
                                    name.c_str(), 0, kLockAccess);
        const DWORD error = GetLastError();
        if (descriptor != nullptr)
            LocalFree(descriptor);
        SetLastError(error);
    } else {
        handle = CreateSemaphoreA(nullptr, initialCount, maximumCount, name.c_str());
    }
    const DWORD error = GetLastError();
    if (handle == nullptr) {
        m_impl->lastError = error;
        return false;
    }
    m_impl->handle = handle;
    m_impl->systemName = name;
    m_impl->existed = error == ERROR_ALREADY_EXISTS;
    m_impl->lastError = 0;
    return true;
}

bool NamedSemaphore::IsOpen() const { return m_impl->handle != nullptr; }

void NamedSemaphore::Close()
{
    if (m_impl->handle != nullptr) {
        CloseHandle(m_impl->handle);
        m_impl->handle = nullptr;
    }
    m_impl->systemName.clear();
}

WaitResult NamedSemaphore::Wait(DWORD timeoutMs)
{
    if (m_impl->handle == nullptr) {
        m_impl->lastError = ERROR_INVALID_HANDLE;
        return WaitResult::Failed;
    }
    switch (WaitForSingleObject(m_impl->handle, timeoutMs)) {
    case WAIT_OBJECT_0: return WaitResult::Acquired;
    case WAIT_TIMEOUT: return WaitResult::TimedOut;
    default: m_impl->lastError = GetLastError(); return WaitResult::Failed;
    }
}

bool NamedSemaphore::Release()
{
    if (m_impl->handle == nullptr) {
        m_impl->lastError = ERROR_INVALID_HANDLE;
        return false;
    }
    if (!ReleaseSemaphore(m_impl->handle, 1, nullptr)) {
        m_impl->lastError = GetLastError();
        return false;
    }
    return true;
}

const std::string& NamedSemaphore::SystemName() const { return m_impl->systemName; }
bool NamedSemaphore::Existed() const { return m_impl->existed; }
DWORD NamedSemaphore::LastError() const { return m_impl->lastError; }

}  // namespace platform
