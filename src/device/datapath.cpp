// Scan data path: the receive ring, line assembly, half-line merge, de-staggering and output conversion.
#include <algorithm>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "device/device.h"
#include "device/stagimg.h"
#include "diagnostics/log.h"
#include "hardware/gl122.h"

#if defined(__SSE2__) || defined(_M_X64)
#include <emmintrin.h>
#endif

namespace {
constexpr DWORD kErrorCancel = 16;
}

DWORD CDevice::OutputLineBytes() const
{
    const DeviceScanRequest& req = m_RequestedScan;
    DWORD o = req.dwBytesPerLine;
    if (m_bCalibrationMode)
        o = m_WorkingScan.dwBytesPerLine;
    else if (req.dwBitsPerPixel == 1)
        o = req.dwBytesPerLine * 8 * (req.wGreyChannel == 3 ? 3 : 1);
    else if ((req.dwBitsPerPixel == 8 || req.dwBitsPerPixel == 16) && req.wGreyChannel == 3)
        o = req.dwBytesPerLine * 3;
    return std::min(o, m_WorkingScan.dwBytesPerLine - LeadBytes());
}

DWORD CDevice::LeadBytes() const
{
    // The hardware's window starts on an even clock, up to a few pixels left of the window asked
    // for; those pixels only keep the staggered classes in order and are not the caller's.
    if (m_bCalibrationMode)
        return 0;
    return std::min(m_dwLeadPixels * m_WorkingScan.dwBitsPerPixel / 8, m_WorkingScan.dwBytesPerLine);
}

// ---- Receive ring

void CDevice::InitRing(DWORD blockBytes, uint64_t totalBytes)
{
    const DWORD granule = m_pAsic->IsHighSpeed() ? 512 : 64;
    m_dwFreeBytes = m_dwImageRingSize;
    const DWORD block = std::min(m_dwImageRingSize / 2, blockBytes);
    m_dwBlockSize = std::max<DWORD>((block + granule - 1) / granule * granule, granule);
    m_qwBytesToRequest = m_qwNotRequested = (totalBytes + granule - 1) / granule * granule;
    m_dwReadOffset = m_dwWriteOffset = m_dwFilledBytes = 0;
    if (!m_pAsic->BeginImageRead(static_cast<DWORD>(m_qwBytesToRequest), CAsic::kHeaderImageRead))
        m_bTransferFailed = 1;
}

LONG CDevice::RequestBlock()
{
    if (m_qwNotRequested == 0)
        return -1;
    const DWORD granule = m_pAsic->IsHighSpeed() ? 512 : 64;
    const uint64_t m = std::min<uint64_t>({m_dwFreeBytes, m_dwImageRingSize - m_dwWriteOffset, m_qwNotRequested});
    const LONG n = m >= m_dwBlockSize ? static_cast<LONG>(m_dwBlockSize) : static_cast<LONG>(m / granule * granule);
    if (n < 1)
        return n;
    if (!m_bCalibrationMode && (m_dwReadsInFlight != 0 || m_bStopRequested))
        return 0;
    if (!m_pAsic->StartImageRead(m_pImageRing.get() + m_dwWriteOffset, static_cast<DWORD>(n))) {
        m_bTransferFailed = 1;
        return 0;
    }
    ++m_dwReadsInFlight;
    return n;
}

void CDevice::ReceiveBlock(DWORD bytes)
{
    m_dwWriteOffset += bytes;
    if (m_dwWriteOffset >= m_dwImageRingSize)
        m_dwWriteOffset -= m_dwImageRingSize;
    m_dwFilledBytes += bytes;
    m_dwFreeBytes -= std::min(bytes, m_dwFreeBytes);
    m_qwNotRequested -= std::min<uint64_t>(bytes, m_qwNotRequested);
}

