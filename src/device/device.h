// CDevice: the per-session device object: power-on and state, parameter memory, buttons, events, adapters, gamma.
#pragma once

#include <atomic>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "device/scan_request.h"
#include "device/stagimg.h"
#include "platform/types.h"
#include "settings/setting.h"

struct CCalibrationState;
class CGL122;
class CLog;
class CMotor;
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

public:
    // ==== Scan engine: lamps and warm-up (lamp.cpp).
    static constexpr DWORD kLogWarmup = 0x02000000;
    static constexpr DWORD kNvramInstantWarmup = 112;  // parameter memory byte: not 0 = instant
    int SelectLamps(DWORD word);
    int LampOffLists();
    int LampOnLists();
    int LampControl(int on, DWORD word);
    // 1 when the lamps of that side (adapter 1, flatbed 0) are selected and lit.
    int IsLampOn(int adapter);
    int ClearLampSelection();
    int SetLampTimer(DWORD value);
    DWORD GetLampTimer() const { return m_dwLampTimer; }
    DWORD GetLampSelection() const { return m_dwLampSelection; }
    int WarmUpLamp(DWORD source, DWORD word);
    // Running average over `window` samples taken every `stride` bytes; the largest one.
    static DWORD MaxMovingAverage(const BYTE* data, BYTE* out, DWORD count, DWORD window, DWORD stride);

    // ==== Scan engine: motor tables and carriage movement (motor.cpp).
    // A motor that never reports idle ends Move and MoveHome with failure after this long.
    static constexpr DWORD kMoveLimitMs = 30000;
    int LoadMotorTable(DWORD count, CMotor* motor, SettingRef key, DWORD override);
    int DownloadMotorTable(int slot, DWORD count, const WORD* periods);
    DWORD GetMotorDivisor() const;
    // 0 when the counter cannot be read (and *ok 0 when asked).
    LONG ReadPositionSteps(int* ok = nullptr);
    // The 21-bit two's-complement counter of registers 0x48-0x4A as signed steps.
    static LONG PositionSteps(DWORD registerValue);
    // A move of `steps` with a table of k acceleration entries and step-time factor s:
    // acceleration units a (register 0x6A) and the constant part (feed).
    static void MoveCounts(int64_t steps, DWORD k, DWORD s, DWORD* accel, DWORD* feed);
    LONG GetCarriagePosition(int index);
    int ResetPositionCounter();
    int IsMotorBusy(int* busy);
    int WaitMotorStop(DWORD timeoutMs);
    void SetAdapterMotor(int on);
    void SelectAdapterHomeSensor(int on);
    void SetAdapterStep(DWORD factor);
    int Move(LONG distance, int wait, DWORD flags, int slow);
    int MoveHome(int adapter);
    int HomeCarriages();
    LONG PrepareFastMove(LONG distance, DWORD flags, int mode);
    int CheckReferencePosition(int lampB);
    // Built with the reference-mark detection (imaging).
    int RefMarkDetect(int lampB, int full);
    // The film template seen through the adapter (imaging): *type 0 none, 1 slides, 2 strip,
    // 3 large format, -1 unusable; 0 when the settings give no template window.
    int TemplateDetect(int* type);
    int FinishScan(DWORD lamp);
    int ReturnCarriageStep();
    int EndScanBlocking(DWORD lamp);
    int EndScan(DWORD lamp);
    DWORD GetEndState() const { return m_dwEndState; }

    // ==== Scan engine: scan timing (timing.cpp).
    int SetParameters(const DeviceScanRequest& request);
    int PrepareScan(DeviceScanRequest* request);
    int ProgramMode(DWORD source, DWORD bitsPerPixel, DWORD xResolution, DWORD flags);
    int BeginScan(DWORD lampToRestore);
    int StartScanEngine(DWORD lampToRestore);
    int RestartScanEngine();
    int SetMultiExposure(DWORD red, DWORD green, DWORD blue);
    int WaitMotorIdle();
    const DeviceScanRequest& GetRequestedScan() const { return m_RequestedScan; }
    const DeviceScanRequest& GetWorkingScan() const { return m_WorkingScan; }
    DWORD GetExtraLines() const { return m_dwExtraLines; }
    // The window's first readout clock (before the dummy pixels) for `request` in the current
    // mode, and in `leadPixels` the output pixels it lies left of the request's left.
    DWORD GetWindowStart(const DeviceScanRequest& request, DWORD* leadPixels) const;
    void SetCalibrationMode(int on) { m_bCalibrationMode = on ? 1 : 0; }
    // Quantities of the current programming (cache values and settings).
    DWORD GetUnitDpi() const;
    DWORD GetMotorDpi(int index) const;
    DWORD GetSensorDpi() const;
    DWORD GetPixelDivisor() const;
    DWORD GetTgTime() const;
    DWORD GetLPeriod() const;
    void SetLPeriod(DWORD value);
    DWORD GetScanStepFactor() const;
    DWORD GetFastStepFactor() const;
    DWORD GetStepTimeFactor() const;
    DWORD GetDummyLines() const;
    bool IsHalfLineMode() const;
    DWORD GetChannelsPerLine() const;
    DWORD GetHardwareDpi() const;
    DWORD GetFeed() const;
    void SetFeed(DWORD steps);
    DWORD GetDataRate() const;  // bytes per millisecond of this link

    // ==== Scan engine: slope and approach (slope.cpp).
    void ApproachScanWindow(DWORD top, DWORD* baseFeed, DWORD* extraFeed);
    int ProgramScanSlope(DWORD lines, DWORD top);
    DWORD AccelerationSteps();
    int DownloadScanSlope();
    int StationarySlope();

    // ==== Scan engine: data path (datapath.cpp).
    static constexpr DWORD kChunkLines = 50;
    static constexpr DWORD kDataWaitMs = 60000;
    int ReadScanData(BYTE* buffer, DWORD bytes);
    int ReadLines(BYTE* buffer, DWORD bytes, int next = 0);
    int ReadLinesStaggered(BYTE* buffer, DWORD bytes);
    void InitRing(DWORD blockBytes, uint64_t totalBytes);
    LONG RequestBlock();
    int Pump();
    void Fill(BYTE* buffer, DWORD bytes);
    void StopRequests();
    int WaitForData(DWORD timeoutMs);
    // Device line of P bytes: even pixels then odd pixels; out gets them interleaved.
    static void MergeHalfLines(BYTE* out, const BYTE* in, DWORD lines, DWORD lineBytes, DWORD bitsPerPixel);
    // Merges half-lines one line at a time into `scratch` (one line) and pushes each into the ring.
    static void PushMergedLines(CStagImg& ring, BYTE* scratch, const BYTE* in, DWORD lines, DWORD lineBytes, DWORD bitsPerPixel);
    // 24-bit (or with 48 bits 16-bit) RGB to grey; count pixels (for 16 bits: output bytes).
    static void Luminance(BYTE* out, const BYTE* in, DWORD count, DWORD deviceBits);
    static void Threshold(BYTE* out, const BYTE* in, DWORD count, LONG threshold);
    DWORD OutputLineBytes() const;
    // Bytes at the start of each device line that lie left of the window asked for.
    DWORD LeadBytes() const;

    // ==== Calibration before every scan pass (src/calibration). 1 on success or when the
    // mode switches shading off; 0 when the front-end pass failed (error 7, or 320 for a
    // film source without light). The scan record keeps everything but its left and top.
    int DoCalibration();
    int AfeLineShading(CCalibrationState& state, DWORD lines);
    int DarkShading(CCalibrationState& state);
    int WhiteShading(CCalibrationState& state);
    // Set by the interface's scan start; from then on calibration subtracts no PixelDark.
    void MarkScanStarted() { m_bScanStart = 1; }
    // The part of the distance to the scan window below one line, kept by calibration.
    LONG GetCarriageOffset() const { return m_lReferenceAdjust; }

