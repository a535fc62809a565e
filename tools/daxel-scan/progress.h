// The driver's events as a progress bar on stderr: phases (warm-up, calibration, scan) and percent.
#pragma once

#include <atomic>
#include <cstdio>
#include <string>

#include "daxel/driver.h"

namespace daxelscan {

// The caller's event sink. It lives on the stack of the scan and outlives the session, so the
// reference count only tracks the driver's holds; nothing is deleted by Release.
class CProgress : public IEventCallback {
public:
    explicit CProgress(bool quiet, std::FILE* out = stderr) : m_quiet(quiet), m_out(out) {}
    ~CProgress() { End(); }

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override;
    ULONG STDMETHODCALLTYPE AddRef() override { return ++m_refs; }
    ULONG STDMETHODCALLTYPE Release() override { return --m_refs; }
    HRESULT STDMETHODCALLTYPE EventCallback(ULONG hSession, DAXEL_EVENT event, int lEventData, ULONG* pdwErrorCode) override;

    // A line of its own (e.g. "cancelling"), after the bar.
    void Note(const std::string& text);
    // Ends the bar's line.
    void End();
    int LastPercent() const { return m_percent; }

private:
    void Phase(const char* name);
    void Bar(int percent);

    bool m_quiet;
    std::FILE* m_out;
    std::atomic<ULONG> m_refs{0};
    int m_percent = -1;
    bool m_barOpen = false;
    std::string m_phase;
};

}  // namespace daxelscan
