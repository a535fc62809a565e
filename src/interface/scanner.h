// The COM object: one class implementing the fourteen interfaces of the driver.
#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "daxel/driver.h"
#include "device/system.h"
#include "diagnostics/log.h"
#include "diagnostics/log_settings.h"
#include "diagnostics/sync.h"
#include "diagnostics/trace.h"
#include "interface/session.h"
#include "platform/types.h"

// Holds almost no scanner state: sessions live in the process-wide tables and outlive the
// object that opened them. One IXPA4 vtable serves IXPA to IXPA3 as well. When aggregated, the
// interfaces delegate IUnknown to the outer object; the inner unknown controls the lifetime.
class CScanner : public IScanner,
                 public IButton,
                 public IXPA4,
                 public INVRAM,
                 public INVRAMWrapper,
                 public ILog,
                 public ILampTimer,
                 public IHWProperty,
                 public ILampInstantWarmup,
                 public IResCCD,
                 public IEventNotify,
                 public IExposure {
public:
    // A new object, plain or aggregated by `outer` (which must ask for IUnknown then).
    static HRESULT CreateInstance(IUnknown* outer, REFIID riid, void** ppv);

    static constexpr size_t kButtonCount = 4;
    static constexpr const char* kDefaultDeviceName = "daxel sample";

    // IUnknown, delegated to the controlling unknown.
    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override;
    STDMETHODIMP_(ULONG) AddRef() override;
    STDMETHODIMP_(ULONG) Release() override;

    // IScanner
    STDMETHODIMP OpenScannerSession(LPCWSTR pszDevName, ULONG dwDevIOType, ULONG* phSession, ULONG* pdwErrorCode) override;
    STDMETHODIMP CloseScannerSession(ULONG hSession, ULONG* pdwErrorCode) override;
    STDMETHODIMP LockScanner(ULONG hSession, unsigned short wLockType, ULONG dwTimeout, ULONG* pdwErrorCode) override;
    STDMETHODIMP UnlockScanner(ULONG hSession, ULONG* pdwErrorCode) override;
    STDMETHODIMP GetLampStatus(ULONG hSession, unsigned char* pbLampOn, ULONG* pdwErrorCode) override;
    STDMETHODIMP LampOn(ULONG hSession, ULONG* pdwErrorCode) override;
    STDMETHODIMP LampOff(ULONG hSession, ULONG* pdwErrorCode) override;
    STDMETHODIMP GetScannerCapabilities(ULONG hSession, SCANNER_CAPABILITIES* pScannerCapabilities, ULONG* pdwErrorCode) override;
    STDMETHODIMP GetBufferInfo(ULONG hSession, SCANNER_PARAMETERS* pScanParam, BUFFER_INFO* pBufferInfo, ULONG* pdwdErrorCode) override;
    STDMETHODIMP InitializeScanner(ULONG hSession, ULONG* pdwErrorCode) override;
    STDMETHODIMP ResetScanner(ULONG hSession, ULONG* pdwErrorCode) override;
    STDMETHODIMP SetScannerParameters(ULONG hSession, SCANNER_PARAMETERS* pScanParam, ULONG* pdwErrorCode) override;
    STDMETHODIMP SetGammaTable(ULONG hSession, ULONG uSz, unsigned char* pbyRed, unsigned char* pbyGreen, unsigned char* pbyBlue, ULONG* pdwErrorCode) override;
    STDMETHODIMP StartScan(ULONG hSession, ULONG* pdwErrorCode) override;
    STDMETHODIMP StopScan(ULONG hSession, ULONG* pdwErrorCode) override;
    STDMETHODIMP ReadScan(ULONG hSession, unsigned char* pbyBuffer, ULONG dwBytes, ULONG* pdwErrorCode) override;
    STDMETHODIMP ReadScanEx(ULONG hSession, unsigned char* pbyBuffer, ULONG dwBytes, ULONG* pdwBytesRead, ULONG* pdwErrorCode) override;
    // IButton
    STDMETHODIMP GetButtonCount(ULONG hSession, unsigned short* pwButtonCount, ULONG* pdwErrorCode) override;
    STDMETHODIMP GetButtonState(ULONG hSession, unsigned char byIndex, unsigned char* pbyState, ULONG* pdwErrorCode) override;
    STDMETHODIMP GetButtonStateEx(ULONG hSession, unsigned char byCount, unsigned char* pState, ULONG* pdwErrorCode) override;
    STDMETHODIMP ResetButton(ULONG hSession, unsigned char byIndex, ULONG* pdwErrorCode) override;
    STDMETHODIMP ResetButtonsEx(ULONG hSession, ULONG* pdwErrorCode) override;
    // IXPA
    STDMETHODIMP GetXPACapabilities(ULONG hSession, XPA_CAPABILITIES* pXPACapabilities, ULONG* pdwErrorCode) override;
    STDMETHODIMP XPAIsReady(ULONG hSession, unsigned char* pbIsReady, ULONG* pdwErrorCode) override;
    STDMETHODIMP XPALampOn(ULONG hSession, ULONG* pdwErrorCode) override;
    STDMETHODIMP XPALampOff(ULONG hSession, ULONG* pdwErrorCode) override;
    // IXPA2
    STDMETHODIMP GetXPALampStatus(ULONG hSession, unsigned char* pbLampOn, ULONG* pdwErrorCode) override;
    // IXPA3
    STDMETHODIMP GetXPA3Capabilities(ULONG hSession, XPA3_CAPABILITIES* pXPA3Caps, ULONG* pdwErrorCode) override;
    STDMETHODIMP GetTemplateCapabilities(ULONG hSession, unsigned short wTemplate, TEMPLATE_CAPABILITIES* pTemplateCaps, ULONG* pdwErrorCode) override;
    STDMETHODIMP GetMediaCapabilities(ULONG hSession, unsigned short wMedia, MEDIA_CAPABILITIES* pMediaCaps, ULONG* pdwErrorCode) override;
    STDMETHODIMP TemplateDetect(ULONG hSession, unsigned short* pwTemplate, ULONG* pdwErrorCode) override;
    // IXPA4
    STDMETHODIMP SetTemplate(ULONG hSession, unsigned short wTemplate, ULONG* pdwErrorCode) override;
    // INVRAM
    STDMETHODIMP GetNVRAMCapabilities(ULONG hSession, NVRAM_CAPABILITIES* pNVRAMCapabilities, ULONG* pdwErrorCode) override;
    STDMETHODIMP WriteNVRAM(ULONG hSession, int nStartByte, ULONG cbRequested, unsigned char* pbData, ULONG* pcbActual, ULONG* pdwErrorCode) override;
    STDMETHODIMP ReadNVRAM(ULONG hSession, int nStartByte, ULONG cbRequested, unsigned char* pbData, ULONG* pcbActual, ULONG* pdwErrorCode) override;
    // INVRAMWrapper
    STDMETHODIMP GetNVRAMWrapperCapabilities(ULONG hSession, NVRAMWrapper_CAPABILITIES* pCapabilities, ULONG* pdwErrorCode) override;
    STDMETHODIMP GetNVRAMValue(ULONG hSession, ULONG dwVariable, ULONG* pdwValue, ULONG* pdwErrorCode) override;
    STDMETHODIMP SetNVRAMValue(ULONG hSession, ULONG dwVariable, ULONG dwValue, ULONG* pdwErrorCode) override;
    STDMETHODIMP GetNVRAMString(ULONG hSession, ULONG dwVariable, LPWSTR* ppszString, ULONG* pdwErrorCode) override;
    STDMETHODIMP SetNVRAMString(ULONG hSession, ULONG dwVariable, LPCWSTR pszString, ULONG* pdwErrorCode) override;
    STDMETHODIMP RAWWriteNVRAM(ULONG hSession, int nStartByte, ULONG cbRequested, unsigned char* pbData, ULONG* pcbActual, ULONG* pdwErrorCode) override;
    STDMETHODIMP RAWReadNVRAM(ULONG hSession, int nStartByte, ULONG cbRequested, unsigned char* pbData, ULONG* pcbActual, ULONG* pdwErrorCode) override;
    // ILog
    STDMETHODIMP LogString(ULONG dwFunctionAttribute, LPCWSTR pszString) override;
    STDMETHODIMP IsEnabled(ULONG dwFunctionAttribute, unsigned char* pbyEnabled) override;
    // ILampTimer
    STDMETHODIMP SetLampTimer(ULONG hSession, unsigned short wMinutes, ULONG* pdwErrorCode) override;
    // IHWProperty
    STDMETHODIMP GetHWPropString(ULONG hSession, LPCWSTR pszTagString, LPWSTR* ppszString, ULONG* pdwErrorCode) override;
    STDMETHODIMP GetHWPropValue(ULONG hSession, LPCWSTR pszTagString, ULONG* pdwValue, ULONG* pdwErrorCode) override;
    // ILampInstantWarmup
    STDMETHODIMP GetLampInstantWarmupState(ULONG hSession, unsigned char* pbyState, ULONG* pdwErrorCode) override;
    STDMETHODIMP SetLampInstantWarmupState(ULONG hSession, unsigned char byState, ULONG* pdwErrorCode) override;
    // IResCCD
    STDMETHODIMP GetResCCDCapabilities(ULONG hSession, unsigned short wScanMethod, RESCCD_CAPABILITIES* pResCCDcaps, ULONG* pdwErrorCode) override;
    // IEventNotify
    STDMETHODIMP GetEventCapabilities(ULONG dwSession, EVENT_CAPABILITIES* pEventCaps, ULONG* pdwErrorCode) override;
    STDMETHODIMP SendAppEvent(ULONG dwSession, DAXEL_EVENT event, ULONG* pdwErrorCode) override;
    STDMETHODIMP SubscribeDriverEvents(ULONG dwSession, IEventCallback* pIEvent, DAXEL_EVENT events, ULONG* pdwErrorCode) override;
    STDMETHODIMP UnsubscribeDriverEvents(ULONG dwSession, DAXEL_EVENT events, ULONG* pdwErrorCode) override;
    // IExposure
    STDMETHODIMP GetExposureCapabilities(ULONG hSession, EXPOSURE_CAPABILITIES* pExpCaps, ULONG* pdwErrorCode) override;
    STDMETHODIMP SetExposureFactor(ULONG hSession, ULONG dwExposureFactor, ULONG* pdwErrorCode) override;
    STDMETHODIMP SetExposureRatios(ULONG hSession, ULONG dwRedRatio, ULONG dwGreenRation, ULONG dwBlueRatio, ULONG* pdwErrorCode) override;

private:
    explicit CScanner(IUnknown* outer);
    virtual ~CScanner();
    CScanner(const CScanner&) = delete;
    CScanner& operator=(const CScanner&) = delete;

    // The object's own IUnknown: the identity and the reference count.
    class CInnerUnknown : public IUnknown {
    public:
        explicit CInnerUnknown(CScanner* owner) : m_owner(owner) {}
        STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override;
        STDMETHODIMP_(ULONG) AddRef() override;
        STDMETHODIMP_(ULONG) Release() override;

    private:
        CScanner* m_owner;
    };

    // Steps 3 to 6 of the method frame: clears the error code, finds the session, checks the
    // lock (unless needLock is false) and runs body(session); every failure sets the error code
    // and E_FAIL in hr. No exception leaves it.
    template <class Body>
    HRESULT RunFrame(CHRESULT& hr, ULONG handle, ULONG* pdwErrorCode, bool needLock, Body&& body);
    // The session's device, or null after DERR_SCANNER_NOT_FOUND for a session without one.
    CSessionDevice* RequireDevice(CHRESULT& hr, CSession& session, ULONG* pdwErrorCode);
    // The two lamp methods of the flatbed and the adapter lamps (trace names are static texts).
    HRESULT LampStatus(const char* traceName, ULONG hSession, int lamp, const char* format, unsigned char* pbLampOn,
                       ULONG* pdwErrorCode);
    HRESULT SwitchLamp(const char* traceName, ULONG hSession, bool on, int lamp, DWORD lamps, ULONG* pdwErrorCode);
    // OpenScannerSession after its pointer checks; may throw, the caller catches.
    HRESULT OpenSession(CHRESULT& hr, std::string name, ULONG* phSession, ULONG* pdwErrorCode);
    // Steps of the first open on a device name: create, open, load the settings, power on and
    // record the adapters. 1 when the device is powered.
    int OpenSessionDevice(CSession& session, const char* name);
    // Reads the front-panel status byte into the latches; returns the button count read.
    int UpdateButtonLatches(CSessionDevice& device);

    CInnerUnknown m_inner;
    IUnknown* m_outer;  // the outer unknown, or &m_inner
    std::atomic<ULONG> m_refCount{0};
    CCriticalSection2 m_objectSection;  // the object root's own; the methods do not use it

    CLogSettings* m_logSettings = nullptr;
    std::unique_ptr<CLog> m_log;
    std::string m_defaultDeviceName;
    std::unique_ptr<BYTE[]> m_buttonLatches;
    CSystem* m_settingsSource = nullptr;  // the process's instance; not owned
};
