// CStagImg: de-staggering ring of the data path.
#include "device/stagimg.h"

#include <algorithm>
#include <cstdint>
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
    m_dwBitsPerPixel = request.dwBitsPerPixel;
    m_dwLineBytes = request.dwBytesPerLine;
    m_dwLines = request.dwLines;
    m_dwRingBytes = request.dwLines * request.dwBytesPerLine;
    m_dwPerLine = request.dwWidth / subColumns;
    m_dwSamplesPerPhase = request.dwLines * m_dwPerLine;
    // Lines that hold whole cycles only; anything else is read sample by sample.
    m_bWholeCycles = m_dwPerLine * m_dwPhaseCount * m_dwBytesPerSample == m_dwLineBytes;
    // Each half of a half-line line then holds whole groups of half the classes.
    const DWORD bits = request.dwBitsPerPixel;
    const bool mergeable = bits == 8 || bits == 16 || bits == 24 || bits == 48;
    m_bHalfDirect = mergeable && subColumns % 2 == 0 && request.dwWidth % subColumns == 0 && m_dwPerLine > 0 &&
                    m_dwLineBytes == request.dwWidth * channels * m_dwBytesPerSample;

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

// Four registers, passed by value so that the blocks below stay in registers at -O2.
struct Four {
    __m128i v0, v1, v2, v3;
};

// A row of two cycles (48 bytes) as the three groups, each holding both cycles.
inline void SplitGroups(const BYTE* row, __m128i& group0, __m128i& group1, __m128i& group2)
{
    const __m128d a = _mm_castsi128_pd(_mm_loadu_si128(reinterpret_cast<const __m128i*>(row)));
    const __m128d b = _mm_castsi128_pd(_mm_loadu_si128(reinterpret_cast<const __m128i*>(row + 16)));
    const __m128d c = _mm_castsi128_pd(_mm_loadu_si128(reinterpret_cast<const __m128i*>(row + 32)));
    group0 = _mm_castpd_si128(_mm_move_sd(b, a));        // a low, b high
    group1 = _mm_castpd_si128(_mm_shuffle_pd(a, c, 1));  // a high, c low
    group2 = _mm_castpd_si128(_mm_move_sd(c, b));        // b low, c high
}

// The inverse of SplitGroups.
inline void JoinGroups(BYTE* row, __m128i group0, __m128i group1, __m128i group2)
{
    const __m128d g0 = _mm_castsi128_pd(group0), g1 = _mm_castsi128_pd(group1), g2 = _mm_castsi128_pd(group2);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(row), _mm_castpd_si128(_mm_unpacklo_pd(g0, g1)));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(row + 16), _mm_castpd_si128(_mm_move_sd(g0, g2)));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(row + 32), _mm_castpd_si128(_mm_unpackhi_pd(g1, g2)));
}

// x.vq holds cycles 2q and 2q + 1 of four classes; the result's vc holds class c of all eight cycles.
inline Four GroupToClasses(Four x)
{
    const __m128i a = _mm_unpacklo_epi16(x.v0, x.v1), b = _mm_unpackhi_epi16(x.v0, x.v1);
    const __m128i c = _mm_unpacklo_epi16(x.v2, x.v3), d = _mm_unpackhi_epi16(x.v2, x.v3);
    const __m128i e = _mm_unpacklo_epi16(a, b), f = _mm_unpackhi_epi16(a, b);
    const __m128i g = _mm_unpacklo_epi16(c, d), h = _mm_unpackhi_epi16(c, d);
    return {_mm_unpacklo_epi64(e, g), _mm_unpackhi_epi64(e, g), _mm_unpacklo_epi64(f, h), _mm_unpackhi_epi64(f, h)};
}

// The inverse of GroupToClasses.
inline Four ClassesToGroup(Four p)
{
    const __m128i a = _mm_unpacklo_epi16(p.v0, p.v1), b = _mm_unpacklo_epi16(p.v2, p.v3);
    const __m128i c = _mm_unpackhi_epi16(p.v0, p.v1), d = _mm_unpackhi_epi16(p.v2, p.v3);
    return {_mm_unpacklo_epi32(a, b), _mm_unpackhi_epi32(a, b), _mm_unpacklo_epi32(c, d), _mm_unpackhi_epi32(c, d)};
}

