// CDevice: the per-session device object: power-on and state, parameter memory, buttons, events, adapters, gamma.
#pragma once

#include <atomic>
#include <cstdio>
#include <memory>
#include <string>

#include "device/scan_request.h"
#include "platform/types.h"
#include "settings/setting.h"

class CGL122;
class CLog;
class CUsb;
class CWM8196;
struct IEventCallback;
namespace platform {
class IClock;
}

// Operations return 1 for success and 0 for failure and leave a driver error code (a DERR
// code) that the interface layer reads with GetErrorCode. Every wait goes through the
// transport's clock. All calls come from the thread that holds the session, except SetCancel.
class CDevice : public CSetting {
public:
    static constexpr DWORD kImageRingSize = 0x200000;
    static constexpr DWORD kGammaEntries = 65536;  // per channel: red, green, blue
    static constexpr DWORD kControllerGammaEntries = 256;
    static constexpr DWORD kNvramSize = 128;  // bytes of the parameter memory
    static constexpr DWORD kDefaultButtonCount = 4;
    // The parameter memory answers within milliseconds; a busy flag that never clears ends
    // the word access instead of hanging the caller.
    static constexpr DWORD kNvramIdleLimitMs = 2000;
    // Events fired by the scan operations.
    static constexpr DWORD kEventProgress = 0x02;
    static constexpr DWORD kEventPassDone = 0x04;
    static constexpr DWORD kEventWarmupDone = 0x20;
    static constexpr DWORD kEventWarmupStart = 0x40;

    CDevice();
    ~CDevice() override;

    // ---- Lifetime and session start, in the order the interface calls them.
    void CloseDevice();
    // 1 only when the device opened and its descriptor was read.
    int OpenDevice(const char* path);
    // Parses `text` (when given), opens the controller and the front end and reads [Init].
    // 1 only when every step succeeded.
    int LoadSettings(const char* text, DWORD length);
    void UnloadSettings();
    // Chip reset when the controller asks for it, then the cold or warm start. 0 when the
    // controller cannot be reached or the cold start's programming fails.
    int PowerOn();
    // Sends the register and front-end lists of a section and its includes at once; a missing
    // section sends nothing and gives 1.
    int ApplyRegisterSection(const char* name);
    // The transport's handle; all bits set while closed.
    HANDLE GetDeviceHandle() const;

    // ---- Registers.
    // fromDevice 1: the register read now (the cache when the read fails); else the cache.
    BYTE GetRegister(int reg, int fromDevice);
    // new = (cached AND NOT mask) OR value; writeNow 1 sends it, else it waits for a Flush.
    int ModifyRegister(int reg, BYTE mask, BYTE value, int writeNow);
    // The (register, mask, value) triples of a settings key into the cache (sent by the next
    // Flush); invert 1 writes mask - value instead. 0 when the key is missing.
    int ApplySettingList(const char* section, const char* key, int invert);
    // 1 when every triple's register, read now, matches (register AND mask) = value; 0 at
    // the first mismatch or when the key is missing.
    int CompareSettingList(const char* section, const char* key);

    // ---- Controller memory records. cached 1: the device's copy only.
    int GetReferenceOffsets(LONG* x, LONG* y, int cached);
    int SetReferenceOffsets(LONG x, LONG y, int cached);
    int GetLampFlag(BYTE* flag);
    int SetLampFlag(int on);
    int GetStoredLampBits(BYTE* bits);
    int SetStoredLampBits(BYTE bits);
    int GetReferenceCounter(WORD* value);
    int SetReferenceCounter(WORD value);

    void SetErrorCode(DWORD code) { m_dwErrorCode = code; }
    DWORD GetErrorCode() const { return m_dwErrorCode; }

    // ---- Progress events.
    // Holds one counted reference to the sink; the same sink again changes nothing.
    int SubscribeEvents(DWORD cookie, IEventCallback* sink, DWORD mask);
    int UnsubscribeEvents(DWORD mask);
    int BeginPhases(DWORD count);
    void NextPhase();
    // percent = (phase - 1) x 100 / phases + value / phases; a progress event (2) equal to the
    // last one is not sent again. Before the first NextPhase an event carries 0.
    int FireEvent(DWORD event, DWORD value);

    // ---- Session bits, written at once.
    int SetScanIndicator(BYTE on);
    int SetInstantWarmup(BYTE on);
    int SetMotorDriveEnable(int on);
    int SetLampTimeoutEnable(int on);
    int SetScanActiveBit(int on);
    // Any thread. 1 waits (at most 10 s) for the data path's pre-fill, then asks it to stop.
    int SetCancel(int on);
    bool IsCancelled() const { return m_bCancel.load() != 0; }

    // ---- Parameter memory (128 bytes of 16-bit words). A request outside it is refused with
    // DERR_INVALID_PARAMETER; a failed word access ends the request with
    // DERR_SCANNER_COMMUNICATION_FAILED.
    int ReadNvram(DWORD start, DWORD count, BYTE* buffer);
    int WriteNvram(DWORD start, DWORD count, const BYTE* buffer);
    // Bytes 0-3: the little-endian count of scans; nothing is written when the read fails.
    int AddToScanCount(DWORD n);

    // Front-panel status byte into *state (0 when the request fails); returns the number of
    // buttons (the [Init] key ButtonCount, 4 without it).
    int ReadButtons(BYTE* state);

