// The scan engine's arithmetic: motor tables and slopes, moves, position, averages, conversions, de-staggering.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "device/device.h"
#include "device/motor.h"
#include "device/stagimg.h"

namespace {

// A motor table whose periods are easy to read: clock 1 MHz, factor 1 (period = 10^6 / speed).
CMotor Table(std::vector<DWORD> speeds, DWORD finalSpeed)
{
    CMotor motor;
    motor.AllocateTable(static_cast<DWORD>(speeds.size()));
    for (DWORD i = 0; i < speeds.size(); ++i)
        motor.Entry(i) = speeds[i];
    motor.SetFinalSpeed(finalSpeed);
    motor.ConfigureTiming(1, 1, 1, 1);
    return motor;
}

}  // namespace

TEST(Motor, GenerateTableFollowsTheCurveAndStartsAtTheStartSpeed)
{
    CMotor motor;
    motor.GenerateTable(5, 100, 2000, 2000, 100);  // linear: 0, 500, 1000, 1500, 2000
    EXPECT_EQ(motor.Entry(0), 100u);
    EXPECT_EQ(motor.Entry(1), 500u);
    EXPECT_EQ(motor.Entry(4), 2000u);
    EXPECT_EQ(motor.GetFinalSpeed(), 2000u);
    // A steep curve starts below the start speed: those entries are raised to it.
    motor.GenerateTable(5, 300, 2000, 2000, 50);  // top x (i/4)^2: 125, 500, 1125, 2000
    EXPECT_EQ(motor.Entry(1), 300u);
    EXPECT_EQ(motor.Entry(2), 500u);
}

TEST(Motor, PeriodsAreClampedToSixteenBits)
{
    CMotor motor = Table({10, 0, 2000000}, 10);
    std::vector<WORD> periods(3);
    ASSERT_EQ(motor.ToPeriods(periods.data(), 3), 3u);
    EXPECT_EQ(periods[0], 65535);  // 100000 does not fit
    EXPECT_EQ(periods[1], 65535);  // a speed of 0 runs as slow as possible
    EXPECT_EQ(periods[2], 1);      // 0.5 rounds up to the shortest period
    EXPECT_EQ(motor.ToPeriods(periods.data(), 2), 2u);
}

TEST(Motor, BuildSlopeStopsAtTheTargetPeriod)
{
    struct Case {
        LONG target;
        DWORD steps;
        std::vector<WORD> periods;
    };
    const Case cases[] = {
        {250, 3, {1000, 500, 250, 250, 250}},   // periods 1000, 500, 250, 200, 100
        {300, 3, {1000, 500, 300, 300, 300}},   // the first period at or below the target
        {5000, 1, {5000, 5000, 5000, 5000, 5000}},  // longer than the first: all target
        {50, 5, {1000, 500, 250, 200, 100}},    // never reached: the table as it is
        {-1, 2, {1000, 500, 500, 500, 500}},    // the final speed's period (2000 steps/s)
        {0, 5, {1000, 500, 250, 200, 100}},     // clamped to 1
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.target);
        CMotor motor = Table({1000, 2000, 4000, 5000, 10000}, 2000);
        std::vector<WORD> periods(5);
        EXPECT_EQ(motor.BuildSlope(periods.data(), 5, c.target), c.steps);
        EXPECT_EQ(periods, c.periods);
    }
}