DWORD CDevice::CopyOut(BYTE* out, DWORD bytes)
{
    const DWORD n = std::min(bytes, m_dwFilledBytes);
    const DWORD first = std::min(n, m_dwImageRingSize - m_dwReadOffset);
    std::memcpy(out, m_pImageRing.get() + m_dwReadOffset, first);
    if (n > first)
        std::memcpy(out + first, m_pImageRing.get(), n - first);
    m_dwReadOffset += n;
    if (m_dwReadOffset >= m_dwImageRingSize)
        m_dwReadOffset -= m_dwImageRingSize;
    m_dwFreeBytes += n;
    m_dwFilledBytes -= n;
    return n;
}

int CDevice::Pump()
{
    // A transport that failed once delivers nothing more: end the read instead of pumping on.
    if (m_bTransferFailed)
        return 0;
    if (m_lLastRequest > 0) {
        DWORD received = 0;
        if (!m_pAsic->PollImageRead(&received, kDataWaitMs)) {
            m_pLog->WriteFormatted(0x80000040, "Pump: no image data (%u bytes asked)", static_cast<DWORD>(m_lLastRequest));
            m_bTransferFailed = 1;
            m_dwReadsInFlight = 0;
            m_lLastRequest = 0;
            return 0;
        }
        if (received == 0)
            return 1;  // still in flight
        if (m_dwReadsInFlight)
            --m_dwReadsInFlight;
        ReceiveBlock(received);
        // A short transfer is the chip's last: the image ends there, short of the rounded total.
        if (received < static_cast<DWORD>(m_lLastRequest))
            m_qwNotRequested = 0;
        m_lLastRequest = RequestBlock();
        return m_bTransferFailed ? 0 : 1;
    }
    if (m_lLastRequest == 0) {
        m_lLastRequest = RequestBlock();
        return m_lLastRequest == 0 ? 0 : 1;
    }
    if (!m_bCalibrationMode) {
        if (m_RequestedScan.dwFlags & kScanPreview) {
            if (m_dwEndState != 5) {
                EndScanBlocking(m_dwLampToRestore);
                m_dwEndState = 5;
            }
        } else {
            ReturnCarriageStep();
        }
    }
    return 1;
}

void CDevice::Fill(BYTE* buffer, DWORD wanted)
{
    DWORD copied = 0;
    for (;;) {
        copied += CopyOut(buffer + copied, wanted - copied);
        if (copied >= wanted)
            break;
        if (!m_bCalibrationMode) {
            const DWORD rate = std::max<DWORD>(GetDataRate(), 1);
            Sleep((wanted - copied) / rate / 2);
        }
        // Everything requested has arrived and the ring is empty: nothing more can come.
        if (m_lLastRequest < 0 && m_dwFilledBytes == 0) {
            m_bTransferFailed = 1;
            break;
        }
        if (!Pump())
            break;
    }
    Pump();
}

void CDevice::StopRequests()
{
    if (m_bCalibrationMode)
        return;
    m_bStopRequested = 1;
    const DWORD start = Now();
    while ((m_dwReadsInFlight & 0xFF) != 0 && Now() - start < 1000) {
        if (!Pump())
            break;
    }
}

int CDevice::WaitForData(DWORD timeoutMs)
{
    const DWORD start = Now();
    BYTE regs[3] = {};
    if (!m_pAsic->ReadRegisterBlock(0x40, 2, regs))
        return 0;
    if (regs[1] & 0x10)
        return 1;
    while (regs[1] & 0x40) {
        if (Now() - start >= timeoutMs)
            return 0;
        if (!m_pAsic->ReadRegisterBlock(0x40, 2, regs))
            return 0;
    }
    for (;;) {
        if (!m_pAsic->ReadRegisterBlock(0x42, 3, regs))
            return 0;
        if (regs[0] || regs[1] || regs[2])
            return 1;
        if (Now() - start >= timeoutMs)
            return 0;
    }
}

