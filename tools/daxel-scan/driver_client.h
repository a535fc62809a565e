// Reaching the driver's scanner object: by ProgID when registered (Windows), else the module file.
#pragma once

#include <string>

#include "daxel/driver.h"
#include "platform/system.h"

namespace daxelscan {

// Holds one interface reference.
template <class Interface>
class CComRef {
public:
    CComRef() = default;
    ~CComRef() { Reset(); }
    CComRef(const CComRef&) = delete;
    CComRef& operator=(const CComRef&) = delete;
    void Reset()
    {
        if (m_p != nullptr)
            m_p->Release();
        m_p = nullptr;
    }
    Interface** Out()
    {
        Reset();
        return &m_p;
    }
    Interface* get() const { return m_p; }
    Interface* operator->() const { return m_p; }
    explicit operator bool() const { return m_p != nullptr; }

private:
    Interface* m_p = nullptr;
};

// The text of a failed call: "DERR_NAME (code)", or "HRESULT 0x..." when no driver code came back.
std::string DescribeFailure(HRESULT hr, ULONG errorCode);

class CDriverClient {
public:
    CDriverClient();
    ~CDriverClient();
    CDriverClient(const CDriverClient&) = delete;
    CDriverClient& operator=(const CDriverClient&) = delete;

    // Creates the scanner object. `modulePath` overrides where the module is looked for; empty:
    // DAXEL_DRIVER, else the module next to this program. On Windows a registered ProgID
    // "DAXELDriver.scanner" is tried first when no module path is given.
    bool Create(const std::string& modulePath, std::string* error);
    IScanner* Scanner() const { return m_scanner.get(); }
    // Where the object came from, for --info.
    const std::string& Origin() const { return m_origin; }

    template <class Interface>
    bool Query(REFIID iid, CComRef<Interface>* out) const
    {
        return m_scanner->QueryInterface(iid, reinterpret_cast<void**>(out->Out())) == S_OK && *out;
    }

private:
    bool CreateFromModule(const std::string& path, std::string* error);

#ifdef _WIN32
    bool m_comInitialised = false;
#endif
    platform::DynamicLibrary m_module;  // outlives the object: declared before it
    CComRef<IScanner> m_scanner;
    std::string m_origin;
};

}  // namespace daxelscan