TEST(Motor, NamedTablesDivideAndRepeatTheirLastValue)
{
    CDevice device;
    ParseKey named;
    named.pszText = "motor.2";
    named.dwCount = 7;
    named.pszName = "Motor1";
    CMotor motor;
    ASSERT_EQ(device.LoadMotorTable(3, &motor, &named, 0), 1);
    EXPECT_EQ(motor.Entry(0), 340u);  // 680 / 2
    EXPECT_EQ(motor.Entry(1), 452u);
    EXPECT_EQ(motor.Entry(2), 608u);
    EXPECT_EQ(motor.GetFinalSpeed(), 608u);
    // motor.2 holds 1008 speeds; a longer table keeps the last one, which is the final speed.
    ASSERT_EQ(device.LoadMotorTable(1100, &motor, &named, 0), 1);
    EXPECT_EQ(motor.Entry(1099), motor.Entry(1007));
    EXPECT_EQ(motor.GetFinalSpeed(), motor.Entry(1007));
    EXPECT_GT(motor.Entry(1007), motor.Entry(1000));

    // Four numbers: start, final, top, curve; an override replaces final and top.
    DWORD numbers[] = {200, 3000, 3000, 100};
    ParseKey generated;
    generated.pdwValues = numbers;
    generated.dwCount = 4;
    ASSERT_EQ(device.LoadMotorTable(4, &motor, &generated, 6000), 1);
    EXPECT_EQ(motor.GetFinalSpeed(), 6000u);
    EXPECT_EQ(motor.Entry(3), 6000u);
    EXPECT_EQ(motor.Entry(0), 200u);
}

TEST(Motor, MoveCounts)
{
    struct Case {
        int64_t steps;
        DWORD k, s, accel, feed;
    };
    const Case cases[] = {
        {0, 100, 1, 1, 1},         // a move of 1 unit: no steps, still one of each
        {2400, 100, 1, 100, 2200},  // one inch at 2400 steps per inch
        {2400, 100, 2, 50, 2200},   // step-time units of 2
        {101, 100, 1, 50, 1},       // short: half the steps accelerate
        {5, 100, 4, 1, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.steps);
        DWORD accel = 0, feed = 0;
        CDevice::MoveCounts(c.steps, c.k, c.s, &accel, &feed);
        EXPECT_EQ(accel, c.accel);
        EXPECT_EQ(feed, c.feed);
    }
}

TEST(Motor, PositionCounterIsTwentyOneBitsSigned)
{
    EXPECT_EQ(CDevice::PositionSteps(0x1FFFFF), -1);
    EXPECT_EQ(CDevice::PositionSteps(0x100000), -1048576);
    EXPECT_EQ(CDevice::PositionSteps(0x0FFFFF), 1048575);
    EXPECT_EQ(CDevice::PositionSteps(0x000001), 1);
    EXPECT_EQ(CDevice::PositionSteps(0xFFFFFF), -1);  // bits above the counter are not part of it
}

TEST(Lamp, MaxMovingAverage)
{
    const BYTE data[] = {10, 20, 30, 40};
    BYTE out[4] = {};
    EXPECT_EQ(CDevice::MaxMovingAverage(data, out, 4, 2, 1), 35u);
    EXPECT_EQ(std::vector<BYTE>(out, out + 4), (std::vector<BYTE>{10, 15, 25, 35}));
    // Every second sample: 10, 30 -> averages 10, 20.
    EXPECT_EQ(CDevice::MaxMovingAverage(data, nullptr, 4, 2, 2), 20u);
    // A peak in the middle: the window smooths it.
    const BYTE peak[] = {0, 0, 90, 0, 0, 0};
    EXPECT_EQ(CDevice::MaxMovingAverage(peak, nullptr, 6, 3, 1), 30u);
    EXPECT_EQ(CDevice::MaxMovingAverage(peak, nullptr, 0, 3, 1), 0u);
}

TEST(DataPath, LuminanceWeighsRedGreenBlue)
{
    const BYTE rgb[] = {200, 100, 50, 255, 255, 255};
    BYTE grey[2] = {};
    CDevice::Luminance(grey, rgb, 2, 24);
    EXPECT_EQ(grey[0], 124);  // (6000 + 5900 + 550) / 100
    EXPECT_EQ(grey[1], 255);
    // 16-bit samples, little-endian; in place.
    BYTE wide[] = {0x00, 0xC8, 0x00, 0x64, 0x00, 0x32};  // 51200, 25600, 12800
    CDevice::Luminance(wide, wide, 2, 48);
    EXPECT_EQ(wide[0] | (wide[1] << 8), (51200 * 30 + 25600 * 59 + 12800 * 11) / 100);
}