inline __m128i Load(const BYTE* p)
{
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}

inline void Store(BYTE* p, __m128i v)
{
    _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v);
}

}  // namespace
#endif

namespace {

// One half of a half-line line is a run of groups, each one sample of `streams` classes in
// turn; stream t's samples go to out[t] one after another, from group `first` on.
template <typename Sample>
void SpreadGroups(const BYTE* in, BYTE* const* out, DWORD streams, DWORD first, DWORD groups)
{
    constexpr size_t s = sizeof(Sample);
    for (DWORD t = 0; t < streams; ++t) {
        const BYTE* from = in + t * s;
        BYTE* to = out[t];
        for (DWORD m = first; m < groups; ++m) {
            Sample v;
            std::memcpy(&v, from + static_cast<size_t>(m) * streams * s, s);
            std::memcpy(to + m * s, &v, s);
        }
    }
}

#if defined(__SSE2__) || defined(_M_X64)
// Six 16-bit streams (twelve classes, 48-bit colour or 16-bit grey): eight groups are the
// rows of an 8 x 8 transpose whose first six columns are the streams. Returns the groups done.
DWORD SpreadSix16(const BYTE* in, BYTE* const* out, DWORD groups)
{
    BYTE* const o0 = out[0];
    BYTE* const o1 = out[1];
    BYTE* const o2 = out[2];
    BYTE* const o3 = out[3];
    BYTE* const o4 = out[4];
    BYTE* const o5 = out[5];
    // Four rows to columns 0-5 of those rows, in pairs: c01 holds columns 0 and 1, and so on.
    const auto quad = [](const BYTE* p, __m128i* c01, __m128i* c23, __m128i* c45) {
        const __m128i x0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        const __m128i x1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 12));
        const __m128i x2 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 24));
        const __m128i x3 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 36));
        const __m128i lo01 = _mm_unpacklo_epi16(x0, x1), hi01 = _mm_unpackhi_epi16(x0, x1);
        const __m128i lo23 = _mm_unpacklo_epi16(x2, x3), hi23 = _mm_unpackhi_epi16(x2, x3);
        *c01 = _mm_unpacklo_epi32(lo01, lo23);
        *c23 = _mm_unpackhi_epi32(lo01, lo23);
        *c45 = _mm_unpacklo_epi32(hi01, hi23);
    };
    DWORD m = 0;
    // A row loads 16 bytes for its 12, so the last row reads 4 bytes past the eight groups:
    // a ninth group must follow.
    for (; m + 9 <= groups; m += 8) {
        const BYTE* p = in + static_cast<size_t>(m) * 12;
        __m128i a01, a23, a45, b01, b23, b45;
        quad(p, &a01, &a23, &a45);
        quad(p + 48, &b01, &b23, &b45);
        const size_t at = static_cast<size_t>(m) * 2;
        _mm_storeu_si128(reinterpret_cast<__m128i*>(o0 + at), _mm_unpacklo_epi64(a01, b01));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(o1 + at), _mm_unpackhi_epi64(a01, b01));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(o2 + at), _mm_unpacklo_epi64(a23, b23));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(o3 + at), _mm_unpackhi_epi64(a23, b23));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(o4 + at), _mm_unpacklo_epi64(a45, b45));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(o5 + at), _mm_unpackhi_epi64(a45, b45));
    }
    return m;
}
#endif

}  // namespace