namespace {

// Fixed-size pixels, so that each copy is a few moves rather than a library call.
template <size_t N>
void MergeLine(BYTE* out, const BYTE* first, const BYTE* second, DWORD pixels)
{
    DWORD k = 0;
    // 3- and 6-byte pixels move as one 4- or 8-byte word whose spare bytes the next move
    // overwrites; the last pair moves exactly, so nothing is read or written past the line.
    constexpr size_t kWide = N == 3 ? 4 : N == 6 ? 8 : N;
    if constexpr (kWide != N) {
        for (; k + 1 < pixels; ++k) {
            std::memcpy(out, first, kWide);
            std::memcpy(out + N, second, kWide);
            out += 2 * N;
            first += N;
            second += N;
        }
    }
    for (; k < pixels; ++k) {
        std::memcpy(out, first, N);
        std::memcpy(out + N, second, N);
        out += 2 * N;
        first += N;
        second += N;
    }
}

}  // namespace

void CDevice::MergeHalfLines(BYTE* out, const BYTE* in, DWORD lines, DWORD lineBytes, DWORD bitsPerPixel)
{
    void (*merge)(BYTE*, const BYTE*, const BYTE*, DWORD) = nullptr;
    DWORD pixel = 0;
    switch (bitsPerPixel) {
    case 8: merge = MergeLine<1>, pixel = 1; break;
    case 16: merge = MergeLine<2>, pixel = 2; break;
    case 24: merge = MergeLine<3>, pixel = 3; break;
    case 48: merge = MergeLine<6>, pixel = 6; break;
    default:
        if (out != in)
            std::memmove(out, in, static_cast<size_t>(lines) * lineBytes);
        return;
    }
    const DWORD half = lineBytes / 2;
    for (DWORD l = 0; l < lines; ++l) {
        const BYTE* first = in + static_cast<size_t>(l) * lineBytes;
        merge(out + static_cast<size_t>(l) * lineBytes, first, first + half, half / pixel);
    }
}

void CDevice::PushMergedLines(CStagImg& ring, BYTE* scratch, const BYTE* in, DWORD lines, DWORD lineBytes, DWORD bitsPerPixel)
{
    // Straight from the halves where the ring can; otherwise a line at a time through one line
    // of scratch, which stays in the cache between the merge and the push. Either way the ring
    // sees the same stream as from one merge of all lines.
    for (DWORD l = 0; l < lines; ++l) {
        const BYTE* line = in + static_cast<size_t>(l) * lineBytes;
        if (ring.PushHalfLine(line, lineBytes, bitsPerPixel))
            continue;
        MergeHalfLines(scratch, line, 1, lineBytes, bitsPerPixel);
        ring.Push(scratch, lineBytes);
    }
}

int CDevice::FirstRead(DWORD deviceBytes)
{
    m_dwStarted = 1;
    m_dwCallDeviceBytes = deviceBytes;
    m_dwEndState = 0;
    m_pLineBuffer.reset(new (std::nothrow) BYTE[2 * static_cast<size_t>(deviceBytes)]);
    m_dwLineBufferSize = m_pLineBuffer ? 2 * deviceBytes : 0;
    if (!m_pLineBuffer)
        return Fail(8);
    return StartReceiving(deviceBytes);
}

int CDevice::StartReceiving(DWORD blockBytes)
{
    const int ready = WaitForData(kDataWaitMs);
    m_lLastRequest = 0;
    if (!ready) {
        // Nothing came: end the read now rather than pump on an image that never starts.
        m_pLog->WriteLine(0x80000040, "ReadLines: no data from the scanner");
        m_bTransferFailed = 1;
        return 0;
    }
    if (m_pAsic->GetCached(0x02) & 0x01)
        m_pAsic->WriteRegisterValue(0x3D, 3, m_WorkingScan.dwFirstReadFeed & 0xFFFFFF);
    InitRing(blockBytes, m_qwBytesToFetch);
    m_lLastRequest = RequestBlock();
    return m_bTransferFailed ? 0 : 1;
}