TEST(DataPath, ThresholdPacksMostSignificantBitFirst)
{
    std::vector<BYTE> grey(1008, 0);
    grey[0] = 128;   // equal to the threshold: white
    grey[7] = 200;
    grey[8] = 127;   // below
    grey[1007] = 255;
    std::vector<BYTE> bits(126, 0xAA);
    CDevice::Threshold(bits.data(), grey.data(), 1008, 128);
    EXPECT_EQ(bits[0], 0x81);
    EXPECT_EQ(bits[1], 0x00);
    EXPECT_EQ(bits[125], 0x01);
}

TEST(DataPath, HalfLinesInterleave)
{
    const BYTE line[] = {0xA0, 0xA1, 0xA2, 0xA3, 0xB0, 0xB1, 0xB2, 0xB3};
    BYTE merged[8] = {};
    CDevice::MergeHalfLines(merged, line, 1, 8, 8);
    EXPECT_EQ(std::vector<BYTE>(merged, merged + 8), (std::vector<BYTE>{0xA0, 0xB0, 0xA1, 0xB1, 0xA2, 0xB2, 0xA3, 0xB3}));
    // 24-bit pixels move whole; two lines each merged on their own.
    const BYTE rgb[] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32};
    BYTE out[24] = {};
    CDevice::MergeHalfLines(out, rgb, 2, 12, 24);
    EXPECT_EQ(std::vector<BYTE>(out, out + 12), (std::vector<BYTE>{1, 2, 3, 7, 8, 9, 4, 5, 6, 10, 11, 12}));
    EXPECT_EQ(out[12], 21);
    EXPECT_EQ(out[15], 27);
}

namespace {

// A device stream of a staggered sensor: class j (sub-column i, channel ch) at stream line n
// sees glass line n + delay_j - largest delay, as the rows do. Each sample carries its glass
// line, so a delivered line must hold the same glass line in every sample.
std::vector<BYTE> StaggeredStream(DWORD width, DWORD lines, const std::vector<DWORD>& delays, DWORD bytesPerSample)
{
    const DWORD channels = 3;
    const DWORD subColumns = static_cast<DWORD>(delays.size()) / channels;
    const DWORD largest = *std::max_element(delays.begin(), delays.end());
    std::vector<BYTE> stream;
    for (DWORD n = 0; n < lines; ++n) {
        for (DWORD x = 0; x < width; ++x) {
            for (DWORD ch = 0; ch < channels; ++ch) {
                const DWORD delay = delays[ch * subColumns + x % subColumns];
                const DWORD glass = n + delay - largest + 1000;  // kept positive
                stream.push_back(static_cast<BYTE>(glass & 0xFF));
                if (bytesPerSample == 2)
                    stream.push_back(static_cast<BYTE>(glass >> 8));
            }
        }
    }
    return stream;
}

}  // namespace