    // ---- Pass file of a multi-pass scan: opened for reading, read in order, closed and deleted.
    void SetPassFileName(const std::string& name) { m_strPassFileName = name; }
    const std::string& GetPassFileName() const { return m_strPassFileName; }
    int OpenPassFile();
    // 0 with DERR_SCANNER_END_OF_PAGE when the file holds fewer bytes than asked for.
    int ReadPassFile(BYTE* buffer, DWORD bytes);
    int ClosePassFile();

    // ---- Transparency adapters.
    // The large adapter (senior) and the small one (junior): drive the output, test the input,
    // drive the output back to its inverse.
    int GetSenior();
    int GetJunior();
    // For a large-adapter film source (2, 4): DefTMA 2 forces the small adapter's sections,
    // 0 uses them when the small adapter answers. Turns the source into 32 or 64 and clears
    // the adapter carriage flag; other sources are left alone. Returns 1 when it switched.
    int ChooseAdapterSections(DeviceScanRequest* request);

    // ---- Gamma.
    // channel 0 red, 1 green, 2 blue; a null table is the identity. Only 16-bit tables.
    int SetGammaTable(const WORD* table, int channel, int bits);
    // 0 clears the hardware gamma request; otherwise a power law 1/gamma on every channel.
    int SetGamma(double gamma);
    void SaveGamma();
    void RestoreGamma();
    void FindLineartThreshold();
    // 16-bit RGB pixels to 8-bit RGB through the tables.
    void ApplyGamma8(BYTE* out, const WORD* in, DWORD pixels) const;
    // The tables in the controller's 256-entry form to its memory at 0, the enable and flag
    // bits in the cache. 0 (gamma disabled in the cache) when the channels are not all
    // increasing or all decreasing, or when the transfer fails.
    int DownloadGamma();
    const WORD* GetGammaTable(int channel) const;
    bool IsHardwareGammaRequested() const { return m_bHardwareGamma != 0; }
    LONG GetLineartThreshold() const { return m_lLineartThreshold; }

    // ---- Owned hardware, for the operations of the other concerns.
    CUsb* GetUsb() const { return m_pUsb.get(); }
    CGL122* GetAsic() const { return m_pAsic.get(); }
    CWM8196* GetAfe() const { return m_pAfe.get(); }
    CLog* GetLog() const { return m_pLog.get(); }
    platform::IClock* GetClock() const;

    int GetSelectedTemplate() const { return m_iSelectedTemplate; }
    void SetSelectedTemplate(int number) { m_iSelectedTemplate = number; }

protected:
    // Word protocol of the parameter memory.
    int NvramIdleWait();
    int NvramReadWord(DWORD address, BYTE* low, BYTE* high);
    int NvramWriteWord(DWORD address, BYTE low, BYTE high);
    int NvramFrame(BYTE open);
    int ReadArea8(int area, BYTE bytes[8]);
    int Fail(DWORD code);  // sets the code, returns 0

    // Owned objects and buffers.
    std::unique_ptr<CUsb> m_pUsb;
    std::unique_ptr<CGL122> m_pAsic;
    std::unique_ptr<CWM8196> m_pAfe;
    std::unique_ptr<CLog> m_pLog;
    std::unique_ptr<WORD[]> m_pGamma;       // 3 x 65536: red, green, blue
    std::unique_ptr<WORD[]> m_pSavedGamma;  // the copy kept around the reference-mark scan
    std::unique_ptr<BYTE[]> m_pImageRing;
    DWORD m_dwImageRingSize = 0;
    std::unique_ptr<BYTE[]> m_pLineBuffer;  // allocated by the data path at a scan's first read
    DWORD m_dwLineBufferSize = 0;
    std::FILE* m_pPassFile = nullptr;
    std::string m_strPassFileName;

    // Scan state.
    DeviceScanRequest m_RequestedScan = {};
    DeviceScanRequest m_WorkingScan = {};
    DWORD m_dwLampToRestore = 0;
    DWORD m_dwErrorCode = 0;
    std::atomic<DWORD> m_bCancel{0};          // written by a cancel on another thread
    std::atomic<DWORD> m_bPrefillBusy{0};     // the data path fills its de-staggering lines
    std::atomic<DWORD> m_bStopRequested{0};   // the data path stops at its next read
    DWORD m_bCalibrationMode = 0;
    DWORD m_bLampSwitched = 0;
    DWORD m_dwLampSelection = 0;
    DWORD m_dwLampTimer = 9;
    DWORD m_bScanStart = 0;
    LONG m_lLineartThreshold = 128;
    DWORD m_bHardwareGamma = 0;
    int m_iSelectedTemplate = -1;
    LONG m_lReferenceOffsetX = 0;
    LONG m_lReferenceOffsetY = 0;
    LONG m_lReferenceAdjust = 0;
    double m_dReferenceAdjust = 0.0;

    // Events.
    IEventCallback* m_pEventSink = nullptr;  // one counted reference while held
    DWORD m_dwEventCookie = 0;
    DWORD m_dwEventMask = 0;
    DWORD m_dwPhaseIndex = 0;
    DWORD m_dwPhaseCount = 1;
    DWORD m_dwLastPercent = 0;

    // Data path counters.
    DWORD m_dwRingRead = 0;
    DWORD m_dwRingWrite = 0;
    DWORD m_dwBytesOutstanding = 0;
    DWORD m_dwLinesRemaining = 0;
};
