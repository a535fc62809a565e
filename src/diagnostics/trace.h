// The call trace scope: a "+++" line when a method starts and a "---" line with its result when it returns.
#pragma once

#include "diagnostics/log.h"
#include "platform/clock.h"
#include "platform/types.h"

// Every interface method runs inside one scope on its stack:
//
//     STDMETHODIMP CScanner::LockScanner(ULONG hSession, USHORT wLockType, ULONG dwTimeout, ULONG* pdwErrorCode)
//     {
//         CHRESULT hr("daxel::LockScanner", hSession, pdwErrorCode, 0);
//         hr = S_OK;
//         ...                       // on failure: *pdwErrorCode = DERR_...; hr = E_FAIL;
//         return hr;                // the exit line is written as hr goes out of scope
//     }
//
// Pass kLogPolled as categories for the frequently polled methods and kLogLock for the scanner
// lock. The formatting constructor adds an argument text to the entry line; wide strings must be
// converted to ANSI first (printf "%s"). A null error-code pointer leaves out ", DaxelError=".
class CHRESULT {
public:
    CHRESULT(const char* name, DWORD session, const DWORD* errorCode, DWORD categories);
    CHRESULT(const char* name, DWORD session, const DWORD* errorCode, DWORD categories, const char* format, ...);
    virtual ~CHRESULT();
    CHRESULT(const CHRESULT&) = delete;
    CHRESULT& operator=(const CHRESULT&) = delete;

    CHRESULT& operator=(HRESULT result)
    {
        m_result = result;
        return *this;
    }
    operator HRESULT() const { return m_result; }

    // The scope's own sink, for lines that belong to the call.
    CLog& Log() { return m_log; }

    // The clock of the elapsed time: the real one unless a test installs another (null restores it).
    static void SetClock(platform::IClock* clock);

protected:
    virtual void WriteEntry(const char* argumentText);
    virtual void WriteEntry();
    virtual void WriteExit();

private:
    void Begin(const char* argumentText);

    CLog m_log;  // first constructed, last destroyed
    HRESULT m_result = 0;
    const char* m_name;
    DWORD m_start = 0;
    DWORD m_session;
    const DWORD* m_errorCode;
    DWORD m_categories;
};