TEST(StagImg, TwelveOffsetsRealignEveryClass)
{
    // The 4800 dpi colour rows in lines, listed channel by channel, by sub-column.
    std::vector<DWORD> delays = {196, 232, 204, 169, 120, 156, 128, 93, 44, 80, 52, 17};
    for (DWORD bits : {24u, 48u}) {
        SCOPED_TRACE(bits);
        const DWORD s = bits / 24;
        const DWORD width = 8, perCall = 5;
        const DWORD lineBytes = width * 3 * s;
        const DWORD extra = 232 - 17;
        DeviceScanRequest request = {};
        request.dwBitsPerPixel = bits;
        request.dwWidth = width;
        request.dwBytesPerLine = lineBytes;
        request.dwLines = extra + 2 * perCall;
        request.pdwStaggering = delays.data();
        request.lStaggeringCount = 12;
        CStagImg ring(request);
        ASSERT_TRUE(ring.IsValid());
        EXPECT_EQ(ring.GetPhaseCount(), 12u);
        EXPECT_EQ(ring.GetDelay(0), 196u - 17);  // sub-column 0, red
        EXPECT_EQ(ring.GetDelay(1), 120u - 17);  // sub-column 0, green
        EXPECT_EQ(ring.GetDelay(3), 232u - 17);  // sub-column 1, red

        const DWORD total = extra + 40;
        const std::vector<BYTE> stream = StaggeredStream(width, total, delays, s);
        // The first `extra` lines are incomplete: pushed and dropped, in odd-sized pieces.
        size_t at = 0;
        for (DWORD left = extra * lineBytes; left > 0;) {
            const DWORD n = std::min<DWORD>(left, 7 * lineBytes);
            ring.Push(stream.data() + at, n);
            ring.Pop(nullptr, 0, n);
            at += n;
            left -= n;
        }
        for (DWORD line = 0; line < 40; line += perCall) {
            ring.Push(stream.data() + at, perCall * lineBytes);
            at += perCall * lineBytes;
            std::vector<BYTE> out(perCall * lineBytes);
            ring.Pop(out.data(), perCall * lineBytes, 0);
            for (DWORD l = 0; l < perCall; ++l) {
                const DWORD expected = line + l + 1000 - (232 - 17) + extra;
                for (DWORD k = 0; k < width * 3; ++k) {
                    const BYTE* sample = out.data() + (l * width * 3 + k) * s;
                    const DWORD value = s == 2 ? (sample[0] | (sample[1] << 8)) : sample[0];
                    ASSERT_EQ(value, expected & (s == 2 ? 0xFFFFu : 0xFFu)) << "line " << line + l << " sample " << k;
                }
            }
        }
        EXPECT_EQ(ring.GetAvailable(), 0);
    }
}

TEST(StagImg, PushCountsWholeCycles)
{
    std::vector<DWORD> delays = {2, 1, 0};
    DeviceScanRequest request = {};
    request.dwBitsPerPixel = 24;
    request.dwWidth = 4;
    request.dwBytesPerLine = 12;
    request.dwLines = 6;
    request.pdwStaggering = delays.data();
    request.lStaggeringCount = 3;
    CStagImg ring(request);
    EXPECT_EQ(ring.Push(std::vector<BYTE>(7).data(), 7), 2u);  // 7 samples of 3 classes
    EXPECT_EQ(ring.Push(std::vector<BYTE>(5).data(), 5), 2u);  // (5 + phase 1) / 3
    EXPECT_EQ(ring.GetAvailable(), 12);
}

namespace {

// The straightforward forms the optimised conversions must match byte for byte.
void ReferenceLuminance24(BYTE* out, const BYTE* in, DWORD count)
{
    for (DWORD i = 0; i < count; ++i)
        out[i] = static_cast<BYTE>((in[3 * i] * 30 + in[3 * i + 1] * 59 + in[3 * i + 2] * 11) / 100);
}

// The interleaved line ring written class by class with a stride of one cycle.
class CReferenceRing {
public:
    CReferenceRing(const DeviceScanRequest& req, const CStagImg& ring)
        : m_s(req.dwBitsPerPixel == 16 || req.dwBitsPerPixel == 48 ? 2 : 1), m_k(ring.GetPhaseCount()),
          m_buffer(static_cast<size_t>(req.dwLines) * req.dwBytesPerLine)
    {
        const DWORD perLine = req.dwWidth / (m_k / (req.dwBitsPerPixel < 24 ? 1 : 3));
        m_perPhase = req.dwLines * perLine;
        for (DWORD j = 0; j < m_k; ++j) {
            const DWORD delay = ring.GetDelay(j);
            m_write.push_back(delay * req.dwBytesPerLine + m_s * j);
            m_remaining.push_back(m_perPhase - delay * perLine);
        }
    }
    void Push(const BYTE* data, DWORD bytes)
    {
        for (DWORD i = 0; i < bytes / m_s; ++i) {
            const DWORD j = (m_cursor + i) % m_k;
            std::memcpy(&m_buffer[m_write[j]], data + i * m_s, m_s);
            m_write[j] += m_k * m_s;
            if (--m_remaining[j] == 0) {
                m_write[j] = m_s * j;
                m_remaining[j] = m_perPhase;
            }
        }
        m_cursor = (m_cursor + bytes / m_s) % m_k;
    }
    void Pop(BYTE* out, DWORD copy, DWORD skip)
    {
        for (DWORD i = 0; i < copy; ++i, m_read = (m_read + 1) % m_buffer.size())
            out[i] = m_buffer[m_read];
        m_read = (m_read + skip) % m_buffer.size();
    }

private:
    DWORD m_s, m_k, m_perPhase = 0, m_cursor = 0;
    size_t m_read = 0;
    std::vector<BYTE> m_buffer;
    std::vector<DWORD> m_write, m_remaining;
};

std::vector<BYTE> Noise(size_t bytes, uint32_t seed)
{
    std::vector<BYTE> data(bytes);
    for (BYTE& b : data) {
        seed = seed * 1664525u + 1013904223u;
        b = static_cast<BYTE>(seed >> 24);
    }
    return data;
}

}  // namespace

