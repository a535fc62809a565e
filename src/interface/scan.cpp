// The scan job's methods at the interface: parameters, buffer geometry, gamma, start, read and stop.
#include <cstring>
#include <vector>

#include "device/device.h"
#include "diagnostics/dumps.h"
#include "interface/frame.h"
#include "interface/scan_geometry.h"

namespace {

constexpr ULONG kGammaTableBytes = 0x20000;  // 65536 entries of 2 bytes per channel
// StartScan refuses a request by these flags, ReadScanEx chooses its read call by them, and
// StopScan closes the pass file by them.
constexpr DWORD kMultiPassFlags = kScanTwoExposure | kScanInfrared;

// The device resets that follow a failed start.
void ResetAfterFailedStart(CDevice& device)
{
    device.SetErrorCode(0);
    device.SetCancel(0);
    device.SetScanActiveBit(0);
    // StartScan switched the lamp timeout off, so the sequence has to end with it enabled again.
    device.SetLampTimeoutEnable(0);
    device.SetLampTimeoutEnable(1);
}

// Overrides set through IExposure reach the device only for the scan methods the capabilities
// name; pending ones are consumed either way.
void ApplyPendingExposure(SessionState& state, CDevice& device)
{
    // The method comes from the parameters SetScannerParameters last accepted and is tested as a
    // bit mask against the capabilities.
    const DWORD method = state.scanParameters.wScanMethod;
    if (state.exposureFactorPending != 0 && (state.exposureCapabilities.dwExposureFactorScanMethods & method) != 0)
        device.OverrideExposureFactor(state.exposureFactor);
    // Cleared even when the method did not match, so a value set for one scan cannot surface in a
    // later one.
    state.exposureFactorPending = 0;
    if (state.exposureRatiosPending != 0 && (state.exposureCapabilities.dwExposureRatioScanMethods & method) != 0)
        device.OverrideExposureRatios(state.exposureRatios[0], state.exposureRatios[1], state.exposureRatios[2]);
    state.exposureRatiosPending = 0;
}

// A plain (single-pass) scan from warm-up to the running engine.
int StartPlainScan(CDevice& device, DeviceScanRequest* request)
{
    device.BeginPhases(1);
    device.FireEvent(D_EVENT_LAMP_WARMUP, 0);
    int ok = device.WarmUpLamp(request->dwSource, request->dwFlags);
    if (ok)
        ok = device.PrepareScan(request);
    // After a failure the remaining device steps are skipped, but the calibration and scan events
    // and the phase change still go out, so the sequence of events is the same for a failed start.
    device.FireEvent(D_EVENT_CALIBRATION, 0);
    if (ok)
        ok = device.DoCalibration();
    device.NextPhase();
    device.FireEvent(D_EVENT_SCAN, 0);
    if (ok)
        ok = device.BeginScan(0);
    return ok;
}

// The device object behind a session that has one; fails the call when there is none.
CDevice* RequireScanDevice(CHRESULT& hr, CSessionDevice* device, ULONG* pdwErrorCode)
{
    // RequireDevice was handed the same result and error pointer, so a null from it passes through
    // without a second error being set here.
    if (device == nullptr)
        return nullptr;
    CDevice* scanDevice = device->GetScanDevice();
    if (scanDevice == nullptr)
        FailCall(hr, pdwErrorCode, DERR_NOT_IMPLEMENTED);
    return scanDevice;
}

}  // namespace

// Works out the buffer geometry for the parameters passed in without storing them; only the bit
// depth comes from the session's current request. The result is built in a local copy, so a
// refused call leaves the caller's structure unchanged.
STDMETHODIMP CScanner::GetBufferInfo(ULONG hSession, SCANNER_PARAMETERS* pScanParam, BUFFER_INFO* pBufferInfo,
                                     ULONG* pdwdErrorCode)
{
    CHRESULT hr("daxel::GetBufferInfo", hSession, pdwdErrorCode, 0);
    hr = S_OK;
    // RunFrame writes through the error pointer before anything else, so null pointers have to be
    // turned away ahead of it.
    if (pdwdErrorCode == nullptr || pScanParam == nullptr || pBufferInfo == nullptr)
        return E_POINTER;
    return RunFrame(hr, hSession, pdwdErrorCode, true, [&](CSession& session) {
        if (RequireDevice(hr, session, pdwdErrorCode) == nullptr)
            return;  // a session without a scanner has no scan
        const SCANNER_PARAMETERS& params = *pScanParam;
        if (params.wXResolution == 0 || params.wYResolution == 0) {
            FailCall(hr, pdwdErrorCode, DERR_INVALID_PARAMETER);
            return;
        }
        const DeviceScanRequest& current = session.state.scanRequest;
        BUFFER_INFO info = *pBufferInfo;
        ComputeBufferInfo(params, current.dwBitsPerPixel, &info);
        const ScanWindow window = ConvertScanWindow(params);
        // Serves the log line only. Black-and-white widths are rounded up to a multiple of eight
        // pixels: 2550 becomes (2550 + 7) / 8 * 8 = 2552, and 2552 stays as it is.
        const DWORD width = params.dwScanMode == SCAN_MODE_BW ? (window.width + 7) / 8 * 8 : window.width;
        m_log->WriteFormatted(kLogGeneral, "xRes=%d,yRes=%d,xStart=%d,yStart=%d,width=%d,nHeight=%d,fit%d,%d",
                              params.wXResolution, params.wYResolution, window.left, window.top, width, window.lines,
                              current.dwWidth, current.dwLines);
        *pBufferInfo = info;
        DumpBufferInfo(*m_log, pBufferInfo, 0);
    });
}

