// The scan job's methods at the interface: frame, pointer and session checks ahead of the scan engine.
#include "interface/frame.h"

namespace {

constexpr ULONG kGammaTableBytes = 0x20000;  // 65536 entries of 2 bytes per channel

}  // namespace

// The scan engine is not part of this build yet: a session with a device reports that honestly
// instead of pretending to scan.
#define DAXEL_REQUIRE_SCAN_ENGINE(hr, session, pdwErrorCode)                  \
    if (RequireDevice(hr, session, pdwErrorCode) != nullptr)                  \
        FailCall(hr, pdwErrorCode, DERR_NOT_IMPLEMENTED);

STDMETHODIMP CScanner::GetBufferInfo(ULONG hSession, SCANNER_PARAMETERS* pScanParam, BUFFER_INFO* pBufferInfo,
                                     ULONG* pdwdErrorCode)
{
    CHRESULT hr("daxel::GetBufferInfo", hSession, pdwdErrorCode, 0);
    hr = S_OK;
    if (pdwdErrorCode == nullptr || pScanParam == nullptr || pBufferInfo == nullptr)
        return E_POINTER;
    return RunFrame(hr, hSession, pdwdErrorCode, true,
                    [&](CSession& session) { DAXEL_REQUIRE_SCAN_ENGINE(hr, session, pdwdErrorCode) });
}

STDMETHODIMP CScanner::SetScannerParameters(ULONG hSession, SCANNER_PARAMETERS* pScanParam, ULONG* pdwErrorCode)
{
    CHRESULT hr("daxel::SetScannerParameters", hSession, pdwErrorCode, 0);
    hr = S_OK;
    if (pdwErrorCode == nullptr || pScanParam == nullptr)
        return E_POINTER;
    return RunFrame(hr, hSession, pdwErrorCode, true,
                    [&](CSession& session) { DAXEL_REQUIRE_SCAN_ENGINE(hr, session, pdwErrorCode) });
}

STDMETHODIMP CScanner::SetGammaTable(ULONG hSession, ULONG uSz, unsigned char* pbyRed, unsigned char* pbyGreen,
                                     unsigned char* pbyBlue, ULONG* pdwErrorCode)
{
    CHRESULT hr("daxel::SetGammaTable", hSession, pdwErrorCode, 0);
    hr = S_OK;
    if (pdwErrorCode == nullptr || pbyRed == nullptr || pbyGreen == nullptr || pbyBlue == nullptr)
        return E_POINTER;
    return RunFrame(hr, hSession, pdwErrorCode, true, [&](CSession& session) {
        if (uSz != kGammaTableBytes) {
            FailCall(hr, pdwErrorCode, DERR_INVALID_PARAMETER);
            return;
        }
        DAXEL_REQUIRE_SCAN_ENGINE(hr, session, pdwErrorCode)
    });
}

STDMETHODIMP CScanner::StartScan(ULONG hSession, ULONG* pdwErrorCode)
{
    CHRESULT hr("daxel::StartScan", hSession, pdwErrorCode, 0);
    hr = S_OK;
    if (pdwErrorCode == nullptr)
        return E_POINTER;
    return RunFrame(hr, hSession, pdwErrorCode, true,
                    [&](CSession& session) { DAXEL_REQUIRE_SCAN_ENGINE(hr, session, pdwErrorCode) });
}

STDMETHODIMP CScanner::StopScan(ULONG hSession, ULONG* pdwErrorCode)
{
    CHRESULT hr("daxel::StopScan", hSession, pdwErrorCode, 0);
    hr = S_OK;
    if (pdwErrorCode == nullptr)
        return E_POINTER;
    return RunFrame(hr, hSession, pdwErrorCode, true,
                    [&](CSession& session) { DAXEL_REQUIRE_SCAN_ENGINE(hr, session, pdwErrorCode) });
}

STDMETHODIMP CScanner::ReadScanEx(ULONG hSession, unsigned char* pbyBuffer, ULONG dwBytes, ULONG* pdwBytesRead,
                                  ULONG* pdwErrorCode)
{
    CHRESULT hr("daxel::ReadScanEx", hSession, pdwErrorCode, 0);
    hr = S_OK;
    if (pdwErrorCode == nullptr || pbyBuffer == nullptr || pdwBytesRead == nullptr)
        return E_POINTER;
    *pdwBytesRead = 0;
    (void)dwBytes;
    return RunFrame(hr, hSession, pdwErrorCode, true,
                    [&](CSession& session) { DAXEL_REQUIRE_SCAN_ENGINE(hr, session, pdwErrorCode) });
}

STDMETHODIMP CScanner::ReadScan(ULONG hSession, unsigned char* pbyBuffer, ULONG dwBytes, ULONG* pdwErrorCode)
{
    CHRESULT hr("daxel::ReadScan", hSession, pdwErrorCode, 0);
    ULONG bytesRead = 0;
    // Through the interface, so the inner call writes its own trace lines inside ours.
    hr = static_cast<IScanner*>(this)->ReadScanEx(hSession, pbyBuffer, dwBytes, &bytesRead, pdwErrorCode);
    return hr;
}