int CDevice::ReadLines(BYTE* buffer, DWORD bytes, int next)
{
    (void)next;
    if (m_dwExtraLines >= 1)
        return ReadLinesStaggered(buffer, bytes);
    const DWORD o = OutputLineBytes();
    const DWORD p = m_WorkingScan.dwBytesPerLine;
    if (o == 0 || p == 0)
        return Fail(2);
    const DWORD lines = bytes / o;
    const DWORD d = lines * p;
    if (!m_dwStarted || d > m_dwCallDeviceBytes) {
        if (!m_dwStarted) {
            if (!FirstRead(d))
                return 0;
        } else {
            // A larger call than the first one needs a larger line buffer.
            std::unique_ptr<BYTE[]> grown(new (std::nothrow) BYTE[2 * static_cast<size_t>(d)]);
            if (!grown)
                return Fail(8);
            m_pLineBuffer = std::move(grown);
            m_dwCallDeviceBytes = d;
        }
    }
    if (m_bTransferFailed)
        return 0;
    BYTE* source = m_pLineBuffer.get();
    Fill(source, d);
    if (m_WorkingScan.dwFlags & kScanHalfLines) {
        MergeHalfLines(source + d, source, lines, p, m_WorkingScan.dwBitsPerPixel);
        source += d;
    }
    const DWORD lead = LeadBytes();
    for (DWORD l = 0; l < lines; ++l)
        std::memcpy(buffer + static_cast<size_t>(l) * o, source + static_cast<size_t>(l) * p + lead, o);
    m_qwBytesToFetch -= std::min<uint64_t>(d, m_qwBytesToFetch);
    return Pump() && !m_bTransferFailed ? 1 : 0;
}

int CDevice::ReadLinesStaggered(BYTE* buffer, DWORD bytes)
{
    const DWORD o = OutputLineBytes();
    const DWORD p = m_WorkingScan.dwBytesPerLine;
    if (o == 0 || p == 0)
        return Fail(2);
    const DWORD lines = bytes / o;
    const DWORD d = lines * p;
    const bool half = (m_WorkingScan.dwFlags & kScanHalfLines) != 0;
    const DWORD bits = m_WorkingScan.dwBitsPerPixel;
    if (!m_dwStarted) {
        m_bPrefillBusy = 1;
        m_dwEndState = 0;
        m_dwStarted = 1;
        // Sized for a whole chunk even when the first call asks for fewer lines, so that the
        // calls of ReadScanData that follow always fit.
        const DWORD ringLines = std::max(lines, kChunkLines);
        m_dwCallDeviceBytes = ringLines * p;
        DeviceScanRequest ring = m_WorkingScan;
        ring.dwLines = m_dwExtraLines + 2 * ringLines;
        m_pStagImg = std::make_unique<CStagImg>(ring);
        m_pLineBuffer.reset(new (std::nothrow) BYTE[2 * static_cast<size_t>(m_dwCallDeviceBytes)]);
        m_dwLineBufferSize = m_pLineBuffer ? 2 * m_dwCallDeviceBytes : 0;
        if (!m_pLineBuffer || !m_pStagImg->IsValid()) {
            m_bPrefillBusy = 0;
            return Fail(8);
        }
        if (StartReceiving(m_dwCallDeviceBytes)) {
            const DWORD room = m_dwCallDeviceBytes;
            int pumped = 1;
            while (m_qwPrefillBytes > 0 && pumped && !m_bTransferFailed) {
                const DWORD n = static_cast<DWORD>(std::min<uint64_t>(room, m_qwPrefillBytes));
                BYTE* second = m_pLineBuffer.get() + room;
                Fill(second, n);
                if (half)
                    PushMergedLines(*m_pStagImg, m_pLineBuffer.get(), second, n / p, p, bits);
                else
                    m_pStagImg->Push(second, n);
                m_pStagImg->Pop(m_pLineBuffer.get(), 0, n);
                m_qwBytesToFetch -= std::min<uint64_t>(n, m_qwBytesToFetch);
                m_qwPrefillBytes -= n;
                pumped = Pump();
            }
        }
        m_bPrefillBusy = 0;
    } else if (d > m_dwCallDeviceBytes) {
        // The de-staggering ring holds two calls of the first size; a larger call cannot fit.
        return Fail(2);
    }
    if (m_bTransferFailed)
        return 0;
    Pump();
    Fill(m_pLineBuffer.get(), d);
    if (half)
        PushMergedLines(*m_pStagImg, m_pLineBuffer.get() + d, m_pLineBuffer.get(), lines, p, bits);
    else
        m_pStagImg->Push(m_pLineBuffer.get(), d);
    m_qwBytesToFetch -= std::min<uint64_t>(d, m_qwBytesToFetch);
    const DWORD lead = LeadBytes();
    for (DWORD l = 0; l < lines; ++l) {
        if (lead)
            m_pStagImg->Pop(nullptr, 0, lead);
        m_pStagImg->Pop(buffer + static_cast<size_t>(l) * o, o, p - lead - o);
    }
    return Pump() && !m_bTransferFailed ? 1 : 0;
}

