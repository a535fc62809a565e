// The session record and the two process-wide session tables (by handle and by device name).
#pragma once

#include <memory>

#include "daxel/driver.h"
#include "device/scan_request.h"
#include "interface/scanner_lock.h"
#include "interface/session_device.h"
#include "platform/types.h"

inline constexpr DWORD kSessionMagic = 0xF1E2D3C4;
inline constexpr size_t kDeviceNameSize = 260;

// Per-session state shared by every opener of one device name.
struct SessionState {
    NVRAMWrapper_CAPABILITIES nvramWrapperCapabilities{};  // last GetNVRAMWrapperCapabilities
    SCANNER_PARAMETERS scanParameters{};                   // last accepted SetScannerParameters
    uint64_t deviceHandle = 0;                             // 0 or all ones: no opened device
    EVENT_CAPABILITIES eventCapabilities{};                // last GetEventCapabilities
    LONG largeAdapterPresent = 0;
    LONG smallAdapterPresent = 0;
    DWORD linesRemaining = 0;
    DeviceScanRequest scanRequest{};                       // built by SetScannerParameters
    std::unique_ptr<CSessionDevice> device;
    EXPOSURE_CAPABILITIES exposureCapabilities{};          // last GetExposureCapabilities
    LONG exposureFactorPending = 0;
    LONG exposureRatiosPending = 0;
    DWORD exposureFactor = 0;
    DWORD exposureRatios[3] = {};                          // red, green, blue
};

template <class TState>
class CScannerSession {
public:
    explicit CScannerSession(const char* deviceName);
    virtual ~CScannerSession() = default;
    CScannerSession(const CScannerSession&) = delete;
    CScannerSession& operator=(const CScannerSession&) = delete;

    LONG referenceCount = 1;  // opens of the name not yet closed; changed under the table lock
    DWORD handle = 0;
    DWORD magic = kSessionMagic;
    TState state;
    CScannerLock lock;
    char deviceName[kDeviceNameSize] = {};
};

using CSession = CScannerSession<SessionState>;

// Records are shared: a caller that found one keeps it alive even if another thread closes it.
using SessionPtr = std::shared_ptr<CSession>;

// Every table operation runs under the one process-wide table lock, never across a device call.
SessionPtr FindSession(DWORD handle);
// Shares the record of an open name (count + 1) or creates and enters a new one (count 1).
// `name` must be shorter than kDeviceNameSize.
SessionPtr AcquireSession(const char* name, LONG* referenceCount);
// Count − 1; at 0 the lock is released fully and the record leaves both tables. 0 for a record
// whose magic is wrong.
int ReleaseSession(CSession& session, LONG* referenceCount);
