// CDevice: progress events to the caller's sink, by phase, with repeated progress values suppressed.
#include "device/device.h"

#include "daxel/driver.h"

int CDevice::SubscribeEvents(DWORD cookie, IEventCallback* sink, DWORD mask)
{
    if (sink != m_pEventSink) {
        if (m_pEventSink != nullptr)
            m_pEventSink->Release();
        m_pEventSink = sink;
        if (m_pEventSink != nullptr)
            m_pEventSink->AddRef();
    }
    m_dwEventCookie = cookie;
    m_dwEventMask = mask;
    return 1;
}

int CDevice::UnsubscribeEvents(DWORD mask)
{
    m_dwEventMask &= ~mask;
    return 1;
}

int CDevice::BeginPhases(DWORD count)
{
    m_dwPhaseIndex = 0;
    m_dwPhaseCount = count;
    return 1;
}

void CDevice::NextPhase()
{
    ++m_dwPhaseIndex;
}

int CDevice::FireEvent(DWORD event, DWORD value)
{
    if ((m_dwEventMask & event) == 0 || m_pEventSink == nullptr)
        return 1;
    const DWORD phases = m_dwPhaseCount != 0 ? m_dwPhaseCount : 1;
    // Before the first phase has begun there is no phase to place the value in: it carries 0.
    const DWORD percent = m_dwPhaseIndex == 0 ? 0 : (m_dwPhaseIndex - 1) * 100 / phases + value / phases;
    if (event == kEventProgress && percent == m_dwLastPercent)
        return 1;
    ULONG error = 0;
    m_pEventSink->EventCallback(m_dwEventCookie, static_cast<DAXEL_EVENT>(event), static_cast<int>(percent), &error);
    m_dwLastPercent = percent;
    return 1;
}