// Turns the caller's parameters into the session's scan request, which StartScan, ReadScanEx and
// StopScan then work from. It therefore has to come before them.
STDMETHODIMP CScanner::SetScannerParameters(ULONG hSession, SCANNER_PARAMETERS* pScanParam, ULONG* pdwErrorCode)
{
    CHRESULT hr("daxel::SetScannerParameters", hSession, pdwErrorCode, 0);
    hr = S_OK;
    if (pdwErrorCode == nullptr || pScanParam == nullptr)
        return E_POINTER;
    // Carries the refusal out of the lambda, because hr stays S_OK in that case and RunFrame's own
    // result would read as success.
    bool unknownMode = false;
    const HRESULT result = RunFrame(hr, hSession, pdwErrorCode, true, [&](CSession& session) {
        if (RequireDevice(hr, session, pdwErrorCode) == nullptr)
            return;
        DumpScannerParameters(*m_log, pScanParam, 0);
        SessionState& state = session.state;
        // A zero resolution leaves no window to convert; refuse it before the request changes.
        if (pScanParam->wXResolution == 0 || pScanParam->wYResolution == 0) {
            FailCall(hr, pdwErrorCode, DERR_INVALID_PARAMETER);
            return;
        }
        // The request is built in place in the session, and the line count follows it even when
        // the mode turns out to be unknown.
        const bool modeKnown = BuildScanRequest(pScanParam, state.largeAdapterPresent != 0, &state.scanRequest);
        state.linesRemaining = state.scanRequest.dwLines;
        if (!modeKnown) {
            // The caller gets E_FAIL; the exit trace line keeps result 0 for this refusal.
            *pdwErrorCode = DERR_INVALID_PARAMETER;
            unknownMode = true;
            return;
        }
        // Reached only with a known mode. After a refusal the earlier parameters remain, and with
        // them the scan method that ApplyPendingExposure looks at.
        std::memcpy(&state.scanParameters, pScanParam, sizeof(state.scanParameters));
    });
    return unknownMode ? E_FAIL : result;
}

STDMETHODIMP CScanner::SetGammaTable(ULONG hSession, ULONG uSz, unsigned char* pbyRed, unsigned char* pbyGreen,
                                     unsigned char* pbyBlue, ULONG* pdwErrorCode)
{
    CHRESULT hr("daxel::SetGammaTable", hSession, pdwErrorCode, 0);
    hr = S_OK;
    if (pdwErrorCode == nullptr || pbyRed == nullptr || pbyGreen == nullptr || pbyBlue == nullptr)
        return E_POINTER;
    return RunFrame(hr, hSession, pdwErrorCode, true, [&](CSession& session) {
        // The size is that of each channel's buffer, not of all three together. The loop below
        // copies exactly 131072 bytes from each one, so a smaller buffer would be read past its
        // end.
        if (uSz != kGammaTableBytes) {
            FailCall(hr, pdwErrorCode, DERR_INVALID_PARAMETER);
            return;
        }
        CDevice* device = RequireScanDevice(hr, RequireDevice(hr, session, pdwErrorCode), pdwErrorCode);
        if (device == nullptr)
            return;
        // The caller's bytes need not be aligned for 16-bit entries.
        std::vector<WORD> table(kGammaTableBytes / sizeof(WORD));
        // The order fixes the channel numbers given to the device: 0 is red, 1 is green and 2 is
        // blue.
        const unsigned char* channels[] = {pbyRed, pbyGreen, pbyBlue};
        for (int channel = 0; channel < 3; ++channel) {
            std::memcpy(table.data(), channels[channel], kGammaTableBytes);
            device->SetGammaTable(table.data(), channel, 16);
        }
    });
}

