// An aggregating outer object for the tests: counts its own references, asks the inner one for the rest.
#pragma once

#include <atomic>

#include "daxel/driver.h"

namespace comtest {

class COuterUnknown : public IUnknown {
public:
    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override
    {
        if (IsEqualIID(riid, IID_IUnknown)) {
            *ppv = static_cast<IUnknown*>(this);
            AddRef();
            return S_OK;
        }
        return inner->QueryInterface(riid, ppv);
    }
    STDMETHODIMP_(ULONG) AddRef() override { return ++references; }
    STDMETHODIMP_(ULONG) Release() override { return --references; }

    std::atomic<ULONG> references{1};  // lives on the test's stack: never deleted
    IUnknown* inner = nullptr;          // the aggregated object's own unknown
};

}  // namespace comtest
