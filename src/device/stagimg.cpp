// CStagImg: de-staggering ring of the data path.
#include "device/stagimg.h"

#include <algorithm>
#include <cstring>
#include <new>

#if defined(__SSE2__) || defined(_M_X64)
#include <emmintrin.h>
#endif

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

void CStagImg::Scatter(const BYTE* data, DWORD samples)
{
    const DWORD s = m_dwBytesPerSample;
    const DWORD k = m_dwPhaseCount;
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
}

#if defined(__SSE2__) || defined(_M_X64)
namespace {

// Twelve 16-bit classes (4800 dpi, 48 bits): a block of eight cycles is 192 bytes, twelve
// registers. Each cycle is three groups of four classes; the eight cycles' copies of one group
// are transposed so that every class gets eight of its samples in one register.
constexpr DWORD kBlockCycles = 8;

// Rows of two cycles (v0 v1 v2 = 48 bytes) as the three groups, each holding both cycles.
inline void SplitGroups(__m128i v0, __m128i v1, __m128i v2, __m128i* group0, __m128i* group1, __m128i* group2)
{
    const __m128d a = _mm_castsi128_pd(v0), b = _mm_castsi128_pd(v1), c = _mm_castsi128_pd(v2);
    *group0 = _mm_castpd_si128(_mm_move_sd(b, a));         // v0 low, v1 high
    *group1 = _mm_castpd_si128(_mm_shuffle_pd(a, c, 1));   // v0 high, v2 low
    *group2 = _mm_castpd_si128(_mm_move_sd(c, b));         // v1 low, v2 high
}

// x[q] holds cycles 2q and 2q + 1 of four classes; p[c] gets class c of all eight cycles.
inline void GroupToClasses(const __m128i* x, __m128i* p)
{
    const __m128i a = _mm_unpacklo_epi16(x[0], x[1]), b = _mm_unpackhi_epi16(x[0], x[1]);
    const __m128i c = _mm_unpacklo_epi16(x[2], x[3]), d = _mm_unpackhi_epi16(x[2], x[3]);
    const __m128i e = _mm_unpacklo_epi16(a, b), f = _mm_unpackhi_epi16(a, b);
    const __m128i g = _mm_unpacklo_epi16(c, d), h = _mm_unpackhi_epi16(c, d);
    p[0] = _mm_unpacklo_epi64(e, g);
    p[1] = _mm_unpackhi_epi64(e, g);
    p[2] = _mm_unpacklo_epi64(f, h);
    p[3] = _mm_unpackhi_epi64(f, h);
}

// The inverse of GroupToClasses.
inline void ClassesToGroup(const __m128i* p, __m128i* x)
{
    const __m128i a = _mm_unpacklo_epi16(p[0], p[1]), b = _mm_unpacklo_epi16(p[2], p[3]);
    const __m128i c = _mm_unpackhi_epi16(p[0], p[1]), d = _mm_unpackhi_epi16(p[2], p[3]);
    x[0] = _mm_unpacklo_epi32(a, b);
    x[1] = _mm_unpackhi_epi32(a, b);
    x[2] = _mm_unpacklo_epi32(c, d);
    x[3] = _mm_unpackhi_epi32(c, d);
}

}  // namespace
#endif

DWORD CStagImg::Push(const BYTE* data, DWORD bytes)
{
    if (!m_pBuffer || m_dwSamplesPerPhase == 0)
        return 0;
    const DWORD s = m_dwBytesPerSample;
    const DWORD k = m_dwPhaseCount;
    const DWORD samples = bytes / s;
    const DWORD oldCursor = m_dwCursor;
    DWORD done = 0;
#if defined(__SSE2__) || defined(_M_X64)
    if (s == 2 && k == 12) {
        done = std::min(samples, (k - m_dwCursor) % k);
        Scatter(data, done);
        const BYTE* in = data + static_cast<size_t>(done) * 2;
        while (samples - done >= kBlockCycles * k) {
            // Whole blocks while no class reaches the end of its plane.
            DWORD room = m_dwSamplesPerPhase;
            for (const Phase& phase : m_Phases)
                room = std::min(room, m_dwSamplesPerPhase - phase.dwWrite);
            const DWORD blocks = std::min(room, (samples - done) / k) / kBlockCycles;
            if (blocks == 0) {
                Scatter(in, k);  // one cycle, wrapping where a plane ends
                in += k * 2;
                done += k;
                continue;
            }
            for (DWORD b = 0; b < blocks; ++b, in += kBlockCycles * k * 2) {
                __m128i groups[3][4];
                for (DWORD q = 0; q < 4; ++q) {
                    const __m128i* row = reinterpret_cast<const __m128i*>(in + 48 * q);
                    SplitGroups(_mm_loadu_si128(row), _mm_loadu_si128(row + 1), _mm_loadu_si128(row + 2),
                                &groups[0][q], &groups[1][q], &groups[2][q]);
                }
                for (DWORD g = 0; g < 3; ++g) {
                    __m128i classes[4];
                    GroupToClasses(groups[g], classes);
                    for (DWORD c = 0; c < 4; ++c) {
                        Phase& phase = m_Phases[4 * g + c];
                        _mm_storeu_si128(reinterpret_cast<__m128i*>(phase.pPlane + static_cast<size_t>(phase.dwWrite) * 2), classes[c]);
                        phase.dwWrite += kBlockCycles;
                    }
                }
            }
            for (Phase& phase : m_Phases)
                if (phase.dwWrite == m_dwSamplesPerPhase)
                    phase.dwWrite = 0;
            done += blocks * kBlockCycles * k;
        }
    }
#endif
    Scatter(data + static_cast<size_t>(done) * s, samples - done);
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
            DWORD c0 = 0;
#if defined(__SSE2__) || defined(_M_X64)
            if (s == 2 && k == 12) {
                for (; c0 + kBlockCycles <= cycles; c0 += kBlockCycles) {
                    BYTE* block = out + static_cast<size_t>(c0) * cycleBytes;
                    __m128i groups[3][4];
                    for (DWORD g = 0; g < 3; ++g) {
                        __m128i classes[4];
                        for (DWORD c = 0; c < 4; ++c)
                            classes[c] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(m_Phases[4 * g + c].pPlane + (first + c0) * 2));
                        ClassesToGroup(classes, groups[g]);
                    }
                    for (DWORD q = 0; q < 4; ++q) {
                        const __m128d g0 = _mm_castsi128_pd(groups[0][q]), g1 = _mm_castsi128_pd(groups[1][q]), g2 = _mm_castsi128_pd(groups[2][q]);
                        __m128i* row = reinterpret_cast<__m128i*>(block + 48 * q);
                        _mm_storeu_si128(row, _mm_castpd_si128(_mm_unpacklo_pd(g0, g1)));
                        _mm_storeu_si128(row + 1, _mm_castpd_si128(_mm_move_sd(g0, g2)));
                        _mm_storeu_si128(row + 2, _mm_castpd_si128(_mm_unpackhi_pd(g1, g2)));
                    }
                }
            }
#endif
            constexpr DWORD kTile = 256;
            for (; c0 < cycles; c0 += kTile) {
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
