// Session tables: lookups, shared opens, handle choice and the release at the last close.
#include "interface/session.h"

#include <cstdint>
#include <cstring>
#include <map>
#include <string>

#include "diagnostics/sync.h"

template <class TState>
CScannerSession<TState>::CScannerSession(const char* name) : lock(name)
{
    std::strncpy(deviceName, name, kDeviceNameSize - 1);
}

template class CScannerSession<SessionState>;

namespace {

// Created with the module and destroyed when it unloads.
struct SessionTables {
    CCriticalSection2 section;
    std::map<DWORD, SessionPtr> byHandle;
    std::map<std::string, SessionPtr> byName;  // std::string orders byte-wise
};

SessionTables& Tables()
{
    static SessionTables tables;
    return tables;
}

// The record's address gives a handle that is unique among live sessions and not sequential;
// 0 is skipped because it means "no session" everywhere.
DWORD ChooseHandle(const SessionTables& tables, const CSession* session)
{
    DWORD handle = static_cast<DWORD>(reinterpret_cast<uintptr_t>(session));
    while (handle == 0 || tables.byHandle.count(handle) != 0)
        ++handle;
    return handle;
}

}  // namespace

SessionPtr FindSession(DWORD handle)
{
    SessionTables& tables = Tables();
    CAutoCriticalSection guard(tables.section);
    const auto found = tables.byHandle.find(handle);
    return found != tables.byHandle.end() ? found->second : nullptr;
}

SessionPtr AcquireSession(const char* name, LONG* referenceCount)
{
    SessionTables& tables = Tables();
    CAutoCriticalSection guard(tables.section);
    const auto found = tables.byName.find(name);
    if (found != tables.byName.end()) {
        *referenceCount = ++found->second->referenceCount;
        return found->second;
    }
    auto session = std::make_shared<CSession>(name);
    session->handle = ChooseHandle(tables, session.get());
    tables.byHandle.emplace(session->handle, session);
    tables.byName.emplace(session->deviceName, session);
    *referenceCount = session->referenceCount;
    return session;
}

int ReleaseSession(CSession& session, LONG* referenceCount)
{
    SessionTables& tables = Tables();
    CAutoCriticalSection guard(tables.section);
    if (session.magic != kSessionMagic || session.referenceCount <= 0)
        return 0;
    *referenceCount = --session.referenceCount;
    if (session.referenceCount > 0)
        return 1;
    while (session.lock.IsLocked()) {
        if (session.lock.Unlock() == 0)
            break;
    }
    tables.byHandle.erase(session.handle);
    tables.byName.erase(session.deviceName);
    // A caller still holding the record sees it as closed.
    session.magic = 0;
    return 1;
}
