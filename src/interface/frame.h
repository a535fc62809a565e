// The method frame shared by every interface method of the scanner object.
#pragma once

#include <new>

#include "daxel/errors.h"
#include "interface/scanner.h"

// Sets driver error `error` and the scope's result E_FAIL.
inline void FailCall(CHRESULT& hr, ULONG* pdwErrorCode, DWORD error)
{
    *pdwErrorCode = error;
    hr = E_FAIL;
}

template <class Body>
HRESULT CScanner::RunFrame(CHRESULT& hr, ULONG handle, ULONG* pdwErrorCode, bool needLock, Body&& body)
{
    *pdwErrorCode = 0;
    try {
        const SessionPtr session = FindSession(handle);
        if (session == nullptr || session->magic != kSessionMagic) {
            FailCall(hr, pdwErrorCode, DERR_INVALID_SESSION);
            return hr;
        }
        if (needLock && session->lock.IsHeldByCaller() == 0) {
            FailCall(hr, pdwErrorCode, DERR_SCANNER_NOT_LOCKED);
            return hr;
        }
        body(*session);
    } catch (const std::bad_alloc&) {
        FailCall(hr, pdwErrorCode, DERR_OUT_OF_MEMORY);
    } catch (...) {
        FailCall(hr, pdwErrorCode, DERR_UNKNOWN);
    }
    return hr;
}
