// CStagImg: de-staggering ring of the data path.
#include "device/stagimg.h"

#include <algorithm>
#include <cstring>
#include <new>

CStagImg::CStagImg(const DeviceScanRequest& request)
{
    const DWORD channels = request.dwBitsPerPixel < 24 ? 1 : 3;
    DWORD count = request.pdwStaggering ? static_cast<DWORD>(std::max<LONG>(request.lStaggeringCount, 0)) : 0;
    count = std::min(count, kMaxOffsets);
    // No offsets behave as one class of delay 0: a plain line ring.
    const DWORD subColumns = std::max<DWORD>(count / channels, 1);
    m_dwPhaseCount = subColumns * channels;
    m_dwBytesPerSample = (request.dwBitsPerPixel == 16 || request.dwBitsPerPixel == 48) ? 2 : 1;
    m_dwRingBytes = request.dwLines * request.dwBytesPerLine;
    const DWORD perLine = request.dwWidth / subColumns;
    m_dwSamplesPerPhase = request.dwLines * perLine;

    m_Phases.resize(m_dwPhaseCount);
    DWORD smallest = 10000;
    for (DWORD i = 0; i < subColumns; ++i) {
        for (DWORD ch = 0; ch < channels; ++ch) {
            const DWORD index = ch * subColumns + i;
            const DWORD delay = index < count ? request.pdwStaggering[index] : 0;
            m_Phases[i * channels + ch].dwDelay = delay;
            smallest = std::min(smallest, delay);
        }
    }

    m_pBuffer.reset(new (std::nothrow) BYTE[std::max<DWORD>(m_dwRingBytes, 1)]());
    if (!m_pBuffer)
        return;
    for (DWORD j = 0; j < m_dwPhaseCount; ++j) {
        Phase& phase = m_Phases[j];
        phase.dwDelay -= smallest;
        // A delay beyond the ring would write outside it; such a class starts at the ring.
        const DWORD skipped = phase.dwDelay * perLine;
        if (skipped >= m_dwSamplesPerPhase) {
            phase.pWrite = m_pBuffer.get() + m_dwBytesPerSample * j;
            phase.dwRemaining = m_dwSamplesPerPhase;
            continue;
        }
        phase.pWrite = m_pBuffer.get() + phase.dwDelay * request.dwBytesPerLine + m_dwBytesPerSample * j;
        phase.dwRemaining = m_dwSamplesPerPhase - skipped;
    }
    m_pRead = m_pBuffer.get();
    m_dwToWrap = m_dwRingBytes;
}

CStagImg::~CStagImg() = default;

DWORD CStagImg::Push(const BYTE* data, DWORD bytes)
{
    if (!m_pBuffer || m_dwSamplesPerPhase == 0)
        return 0;
    const DWORD s = m_dwBytesPerSample;
    const DWORD samples = bytes / s;
    const DWORD k = m_dwPhaseCount;
    const DWORD stride = k * s;
    for (DWORD t = 0; t < k && t < samples; ++t) {
        Phase& phase = m_Phases[(m_dwCursor + t) % k];
        const DWORD j = (m_dwCursor + t) % k;
        const BYTE* in = data + t * s;
        for (DWORD n = (samples - t + k - 1) / k; n > 0; --n) {
            if (s == 2) {
                phase.pWrite[0] = in[0];
                phase.pWrite[1] = in[1];
            } else {
                phase.pWrite[0] = in[0];
            }
            in += stride;
            if (--phase.dwRemaining == 0) {
                phase.pWrite = m_pBuffer.get() + s * j;
                phase.dwRemaining = m_dwSamplesPerPhase;
            } else {
                phase.pWrite += stride;
            }
        }
    }
    const DWORD oldCursor = m_dwCursor;
    m_dwCursor = (m_dwCursor + samples) % k;
    m_lAvailable.fetch_add(static_cast<LONG>(bytes));
    return (samples + oldCursor) / k;
}

void CStagImg::Advance(BYTE** pointer, DWORD* toWrap, DWORD bytes, BYTE* out)
{
    while (bytes > 0 && m_dwRingBytes > 0) {
        const DWORD piece = std::min(bytes, *toWrap);
        if (out) {
            std::memcpy(out, *pointer, piece);
            out += piece;
        }
        *pointer += piece;
        *toWrap -= piece;
        bytes -= piece;
        if (*toWrap == 0) {
            *pointer = m_pBuffer.get();
            *toWrap = m_dwRingBytes;
        }
    }
}

void CStagImg::Pop(BYTE* out, DWORD copyBytes, DWORD skipBytes)
{
    if (!m_pBuffer)
        return;
    Advance(&m_pRead, &m_dwToWrap, copyBytes, out);
    Advance(&m_pRead, &m_dwToWrap, skipBytes, nullptr);
    m_lAvailable.fetch_sub(static_cast<LONG>(copyBytes + skipBytes));
}