protected:
    int SendShading(CCalibrationState& state);
    void DumpCalibration(const CCalibrationState& state, const char* name, DWORD lines);

protected:
    // ---- Scan engine state.
    void ApplyLampList(const char* key, int invert);
    void ApplyFlatbedLampLists(DWORD word);
    void SleepUntilAfterEnd(DWORD ms);
    int StartReceiving(DWORD blockBytes);
    void Sleep(DWORD ms);
    DWORD Now();
    void SetScanWindow();
    void SetDummyLine();
    void SetBufferThreshold();
    void ReturnMove(LONG distance, DWORD flags, DWORD settleMs);
    void FlatbedReturnAfterAdapter(DWORD sleepBetweenReads);
    void StopPart(bool stoppedEarlyCheck);
    LONG ComputeReturnDistance(DWORD sleepBetweenReads);
    int WaitMotorStopPolling(DWORD timeoutMs, DWORD sleepMs);
    DWORD CopyOut(BYTE* out, DWORD bytes);
    void ReceiveBlock(DWORD bytes);
    int FirstRead(DWORD deviceBytes);
    void ResetDataPath();

    std::unique_ptr<CStagImg> m_pStagImg;
    DWORD m_StaggerOffsets[12] = {};   // working offsets in lines, relative
    std::vector<DWORD> m_ModeStaggering;  // the mode's Staggered values
    DWORD m_dwExtraLines = 0;
    DWORD m_dwLeadPixels = 0;  // read before the window's left and dropped from every line
    DWORD m_dwStarted = 0;
    DWORD m_dwCallDeviceBytes = 0;
    uint64_t m_qwBytesToFetch = 0;
    uint64_t m_qwPrefillBytes = 0;
    DWORD m_dwEndState = 0;
    DWORD m_dwEndTime = 0;
    // Receive ring.
    DWORD m_dwBlockSize = 0;
    uint64_t m_qwBytesToRequest = 0;
    uint64_t m_qwNotRequested = 0;
    DWORD m_dwWriteOffset = 0;
    DWORD m_dwReadOffset = 0;
    DWORD m_dwFreeBytes = 0;
    DWORD m_dwFilledBytes = 0;
    LONG m_lLastRequest = 0;
    // Reads in flight; together with m_bStopRequested the outstanding-reads word.
    DWORD m_dwReadsInFlight = 0;
    DWORD m_bTransferFailed = 0;
};
