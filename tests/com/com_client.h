// A client of the driver module for the COM tests: loads it, creates scanner objects, reads the log.
#pragma once

#include <string>

#include "daxel/driver.h"
#include "daxel/errors.h"

namespace comtest {

// Points the log settings at this program's log file (every level, file destination), before the
// first scanner object of the process reads them. Once per process.
void ConfigureLogging();

// Loads the module (once per process) after configuring the logging.
void LoadModule();
HRESULT GetClassObject(REFCLSID rclsid, REFIID riid, void** ppv);
HRESULT CanUnloadNow();
// One of the module's parameterless entry points (DllRegisterServer, ...), or null.
HRESULT(STDAPICALLTYPE* ModuleEntry(const char* name))();
void FreeTaskMemory(void* block);

// A plain scanner object through the module's class factory.
IScanner* CreateScanner();

template <class Interface>
Interface* Query(IUnknown* object, REFIID riid)
{
    void* found = nullptr;
    return object->QueryInterface(riid, &found) == S_OK ? static_cast<Interface*>(found) : nullptr;
}

// The log file every object of this process writes (every level, file destination).
const std::string& LogPath();
std::string LogText();
void ClearLog();
// How often `needle` occurs in the log.
int CountInLog(const std::string& needle);

// "0x" and lower-case hexadecimal without leading zeros, as the log writes handles and ids.
std::string Hex(unsigned long value);

// A wide copy of an ASCII text.
inline std::basic_string<WCHAR> Wide(const char* text)
{
    std::basic_string<WCHAR> wide;
    for (; *text != '\0'; ++text)
        wide += static_cast<WCHAR>(*text);
    return wide;
}

// Milliseconds on the real clock.
unsigned long NowMs();

// Owns one interface reference.
template <class Interface>
class CRef {
public:
    CRef() = default;
    explicit CRef(Interface* p) : m_p(p) {}
    ~CRef() { Reset(); }
    CRef(const CRef&) = delete;
    CRef& operator=(const CRef&) = delete;
    void Reset(Interface* p = nullptr)
    {
        if (m_p != nullptr)
            m_p->Release();
        m_p = p;
    }
    Interface* operator->() const { return m_p; }
    Interface* get() const { return m_p; }
    explicit operator bool() const { return m_p != nullptr; }

private:
    Interface* m_p = nullptr;
};

}  // namespace comtest