TEST(DataPath, LuminanceMatchesTheReference)
{
    std::vector<BYTE> rgb = Noise(3 * 1000, 7);
    // Sums at the top and at every multiple of 100 near it, where rounding down matters.
    const BYTE edges[] = {255, 255, 255, 0, 0, 0, 255, 0, 0, 0, 255, 0, 0, 0, 255, 100, 100, 100, 254, 255, 255};
    std::copy(std::begin(edges), std::end(edges), rgb.begin() + 30);
    for (DWORD count : {0u, 1u, 15u, 16u, 17u, 18u, 19u, 32u, 34u, 35u, 1000u}) {
        SCOPED_TRACE(count);
        std::vector<BYTE> expected(count + 1, 0xEE), got(count + 1, 0xEE);
        ReferenceLuminance24(expected.data(), rgb.data(), count);
        CDevice::Luminance(got.data(), rgb.data(), count, 24);
        EXPECT_EQ(got, expected);  // the byte after the last pixel is untouched too
        std::vector<BYTE> inPlace(rgb.begin(), rgb.begin() + 3 * count);
        CDevice::Luminance(inPlace.data(), inPlace.data(), count, 24);
        EXPECT_TRUE(std::equal(expected.begin(), expected.begin() + count, inPlace.begin()));
    }
}

TEST(StagImg, MatchesTheInterleavedRingInOddPieces)
{
    // Small delays and a short ring so that the classes wrap often, mid-block and mid-cycle.
    std::vector<DWORD> delays = {5, 9, 6, 3, 1, 4, 2, 0, 7, 8, 3, 6};
    struct Case {
        DWORD bits, width;
    };
    // 44 pixels: eleven cycles a line, blocks of eight cross lines; 24 bits go the generic way.
    for (const Case c : {Case{48, 44}, Case{48, 64}, Case{24, 44}}) {
        SCOPED_TRACE(c.bits);
        SCOPED_TRACE(c.width);
        DeviceScanRequest request = {};
        request.dwBitsPerPixel = c.bits;
        request.dwWidth = c.width;
        request.dwBytesPerLine = c.width * c.bits / 8;
        request.dwLines = 9 + 2 * 3;
        request.pdwStaggering = delays.data();
        request.lStaggeringCount = 12;
        CStagImg ring(request);
        ASSERT_TRUE(ring.IsValid());
        CReferenceRing reference(request, ring);
        const DWORD p = request.dwBytesPerLine;
        const std::vector<BYTE> stream = Noise(static_cast<size_t>(p) * 60, c.bits + c.width);
        size_t at = 0;
        // Pieces of odd sizes first (a cursor and read pointer inside a cycle), then whole calls.
        const DWORD pieces[] = {p / 2 + 2, 2 * p - 2, 3 * p, 7, 3 * p - 7, p, 3 * p, 3 * p, 2 * p + 6, 3 * p - 6};
        for (int round = 0; round < 3; ++round) {
            for (DWORD piece : pieces) {
                ring.Push(stream.data() + at, piece);
                reference.Push(stream.data() + at, piece);
                at = (at + piece) % (stream.size() - 4 * p);
                const DWORD skip = piece % 5 == 0 ? 6 : 0;
                std::vector<BYTE> got(piece - skip), expected(piece - skip);
                ring.Pop(got.data(), piece - skip, skip);
                reference.Pop(expected.data(), piece - skip, skip);
                ASSERT_EQ(got, expected) << "round " << round << " piece " << piece;
            }
        }
    }
}

