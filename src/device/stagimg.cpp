// CStagImg: de-staggering ring of the data path.
#include "device/stagimg.h"

#include <algorithm>
#include <cstring>
#include <new>

// The ring holds one plane per column class: the class's samples line after line. A class's
// samples are written where their delay puts them, in order, and a line is read back by
// interleaving the planes; both run through memory in order, which a ring of interleaved
// lines written sample by sample at twelve places would not.
CStagImg::CStagImg(const DeviceScanRequest& request)
{
    const DWORD channels = request.dwBitsPerPixel < 24 ? 1 : 3;
    DWORD count = request.pdwStaggering ? static_cast<DWORD>(std::max<LONG>(request.lStaggeringCount, 0)) : 0;
    count = std::min(count, kMaxOffsets);
    // No offsets behave as one class of delay 0: a plain line ring.
    const DWORD subColumns = std::max<DWORD>(count / channels, 1);
    m_dwPhaseCount = subColumns * channels;
    m_dwBytesPerSample = (request.dwBitsPerPixel == 16 || request.dwBitsPerPixel == 48) ? 2 : 1;
    m_dwLineBytes = request.dwBytesPerLine;
    m_dwLines = request.dwLines;
    m_dwRingBytes = request.dwLines * request.dwBytesPerLine;
    m_dwPerLine = request.dwWidth / subColumns;
    m_dwSamplesPerPhase = request.dwLines * m_dwPerLine;
    // Lines that hold whole cycles only; anything else is read sample by sample.
    m_bWholeCycles = m_dwPerLine * m_dwPhaseCount * m_dwBytesPerSample == m_dwLineBytes;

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

    const size_t planeBytes = static_cast<size_t>(m_dwSamplesPerPhase) * m_dwBytesPerSample;
    m_pBuffer.reset(new (std::nothrow) BYTE[std::max<size_t>(planeBytes * m_dwPhaseCount, 1)]());
    if (!m_pBuffer)
        return;
    for (DWORD j = 0; j < m_dwPhaseCount; ++j) {
        Phase& phase = m_Phases[j];
        phase.dwDelay -= smallest;
        phase.pPlane = m_pBuffer.get() + planeBytes * j;
        // A delay beyond the ring would write outside it; such a class starts at the ring.
        const DWORD skipped = phase.dwDelay * m_dwPerLine;
        phase.dwWrite = skipped < m_dwSamplesPerPhase ? skipped : 0;
    }
    m_dwRead = 0;
}

CStagImg::~CStagImg() = default;

DWORD CStagImg::Push(const BYTE* data, DWORD bytes)
{
    if (!m_pBuffer || m_dwSamplesPerPhase == 0)
        return 0;
    const DWORD s = m_dwBytesPerSample;
    const DWORD k = m_dwPhaseCount;
    const DWORD samples = bytes / s;
    const DWORD oldCursor = m_dwCursor;
    const DWORD stride = k * s;
    // In tiles of cycles that stay in the first-level cache while every class takes its share.
    constexpr DWORD kTile = 256;
    for (DWORD first = 0; first < samples; first += kTile * k) {
        const DWORD tileSamples = std::min(samples - first, kTile * k);
        for (DWORD t = 0; t < k && t < tileSamples; ++t) {
            const DWORD j = (m_dwCursor + first + t) % k;
            Phase& phase = m_Phases[j];
            const BYTE* in = data + static_cast<size_t>(first + t) * s;
            DWORD n = (tileSamples - t + k - 1) / k;
            while (n > 0) {
                // Up to the end of the plane without a check per sample.
                const DWORD run = std::min(n, m_dwSamplesPerPhase - phase.dwWrite);
                BYTE* out = phase.pPlane + static_cast<size_t>(phase.dwWrite) * s;
                if (s == 2) {
                    for (DWORD c = 0; c < run; ++c, in += stride, out += 2)
                        std::memcpy(out, in, 2);
                } else {
                    for (DWORD c = 0; c < run; ++c, in += stride)
                        out[c] = in[0];
                }
                phase.dwWrite += run;
                if (phase.dwWrite == m_dwSamplesPerPhase)
                    phase.dwWrite = 0;
                n -= run;
            }
        }
    }
    m_dwCursor = (m_dwCursor + samples) % k;
    m_lAvailable.fetch_add(static_cast<LONG>(bytes));
    return (samples + oldCursor) / k;
}

void CStagImg::ReadBytes(BYTE* out, DWORD offset, DWORD bytes) const
{
    const DWORD s = m_dwBytesPerSample;
    const DWORD k = m_dwPhaseCount;
    const DWORD cycleBytes = k * s;
    while (bytes > 0) {
        const DWORD line = offset / m_dwLineBytes;
        const DWORD within = offset % m_dwLineBytes;
        const DWORD inLine = std::min(bytes, m_dwLineBytes - within);
        if (m_bWholeCycles && within % cycleBytes == 0 && inLine >= cycleBytes) {
            // Whole cycles: one sample of every plane in turn.
            const DWORD cycles = inLine / cycleBytes;
            const size_t first = static_cast<size_t>(line) * m_dwPerLine + within / cycleBytes;
            constexpr DWORD kTile = 256;
            for (DWORD c0 = 0; c0 < cycles; c0 += kTile) {
                const DWORD tile = std::min(kTile, cycles - c0);
                BYTE* base = out + static_cast<size_t>(c0) * cycleBytes;
                for (DWORD j = 0; j < k; ++j) {
                    const BYTE* plane = m_Phases[j].pPlane + (first + c0) * s;
                    BYTE* o = base + j * s;
                    if (s == 2) {
                        for (DWORD c = 0; c < tile; ++c, o += cycleBytes)
                            std::memcpy(o, plane + c * 2, 2);
                    } else {
                        for (DWORD c = 0; c < tile; ++c, o += cycleBytes)
                            *o = plane[c];
                    }
                }
            }
            const DWORD done = cycles * cycleBytes;
            out += done;
            offset += done;
            bytes -= done;
        } else {
            // A byte at a time: where a line holds a partial cycle, or a copy starts mid-cycle.
            const DWORD sample = within / s;
            const DWORD j = sample % k;
            const size_t index = static_cast<size_t>(line) * m_dwPerLine + sample / k;
            *out++ = index < m_dwSamplesPerPhase ? m_Phases[j].pPlane[index * s + within % s] : 0;
            ++offset;
            --bytes;
        }
        if (offset >= m_dwRingBytes)
            offset = 0;
    }
}

void CStagImg::Pop(BYTE* out, DWORD copyBytes, DWORD skipBytes)
{
    if (!m_pBuffer || m_dwRingBytes == 0)
        return;
    DWORD left = copyBytes;
    while (left > 0) {
        const DWORD piece = std::min(left, m_dwRingBytes - m_dwRead);
        if (out) {
            ReadBytes(out, m_dwRead, piece);
            out += piece;
        }
        m_dwRead = (m_dwRead + piece) % m_dwRingBytes;
        left -= piece;
    }
    m_dwRead = static_cast<DWORD>((static_cast<uint64_t>(m_dwRead) + skipBytes) % m_dwRingBytes);
    m_lAvailable.fetch_sub(static_cast<LONG>(copyBytes + skipBytes));
}