// Brings the device from idle to a running scan of the session's request. Refusals come before the
// first change to the device; after that, a failed step skips the remaining start steps and ends
// in ResetAfterFailedStart.
STDMETHODIMP CScanner::StartScan(ULONG hSession, ULONG* pdwErrorCode)
{
    CHRESULT hr("daxel::StartScan", hSession, pdwErrorCode, 0);
    hr = S_OK;
    if (pdwErrorCode == nullptr)
        return E_POINTER;
    return RunFrame(hr, hSession, pdwErrorCode, true, [&](CSession& session) {
        CDevice* device = RequireScanDevice(hr, RequireDevice(hr, session, pdwErrorCode), pdwErrorCode);
        if (device == nullptr)
            return;
        SessionState& state = session.state;
        DeviceScanRequest& request = state.scanRequest;
        state.linesRemaining = request.dwLines;

        // A two-exposure negative on the large adapter at 4800 dpi runs as one plain pass.
        const bool plainNegative = (request.dwFlags & kScanTwoExposure) && request.dwSource == kSourceNegative &&
                                   request.dwXResolution >= 4800;
        // Only the two-exposure flag is masked out for the plain negative. Infrared stays, so a
        // negative that asks for both is still refused. The refusal comes before
        // ApplyPendingExposure, so pending exposure values survive it.
        const DWORD kindFlags = request.dwFlags & ~(plainNegative ? kScanTwoExposure : 0);
        if (kindFlags & kMultiPassFlags) {
            // The two-exposure and infrared passes are not part of this driver yet.
            FailCall(hr, pdwErrorCode, DERR_NOT_IMPLEMENTED);
            return;
        }

        // Overrides of an earlier scan go first, so a start with nothing pending runs without any.
        device->ClearExposureOverrides();
        ApplyPendingExposure(state, *device);
        device->SetScanIndicator(1);
        device->SetMotorDriveEnable(1);
        device->HomeCarriages();
        device->MarkScanStarted();
        device->SetLampTimeoutEnable(0);
        if (request.dwBitsPerPixel == 1)
            device->FindLineartThreshold();
        // Has to precede the clearing of the two-exposure flag below, since the device is meant to
        // receive the request with the flag still set.
        device->SetParameters(request);
        int ok = device->CheckReferencePosition(0);
        if (ok) {
            device->SetScanActiveBit(1);
            // A later step that fails without a code of its own reports a communication failure.
            device->SetErrorCode(DERR_SCANNER_COMMUNICATION_FAILED);
        }
        // Clearing the flag in the session's request also steers the later calls: ReadScanEx takes
        // ReadScanData for this scan, and StopScan does not close a pass file.
        if (plainNegative)
            request.dwFlags &= ~kScanTwoExposure;  // the device's copies keep it
        if (ok)
            ok = StartPlainScan(*device, &request);
        // PrepareScan received a pointer to the request and can change its line count, so the
        // count is taken again for ReadScanEx to run down.
        state.linesRemaining = request.dwLines;
        if (ok)
            return;
        // Read before ResetAfterFailedStart, which sets the device's error code to 0 and would
        // erase the reason.
        DWORD error = device->GetErrorCode();
        if (error == 0)
            error = DERR_SCANNER_COMMUNICATION_FAILED;  // a failure never reads as "none"
        FailCall(hr, pdwErrorCode, error);
        ResetAfterFailedStart(*device);
    });
}

STDMETHODIMP CScanner::StopScan(ULONG hSession, ULONG* pdwErrorCode)
{
    CHRESULT hr("daxel::StopScan", hSession, pdwErrorCode, 0);
    hr = S_OK;
    if (pdwErrorCode == nullptr)
        return E_POINTER;
    return RunFrame(hr, hSession, pdwErrorCode, true, [&](CSession& session) {
        CDevice* device = RequireScanDevice(hr, RequireDevice(hr, session, pdwErrorCode), pdwErrorCode);
        if (device == nullptr)
            return;
        // These are the flags as StartScan left them, so a plain negative counts here without its
        // two-exposure flag.
        const DWORD flags = session.state.scanRequest.dwFlags;
        if (flags & kMultiPassFlags)
            device->ClosePassFile();
        if (!device->FinishScan(0)) {
            // A cancel keeps its own code; every other device error reaches the caller as a
            // communication failure.
            FailCall(hr, pdwErrorCode,
                     device->GetErrorCode() == DERR_CANCEL_PRESSED ? DERR_CANCEL_PRESSED
                                                                   : DERR_SCANNER_COMMUNICATION_FAILED);
            return;
        }
        // The scan count grows only after FinishScan has succeeded, by the number of passes the
        // flags stand for.
        device->AddToScanCount(ScanPassCount(flags));
        device->SetScanActiveBit(0);
        device->SetLampTimeoutEnable(0);
        device->SetLampTimeoutEnable(1);
        device->SetScanIndicator(0);
        device->SetMotorDriveEnable(0);
        device->SetErrorCode(0);
        device->SetCancel(0);
    });
}