TEST(StagImg, MergingLineByLineFeedsTheSameStream)
{
    std::vector<DWORD> delays = {5, 9, 6, 3, 1, 4, 2, 0, 7, 8, 3, 6};
    DeviceScanRequest request = {};
    request.dwBitsPerPixel = 48;
    request.dwWidth = 44;
    request.dwBytesPerLine = 44 * 6;
    request.dwLines = 9 + 2 * 4;
    request.pdwStaggering = delays.data();
    request.lStaggeringCount = 12;
    const DWORD p = request.dwBytesPerLine, lines = 4;
    CStagImg byLine(request), whole(request);
    std::vector<BYTE> scratch(p), merged(p * lines);
    for (uint32_t call = 0; call < 6; ++call) {
        const std::vector<BYTE> device = Noise(p * lines, call);
        CDevice::PushMergedLines(byLine, scratch.data(), device.data(), lines, p, 48);
        CDevice::MergeHalfLines(merged.data(), device.data(), lines, p, 48);
        // Output pixel 2k from first-half pixel k, 2k + 1 from second-half pixel k.
        for (DWORD l = 0; l < lines; ++l)
            for (DWORD k = 0; k < p / 12; ++k)
                for (DWORD b = 0; b < 6; ++b) {
                    ASSERT_EQ(merged[l * p + 12 * k + b], device[l * p + 6 * k + b]);
                    ASSERT_EQ(merged[l * p + 12 * k + 6 + b], device[l * p + p / 2 + 6 * k + b]);
                }
        whole.Push(merged.data(), p * lines);
        std::vector<BYTE> got(p * lines), expected(p * lines);
        byLine.Pop(got.data(), p * lines, 0);
        whole.Pop(expected.data(), p * lines, 0);
        ASSERT_EQ(got, expected) << "call " << call;
    }
}

namespace {

// The half-line merge written out pixel by pixel: output pixel 2k from first-half pixel k,
// 2k + 1 from second-half pixel k.
std::vector<BYTE> ReferenceMerge(const BYTE* line, DWORD lineBytes, DWORD pixelBytes)
{
    std::vector<BYTE> out(line, line + lineBytes);
    const DWORD half = lineBytes / 2;
    for (DWORD k = 0; k < half / pixelBytes; ++k) {
        std::memcpy(&out[2 * k * pixelBytes], line + k * pixelBytes, pixelBytes);
        std::memcpy(&out[(2 * k + 1) * pixelBytes], line + half + k * pixelBytes, pixelBytes);
    }
    return out;
}

}  // namespace