// ---- Output conversion

void CDevice::Luminance(BYTE* out, const BYTE* in, DWORD count, DWORD deviceBits)
{
    if (deviceBits == 24) {
        DWORD i = 0;
#if defined(__SSE2__) || defined(_M_X64)
        // Sixteen pixels at a time. Each pixel goes into a 32-bit lane of its own (one 4-byte
        // load each, whose fourth byte the weights ignore), where two multiply-adds weigh its
        // bytes; the sum (at most 25500) fits 16 bits, and there x * 41944 >> 22 is exactly
        // x / 100. Loads run 1 byte past the 16th pixel, hence the margin; in-place use is
        // safe since each store lands behind what is still to load.
        const __m128i lowBytes = _mm_set1_epi32(0x00FF00FF);
        const __m128i redBlue = _mm_set1_epi32((11 << 16) | 30);
        const __m128i green = _mm_set1_epi32(59);  // 0 for the fourth byte
        const __m128i reciprocal = _mm_set1_epi16(static_cast<short>(41944));
        const auto pixel = [](const BYTE* p) {
            int v;
            std::memcpy(&v, p, 4);
            return _mm_cvtsi32_si128(v);
        };
        const auto four = [&](const BYTE* p) {
            const __m128i lanes = _mm_unpacklo_epi64(_mm_unpacklo_epi32(pixel(p), pixel(p + 3)),
                                                     _mm_unpacklo_epi32(pixel(p + 6), pixel(p + 9)));
            const __m128i rb = _mm_and_si128(lanes, lowBytes);
            const __m128i g = _mm_srli_epi16(lanes, 8);
            return _mm_add_epi32(_mm_madd_epi16(rb, redBlue), _mm_madd_epi16(g, green));
        };
        const auto divide = [&](__m128i sums) { return _mm_srli_epi16(_mm_mulhi_epu16(sums, reciprocal), 6); };
        for (; i + 17 <= count; i += 16) {
            const BYTE* p = in + static_cast<size_t>(i) * 3;
            const __m128i low = divide(_mm_packs_epi32(four(p), four(p + 12)));
            const __m128i high = divide(_mm_packs_epi32(four(p + 24), four(p + 36)));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), _mm_packus_epi16(low, high));
        }
#endif
        // The weighted sum stays below 25600, where x * 5243 >> 19 is exactly x / 100.
        for (; i < count; ++i) {
            const BYTE* p = in + static_cast<size_t>(i) * 3;
            out[i] = static_cast<BYTE>(((p[0] * 30u + p[1] * 59u + p[2] * 11u) * 5243u) >> 19);
        }
        return;
    }
    for (DWORD i = 0; i < count / 2; ++i, in += 6) {
        const uint64_t r = in[0] | (in[1] << 8), g = in[2] | (in[3] << 8), b = in[4] | (in[5] << 8);
        const DWORD y = static_cast<DWORD>((r * 30 + g * 59 + b * 11) / 100);
        out[2 * i] = static_cast<BYTE>(y & 0xFF);
        out[2 * i + 1] = static_cast<BYTE>(y >> 8);
    }
}