bool CStagImg::PushHalfLine(const BYTE* line, DWORD lineBytes, DWORD bitsPerPixel)
{
    if (!m_bHalfDirect || !m_pBuffer || lineBytes != m_dwLineBytes || bitsPerPixel != m_dwBitsPerPixel || m_dwCursor != 0)
        return false;
    // Every class's line must fit before the end of its plane; a class wrapping mid-line
    // goes the general way.
    for (const Phase& phase : m_Phases)
        if (m_dwSamplesPerPhase - phase.dwWrite < m_dwPerLine)
            return false;
    const DWORD s = m_dwBytesPerSample;
    const DWORD channels = m_dwBitsPerPixel < 24 ? 1 : 3;
    const DWORD streams = m_dwPhaseCount / 2;
    // Merged pixel x = 2k + h comes from pixel k of half h, so a half holds the classes of
    // pixels of parity h: stream t of half h is pixel 2 (t / channels) + h of a group of
    // sub-columns, channel t % channels.
    BYTE* out[kMaxOffsets / 2] = {};
    for (DWORD h = 0; h < 2; ++h) {
        for (DWORD t = 0; t < streams; ++t) {
            const Phase& phase = m_Phases[(2 * (t / channels) + h) * channels + t % channels];
            out[t] = phase.pPlane + static_cast<size_t>(phase.dwWrite) * s;
        }
        const BYTE* half = line + static_cast<size_t>(h) * (lineBytes / 2);
        DWORD done = 0;
#if defined(__SSE2__) || defined(_M_X64)
        if (s == 2 && streams == 6)
            done = SpreadSix16(half, out, m_dwPerLine);
#endif
        if (s == 2)
            SpreadGroups<uint16_t>(half, out, streams, done, m_dwPerLine);
        else
            SpreadGroups<BYTE>(half, out, streams, done, m_dwPerLine);
    }
    for (Phase& phase : m_Phases) {
        phase.dwWrite += m_dwPerLine;
        if (phase.dwWrite == m_dwSamplesPerPhase)
            phase.dwWrite = 0;
    }
    m_lAvailable.fetch_add(static_cast<LONG>(lineBytes));
    return true;
}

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
            BYTE* to[12];
            for (DWORD j = 0; j < 12; ++j)
                to[j] = m_Phases[j].pPlane + static_cast<size_t>(m_Phases[j].dwWrite) * 2;
            for (DWORD b = 0; b < blocks; ++b, in += kBlockCycles * k * 2) {
                Four g0, g1, g2;
                SplitGroups(in, g0.v0, g1.v0, g2.v0);
                SplitGroups(in + 48, g0.v1, g1.v1, g2.v1);
                SplitGroups(in + 96, g0.v2, g1.v2, g2.v2);
                SplitGroups(in + 144, g0.v3, g1.v3, g2.v3);
                const size_t at = static_cast<size_t>(b) * kBlockCycles * 2;
                const Four c0 = GroupToClasses(g0), c1 = GroupToClasses(g1), c2 = GroupToClasses(g2);
                Store(to[0] + at, c0.v0), Store(to[1] + at, c0.v1), Store(to[2] + at, c0.v2), Store(to[3] + at, c0.v3);
                Store(to[4] + at, c1.v0), Store(to[5] + at, c1.v1), Store(to[6] + at, c1.v2), Store(to[7] + at, c1.v3);
                Store(to[8] + at, c2.v0), Store(to[9] + at, c2.v1), Store(to[10] + at, c2.v2), Store(to[11] + at, c2.v3);
            }
            for (Phase& phase : m_Phases) {
                phase.dwWrite += blocks * kBlockCycles;
                if (phase.dwWrite == m_dwSamplesPerPhase)
                    phase.dwWrite = 0;
            }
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
                const BYTE* from[12];
                for (DWORD j = 0; j < 12; ++j)
                    from[j] = m_Phases[j].pPlane + first * 2;
                for (; c0 + kBlockCycles <= cycles; c0 += kBlockCycles) {
                    const size_t at = static_cast<size_t>(c0) * 2;
                    const Four g0 = ClassesToGroup({Load(from[0] + at), Load(from[1] + at), Load(from[2] + at), Load(from[3] + at)});
                    const Four g1 = ClassesToGroup({Load(from[4] + at), Load(from[5] + at), Load(from[6] + at), Load(from[7] + at)});
                    const Four g2 = ClassesToGroup({Load(from[8] + at), Load(from[9] + at), Load(from[10] + at), Load(from[11] + at)});
                    BYTE* block = out + static_cast<size_t>(c0) * cycleBytes;
                    JoinGroups(block, g0.v0, g1.v0, g2.v0);
                    JoinGroups(block + 48, g0.v1, g1.v1, g2.v1);
                    JoinGroups(block + 96, g0.v2, g1.v2, g2.v2);
                    JoinGroups(block + 144, g0.v3, g1.v3, g2.v3);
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