// Reads whole lines, all or nothing: the byte count returned is either 0 or dwBytes. The session's
// line count changes only after a successful read.
STDMETHODIMP CScanner::ReadScanEx(ULONG hSession, unsigned char* pbyBuffer, ULONG dwBytes, ULONG* pdwBytesRead,
                                  ULONG* pdwErrorCode)
{
    CHRESULT hr("daxel::ReadScanEx", hSession, pdwErrorCode, 0);
    hr = S_OK;
    if (pdwErrorCode == nullptr || pbyBuffer == nullptr || pdwBytesRead == nullptr)
        return E_POINTER;
    *pdwBytesRead = 0;
    return RunFrame(hr, hSession, pdwErrorCode, true, [&](CSession& session) {
        CDevice* device = RequireScanDevice(hr, RequireDevice(hr, session, pdwErrorCode), pdwErrorCode);
        if (device == nullptr)
            return;
        SessionState& state = session.state;
        const DeviceScanRequest& request = state.scanRequest;
        // No parameters yet, or infrared at a depth that cannot carry it: no line to read.
        const DWORD lineBytes = ReadLineBytes(request);
        // The zero tests come first because lineBytes divides here and dwLines divides in the
        // percentage below. With lines of 7650 bytes, a request for 15300 is two lines, while 8000
        // leaves a remainder of 350 and is refused.
        if (lineBytes == 0 || request.dwLines == 0 || dwBytes % lineBytes != 0) {
            FailCall(hr, pdwErrorCode, DERR_INVALID_PARAMETER);
            return;
        }
        // The division is exact after the check above. The next test multiplies in 64 bits because
        // an image can exceed 32 bits: 50000 lines of 100000 bytes make 5000000000.
        const DWORD lines = dwBytes / lineBytes;
        // Past the image, or past what is left of it: the count of lines must never wrap.
        if (static_cast<uint64_t>(dwBytes) > static_cast<uint64_t>(request.dwLines) * lineBytes ||
            lines > state.linesRemaining) {
            FailCall(hr, pdwErrorCode, DERR_SCANNER_END_OF_PAGE);
            return;
        }
        m_log->WriteFormatted(kLogGeneral, "Bytes Requested: %d (%d lines) at %d bytes per line", dwBytes, lines,
                              lineBytes);
        // Reports the progress before this read: with 1000 lines and 750 left, 250 * 100 / 1000
        // gives 25. The value 100 is sent further down, once no line is left.
        device->FireEvent(D_EVENT_PERCENT_COMPLETE, (request.dwLines - state.linesRemaining) * 100 / request.dwLines);
        const int ok = (request.dwFlags & kMultiPassFlags) ? device->ReadPassFile(pbyBuffer, dwBytes)
                                                           : device->ReadScanData(pbyBuffer, dwBytes);
        if (!ok) {
            // A cancel is used up by reporting it: the device's error code and cancel state are
            // cleared, so the next call does not meet the same cancel again.
            if (device->GetErrorCode() == DERR_CANCEL_PRESSED) {
                FailCall(hr, pdwErrorCode, DERR_CANCEL_PRESSED);
                device->SetErrorCode(0);
                device->SetCancel(0);
            } else {
                FailCall(hr, pdwErrorCode, DERR_SCANNER_COMMUNICATION_FAILED);
            }
            return;
        }
        // Cannot fall below zero, because lines was checked against this count before the read.
        state.linesRemaining -= lines;
        m_log->WriteFormatted(kLogGeneral, "lines remaining: %d", state.linesRemaining);
        if (state.linesRemaining == 0)
            device->FireEvent(D_EVENT_PERCENT_COMPLETE, 100);
        *pdwBytesRead += dwBytes;
    });
}

// ReadScanEx without the byte count. All checks, including those for null pointers, are left to
// the inner call, whose result is returned as it is.
STDMETHODIMP CScanner::ReadScan(ULONG hSession, unsigned char* pbyBuffer, ULONG dwBytes, ULONG* pdwErrorCode)
{
    CHRESULT hr("daxel::ReadScan", hSession, pdwErrorCode, 0);
    // ReadScanEx refuses a null count pointer, so it gets this local. Nothing is lost by dropping
    // it, since a successful read returns exactly dwBytes.
    ULONG bytesRead = 0;
    // Through the interface, so the inner call writes its own trace lines inside ours.
    hr = static_cast<IScanner*>(this)->ReadScanEx(hSession, pbyBuffer, dwBytes, &bytesRead, pdwErrorCode);
    return hr;
}
