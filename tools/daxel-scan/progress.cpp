// Drawing the progress bar from the driver's events.
#include "progress.h"

namespace daxelscan {

// Turns driver events into lines of text. EventCallback passes the events it knows to Phase or
// Bar, which use m_phase and m_percent to drop repeats and m_barOpen to remember an unfinished bar
// line. A new phase resets the percent to -1, so the next percent is drawn even if it equals the
// last one. Phase and Note call End first, so that their text starts on a fresh line.
HRESULT STDMETHODCALLTYPE CProgress::QueryInterface(REFIID riid, void** ppv)
{
    if (ppv == nullptr)
        return E_POINTER;
    if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, IID_IEventCallback)) {
        *ppv = static_cast<IEventCallback*>(this);
        AddRef();
        return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
}

HRESULT STDMETHODCALLTYPE CProgress::EventCallback(ULONG, DAXEL_EVENT event, int lEventData, ULONG* pdwErrorCode)
{
    if (pdwErrorCode != nullptr)
        *pdwErrorCode = 0;
    switch (event) {
    case D_EVENT_LAMP_WARMUP: Phase("warming up the lamp"); break;
    case D_EVENT_CALIBRATION: Phase("calibrating"); break;
    case D_EVENT_SCAN: Phase("scanning"); break;
    case D_EVENT_SCAN_S3L: Phase("scanning a two-exposure pass"); break;
    case D_EVENT_SCAN_IR: Phase("scanning the infrared pass"); break;
    case D_EVENT_PERCENT_COMPLETE: Bar(lEventData); break;
    default: break;
    }
    return S_OK;
}

void CProgress::Phase(const char* name)
{
    // A phase the driver announces twice in a row is shown once.
    if (m_phase == name && m_percent < 0)
        return;
    m_phase = name;
    m_percent = -1;
    if (m_quiet)
        return;
    End();
    std::fprintf(m_out, "%s\n", name);
    std::fflush(m_out);
}

void CProgress::Bar(int percent)
{
    // Clamped so that filled stays within 0 to kWidth and neither string below gets a negative
    // length.
    percent = percent < 0 ? 0 : percent > 100 ? 100 : percent;
    if (percent == m_percent)
        return;
    m_percent = percent;
    if (m_quiet)
        return;
    constexpr int kWidth = 40;
    // Integer division rounds down: 37 percent gives 1480 / 100 = 14 marks and 26 spaces.
    const int filled = percent * kWidth / 100;
    std::fprintf(m_out, "\r[%s%s] %3d%% %s", std::string(filled, '#').c_str(), std::string(kWidth - filled, ' ').c_str(),
                 percent, m_phase.c_str());
    std::fflush(m_out);
    m_barOpen = true;
}

void CProgress::Note(const std::string& text)
{
    if (m_quiet)
        return;
    End();
    std::fprintf(m_out, "%s\n", text.c_str());
    std::fflush(m_out);
}

void CProgress::End()
{
    if (!m_barOpen)
        return;
    std::fprintf(m_out, "\n");
    std::fflush(m_out);
    m_barOpen = false;
}

}  // namespace daxelscan