TEST(StagImg, HalfLinesMatchTheReference)
{
    // Small delays and a short ring so that every class wraps many times.
    const std::vector<DWORD> twelve = {5, 9, 6, 3, 1, 4, 2, 0, 7, 8, 3, 6};
    const std::vector<DWORD> six = {4, 1, 3, 0, 2, 5};
    struct Case {
        DWORD bits, width;
        const std::vector<DWORD>* delays;
        DWORD misalign;  // bytes pushed on their own first, leaving the phase cursor mid-cycle
    };
    const Case cases[] = {
        {48, 44, &twelve, 0},   // eleven groups a half: the transpose and a tail
        {48, 40, &twelve, 0},   // ten groups: only the tail after one block
        {48, 42, &twelve, 0},   // not whole cycles: merged first
        {48, 44, &twelve, 7},   // cursor mid-cycle: merged first
        {24, 44, &twelve, 0},
        {24, 46, &twelve, 0},
        {16, 132, &twelve, 0},  // twelve grey classes of 16 bits: the transpose again
        {16, 130, &twelve, 0},
        {8, 132, &twelve, 0},
        {8, 126, &twelve, 0},
        {48, 44, &six, 0},      // two sub-columns: three streams a half
        {8, 40, &six, 0},
        {16, 34, &six, 0},      // odd groups a half
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.bits << " bits, width " << c.width << ", " << c.delays->size()
                                        << " offsets, misaligned by " << c.misalign);
        DeviceScanRequest request = {};
        request.dwBitsPerPixel = c.bits;
        request.dwWidth = c.width;
        request.dwBytesPerLine = c.width * c.bits / 8;
        request.dwLines = 9 + 2 * 3;
        request.pdwStaggering = c.delays->data();
        request.lStaggeringCount = static_cast<LONG>(c.delays->size());
        CStagImg ring(request), merged(request);
        ASSERT_TRUE(ring.IsValid());
        CReferenceRing reference(request, ring);
        // Lines of whole cycles are checked against the interleaved ring itself; the others
        // (which no scan mode makes) against the ring fed with merged lines, as before.
        const DWORD subColumns = static_cast<DWORD>(c.delays->size()) / (c.bits < 24 ? 1 : 3);
        const bool whole = c.width % subColumns == 0;
        const DWORD p = request.dwBytesPerLine, pixel = c.bits / 8;
        const auto pushReference = [&](const BYTE* data, DWORD bytes) {
            if (whole)
                reference.Push(data, bytes);
            else
                merged.Push(data, bytes);
        };
        const auto popReference = [&](BYTE* out, DWORD copy, DWORD skip) {
            if (whole)
                reference.Pop(out, copy, skip);
            else
                merged.Pop(out, copy, skip);
        };
        std::vector<BYTE> scratch(p, 0xEE);
        if (c.misalign) {
            const std::vector<BYTE> piece = Noise(c.misalign, 99);
            ring.Push(piece.data(), c.misalign);
            pushReference(piece.data(), c.misalign);
        }
        for (uint32_t call = 0; call < 12; ++call) {
            const DWORD lines = 1 + call % 3;
            const std::vector<BYTE> device = Noise(static_cast<size_t>(p) * lines, call * 31 + c.bits + c.width);
            CDevice::PushMergedLines(ring, scratch.data(), device.data(), lines, p, c.bits);
            for (DWORD l = 0; l < lines; ++l)
                pushReference(ReferenceMerge(device.data() + l * p, p, pixel).data(), p);
            // The first calls' lines are incomplete and dropped, as in the pre-fill.
            const DWORD skip = call < 3 ? lines * p : 0;
            std::vector<BYTE> got(lines * p - skip), expected(lines * p - skip);
            ring.Pop(got.data(), lines * p - skip, skip);
            popReference(expected.data(), lines * p - skip, skip);
            ASSERT_EQ(got, expected) << "call " << call;
        }
        EXPECT_EQ(ring.GetAvailable(), static_cast<LONG>(c.misalign));
    }
}

TEST(DataPath, ThresholdMatchesTheReference)
{
    std::vector<BYTE> grey = Noise(1100, 3);
    for (DWORD i = 0; i < 64; ++i)
        grey[200 + i] = static_cast<BYTE>(126 + i % 4);  // around the default threshold
    grey[300] = 0;
    grey[301] = 255;
    for (LONG threshold : {-5L, 0L, 1L, 2L, 127L, 128L, 129L, 200L, 254L, 255L, 256L}) {
        for (DWORD count : {0u, 5u, 8u, 63u, 64u, 65u, 128u, 200u, 1021u, 1100u}) {
            SCOPED_TRACE(testing::Message() << "threshold " << threshold << ", " << count << " pixels");
            // Offset by 200 so that the values near the threshold land inside a block.
            const BYTE* in = grey.data() + (count + 200 <= grey.size() ? 200 : 0);
            std::vector<BYTE> expected((count + 7) / 8 + 1, 0xEE), got(expected);
            for (DWORD i = 0; i < count; ++i) {
                if (i % 8 == 0)
                    expected[i / 8] = 0;
                if (static_cast<double>(in[i]) >= static_cast<double>(threshold))
                    expected[i / 8] |= static_cast<BYTE>(0x80 >> (i % 8));
            }
            CDevice::Threshold(got.data(), in, count, threshold);
            ASSERT_EQ(got, expected);  // the byte after the last one is untouched too
        }
    }
}