void CDevice::Threshold(BYTE* out, const BYTE* in, DWORD count, LONG threshold)
{
    // Grey values are whole numbers: v >= threshold is the comparison on reals.
    if (threshold <= 0) {
        std::memset(out, 0xFF, count / 8);
    } else if (threshold > 255) {
        std::memset(out, 0x00, count / 8);
    } else {
        DWORD i = 0;
#if defined(__SSE2__) || defined(_M_X64)
        // Sixty-four pixels at a time: v >= t exactly where max(v, t) = v. Each pixel's mask
        // byte keeps its bit's weight (128 for the first of eight), and the sum of eight
        // weights is the packed byte; four such pairs of sums pack down to eight bytes.
        const __m128i level = _mm_set1_epi8(static_cast<char>(threshold));
        const __m128i weights = _mm_set1_epi64x(0x0102040810204080);
        const __m128i zero = _mm_setzero_si128();
        const auto sixteen = [&](const BYTE* p) {
            const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
            return _mm_sad_epu8(_mm_and_si128(_mm_cmpeq_epi8(_mm_max_epu8(v, level), v), weights), zero);
        };
        for (; i + 64 <= count; i += 64) {
            const __m128i low = _mm_packs_epi32(sixteen(in + i), sixteen(in + i + 16));
            const __m128i high = _mm_packs_epi32(sixteen(in + i + 32), sixteen(in + i + 48));
            _mm_storel_epi64(reinterpret_cast<__m128i*>(out + i / 8), _mm_packus_epi16(_mm_packs_epi32(low, high), zero));
        }
#endif
        for (; i + 8 <= count; i += 8) {
            BYTE packed = 0;
            for (int bit = 0; bit < 8; ++bit)
                packed = static_cast<BYTE>((packed << 1) | (in[i + bit] >= threshold ? 1 : 0));
            out[i / 8] = packed;
        }
    }
    if (count % 8) {
        const DWORD whole = count / 8 * 8;
        BYTE packed = 0;
        for (DWORD bit = 0; bit < count % 8; ++bit)
            if (in[whole + bit] >= threshold)
                packed |= static_cast<BYTE>(0x80 >> bit);
        out[count / 8] = packed;
    }
}

int CDevice::ReadScanData(BYTE* buffer, DWORD bytes)
{
    const DeviceScanRequest& req = m_RequestedScan;
    const DWORD p = req.dwBytesPerLine;
    if (!buffer || p == 0)
        return Fail(2);
    const DWORD total = bytes / p;
    const bool luminance = req.wGreyChannel == 3;
    const bool lineart = req.dwBitsPerPixel == 1;
    DWORD factor = 1;
    if (lineart)
        factor = luminance ? 24 : 8;
    else if (luminance)
        factor = 3;
    std::vector<BYTE> work;
    if (factor != 1) {
        try {
            work.resize(static_cast<size_t>(p) * std::min(total, kChunkLines) * factor);
        } catch (const std::bad_alloc&) {
            return Fail(8);
        }
    }
    const DWORD deviceBits = m_WorkingScan.dwBitsPerPixel;
    DWORD delivered = 0;
    while (delivered < total) {
        const DWORD chunk = std::min(kChunkLines, total - delivered);
        BYTE* out = buffer + static_cast<size_t>(delivered) * p;
        int ok = 0;
        if (factor == 1) {
            ok = ReadLines(out, chunk * p);
        } else if (lineart && !luminance) {
            ok = ReadLines(work.data(), chunk * p * 8);
            if (ok)
                Threshold(out, work.data(), chunk * p * 8, m_lLineartThreshold);
        } else if (lineart) {
            ok = ReadLines(work.data(), chunk * p * 24);
            if (ok) {
                Luminance(work.data(), work.data(), chunk * p * 8, 24);
                Threshold(out, work.data(), chunk * p * 8, m_lLineartThreshold);
            }
        } else {
            ok = ReadLines(work.data(), chunk * p * 3);
            if (ok)
                Luminance(out, work.data(), chunk * p, deviceBits);
        }
        if (!ok || m_bCancel)
            break;
        delivered += chunk;
    }
    if (m_bCancel)
        return Fail(kErrorCancel);
    return delivered == total ? 1 : 0;
}
