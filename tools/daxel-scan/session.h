// One open and locked scanner session, closed again on every path out.
#pragma once

#include <string>

#include "driver_client.h"

namespace daxelscan {

class CScannerSession {
public:
    explicit CScannerSession(IScanner* scanner) : m_scanner(scanner) {}
    ~CScannerSession() { Close(); }
    CScannerSession(const CScannerSession&) = delete;
    CScannerSession& operator=(const CScannerSession&) = delete;

    // OpenScannerSession, then a PROCESS lock so that the cancel thread may call in too.
    bool Open(const std::string& device, std::string* error);
    void Close();
    ULONG Handle() const { return m_handle; }

private:
    IScanner* m_scanner;
    ULONG m_handle = 0;
    bool m_open = false;
    bool m_locked = false;
};

}  // namespace daxelscan
