// The scan engine's lines: readout, rows, optics, front end, shading, gamma and the output format.
#include "scan.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "hardware.h"

namespace sim {

namespace {

// Simulates one scan, from the register settings to the bytes a host would read. Setup turns the
// registers into timing, row offsets, per-pixel cell properties and a gamma table, and must run
// before anything else. Simulated time then decides how many lines are ready; Produce makes those
// that are missing and Take drains them from the FIFO. For each line GenerateDeviceLine finds
// carriage position and light, and EmitHalf samples the scene, applies the front end, shading and
// gamma, and packs the result. Lines are counted as chip lines, two of which make up one device
// line in half-line output.
const SimReadoutMode kModes[8] = {
    {1200, 10720, 36, 50, 324, 1, false, {51, 32, 13}, 11008},
    {600, 5389, 36, 60, 352, 1, false, {13, 7, 1}, 5632},
    {300, 2695, 20, 32, 272, 1, false, {7, 4, 1}, 2816},
    {600, 5389, 36, 60, 352, 1, true, {0, 0, 0}, 5632},
    {300, 2695, 20, 32, 272, 1, true, {0, 0, 0}, 2816},
    {200, 1796, 12, 22, 272, 1, false, {14, 12, 10}, 2816},
    {2400, 21438, 72, 100, 332, 2, false, {106, 110, 68, 72, 30, 34}, 22016},
    {4800, 42876, 150, 186, 264, 4, false, {196, 232, 204, 169, 120, 156, 128, 93, 44, 80, 52, 17}, 22016},
};

constexpr float kElectricalBlack = 600.0f;
constexpr float kSignal = 30000.0f;
// Relative response of the three channels, indexed by channel number in Setup.
constexpr double kSensitivity[3] = {1.00, 0.95, 0.85};
constexpr size_t kFifoLimit = 32u << 20;

// A fixed per-device random number in [-1, 1) for a cell property.
double Hash(uint32_t seed, uint32_t mode, uint32_t cell, uint32_t what)
{
    // The result depends on nothing but the arguments, so a cell keeps its character from run to
    // run whatever the order of calls.
    uint64_t h = seed * 0x9E3779B97F4A7C15ull ^ (mode * 0xC2B2AE3D27D4EB4Full) ^ (cell * 0x165667B19E3779F9ull) ^
                 (what * 0xD6E8FEB86659FD93ull);
    h ^= h >> 33;
    h *= 0xFF51AFD7ED558CCDull;
    h ^= h >> 33;
    h *= 0xC4CEB9FE1A85EC53ull;
    h ^= h >> 33;
    // The shift leaves 53 bits, as many as a double holds exactly; scaling gives [0, 2) and the
    // subtraction centres it.
    return (h >> 11) * (2.0 / 9007199254740992.0) - 1.0;
}

// Where a readout's rows meet the object, against the cell and row formulas (sim/README.md,
// Sensor). The high-resolution readouts view the bed through their own optical path, slanted to
// the others', so that place depends on the object's plane: the glass, or the adapter's film
// plane, which is what the transmissive light path sees.
struct Sight {
    // Both are in units of 1/4800 inch: along is added to the row offsets, across to the column
    // positions used for film.
    double along, across;
};

Sight SightOf(const SimReadoutMode& mode, bool filmPlane)
{
    if (mode.dpi < 1200)
        return {0.0, 0.0};
    return filmPlane ? Sight{0.0, -4.0} : Sight{-136.0, 0.0};
}

// Joins count consecutive registers, high byte first: 0x2B followed by 0x00 gives 11008. Register
// numbers wrap at 0xFF, and count must not exceed 4.
uint32_t Be(const uint8_t* reg, int first, int count)
{
    uint32_t v = 0;
    for (int i = 0; i < count; ++i)
        v = (v << 8) | reg[(first + i) & 0xFF];
    return v;
}

}  // namespace

const SimReadoutMode& SimMode(int code)
{
    return kModes[code & 7];
}

// Copies what it needs from the registers and front-end settings, so later changes to those do not
// alter a running scan. The light-path bit, the lamps and the shading table are still read from hw
// while lines are made.
void CSimScanRun::Setup(CSimHardware& hw, double t0)
{
    const uint8_t* r = hw.m_reg;
    const uint32_t seed = hw.m_options.seed;
    int code = r[0xAA] & 7;
    m_mode = &kModes[code];
    const SimReadoutMode& mode = *m_mode;
    m_half = (r[0x01] & 0x10) != 0;
    // 0 means colour with three channels; 1 to 3 select the single channel m_filter - 1.
    m_filter = (r[0x04] >> 2) & 3;
    m_channels = m_filter ? 1 : 3;
    m_sixteen = (r[0x04] & 0x40) != 0;
    m_shading = (r[0x01] & 0x20) != 0;
    m_unity = (r[0x06] & 0x08) ? 0x4000 : 0x2000;
    m_gamma = !m_sixteen && (r[0x05] & 0x08);

    int pixelDivisorCode = (r[0x06] >> 5) & 7;
    double pixelDivisor = pixelDivisorCode == 6 ? 18 : pixelDivisorCode == 7 ? 16 : 12;
    double pixelClock = hw.SystemClockMHz() / pixelDivisor;  // MHz
    int tg = r[0x1C] & 7;
    uint32_t lperiod = Be(r, 0x38, 2);
    double periodClocks = static_cast<double>(lperiod) * (1u << tg);
    int dummy = r[0x1E] & 0x0F;
    int channelPeriods = ((r[0x01] & 0x80) && m_filter == 0) ? 3 : 1;
    // Clocks divided by MHz give microseconds: 11008 clocks at 4 MHz take 2752. Half-line output
    // doubles the time because one device line holds two chip lines.
    lineTime = (dummy + 1) * periodClocks * channelPeriods * (m_half ? 2 : 1) / pixelClock;
    // ReadyLines divides by lineTime, so a zero period must not get through.
    if (lineTime <= 0)
        lineTime = 1;

    double expo[3];
    for (int c = 0; c < 3; ++c) {
        double e = periodClocks;
        // In this setting the register holds the part of the period without exposure: period 11008
        // with 3000 leaves 8008 clocks, scaled by tg like the period. A value beyond the period
        // gives 0.
        if (((r[0x17] >> 6) & 3) == 1) {
            double x = static_cast<double>(lperiod) - Be(r, 0x10 + 2 * c, 2);
            e = std::max(0.0, x) * (1u << tg);
        }
        expo[c] = e;
    }
    // The longest of the three channel exposures stands for the whole line when carriage movement
    // is worked out.
    exposure = std::max({expo[0], expo[1], expo[2]}) / pixelClock;

    for (int c = 0; c < 3; ++c) {
        int gainCode = hw.m_afe[0x28 + c] & 0xFF;
        int offsetCode = hw.m_afe[0x20 + c] & 0xFF;
        // Gain code 75 gives exactly 1, and 255 about 7.4; the mask keeps the divisor at 28 or
        // more. Offset code 128 is neutral, and lower codes raise the signal.
        m_gain[c] = static_cast<float>(208.0 / (283.0 - gainCode));
        m_offset[c] = static_cast<float>(42.0 * (128 - offsetCode));
    }

    // Rows: a larger offset lies further ahead (the de-staggering takes it from an earlier line),
    // row t at (t - smallest - largest) lines from the carriage, then the line of sight. That is
    // where the scan setup's top shift (the smallest offset in colour) puts every class on the
    // window's line.
    const int g = mode.subColumns;
    int tmax = 0, tmin = std::numeric_limits<int>::max();
    for (int i = 0; i < 3 * g; ++i) {
        tmax = std::max(tmax, mode.staggered[i]);
        tmin = std::min(tmin, mode.staggered[i]);
    }
    // Plane 0 is the glass and plane 1 the film. For the first 1200 dpi row, (51 - 13 - 51) * 4 =
    // -52, which becomes -188 on the glass and stays -52 on film.
    for (int plane = 0; plane < 2; ++plane)
        for (int c = 0; c < 3; ++c)
            for (int i = 0; i < g; ++i)
                m_rowOffset[plane][c][i] =
                    (mode.staggered[c * g + i] - tmin - tmax) * 4800.0 / mode.dpi + SightOf(mode, plane == 1).along;

    // Columns: cells S..E-1 (half-line: even and odd cells of 2S..2E-1).
    uint32_t start = Be(r, 0x30, 2), end = Be(r, 0x32, 2);
    uint32_t hres = Be(r, 0x2C, 2);
    double hwdpi = 600.0 * (1 << ((r[0x05] >> 6) & 3));
    uint32_t span = end > start ? end - start : 0;
    // A zero resolution or an end not beyond the start gives no pixels, and the line is then 0
    // bytes long.
    uint32_t outPixels = hres ? static_cast<uint32_t>(span * static_cast<double>(hres) / hwdpi) : 0;
    double ratio = hres ? hwdpi / hres : 1.0;
    // With hwdpi 1200 and hres 300, four cells are averaged into a pixel. When hres is above hwdpi
    // one cell is used, and neighbouring pixels may share it.
    int cellsPer = std::max(1, static_cast<int>(std::lround(ratio)));
    double cellPitch = 4800.0 / mode.dpi;
    uint32_t shadingSecond = (0x420u << ((r[0x05] >> 6) & 3)) * 16u;
    int halves = m_half ? 2 : 1;
    for (int h = 0; h < halves; ++h) {
        Half& half = m_halves[h];
        half.shadingBase = h == 0 ? 0 : shadingSecond;
        half.columns.x.assign(outPixels, 0.0);
        half.columns.pixelWidth = cellPitch * (m_half ? 2 : 1) * std::max(1.0, ratio);
        half.kind.assign(outPixels, 0);
        half.subColumn.assign(outPixels, 0);
        half.dark.assign(outPixels, 0.0f);
        for (int c = 0; c < 3; ++c)
            half.mult[c].assign(outPixels, 0.0f);
        for (uint32_t p = 0; p < outPixels; ++p) {
            uint32_t first = static_cast<uint32_t>(std::floor(p * ratio));
            double xs = 0, dark = 0, prnu[3] = {0, 0, 0};
            // Kinds are 0 for electrical black, 1 for dark cells before the active ones, 2 for lit
            // cells and 3 for clocks past the line period. A pixel takes the lowest kind among its
            // cells, so one unlit cell makes all of it unlit, but 3 overrides the others.
            int kind = 2;
            for (int q = 0; q < cellsPer; ++q) {
                uint32_t clockIndex = start + first + (ratio >= 1 ? q : 0);
                // Clock 100 reads cell 200 in the first half and 201 in the second.
                uint32_t cell = m_half ? 2 * clockIndex + h : clockIndex;
                int cellKind;
                if (clockIndex >= periodClocks)
                    cellKind = 3;
                else if (cell < static_cast<uint32_t>(mode.blackStart) || cell >= static_cast<uint32_t>(mode.cells))
                    cellKind = 0;
                else if (cell < static_cast<uint32_t>(mode.firstActive))
                    cellKind = 1;
                else
                    cellKind = 2;
                kind = std::min(kind, cellKind == 3 ? 3 : cellKind);
                if (cellKind == 3)
                    kind = 3;
                double index = static_cast<double>(cell) - mode.firstActive;
                xs += mode.x0 + (index + 0.5) * cellPitch;
                // The property number 9 keeps the dark level independent of the channel
                // sensitivities below, which use 0 to 2.
                dark += 1200.0 + 200.0 * Hash(seed, code, cell, 9);
                for (int c = 0; c < 3; ++c)
                    prnu[c] += 1.0 + 0.10 * Hash(seed, code, cell, c);
                // Staggered readouts spread adjacent cells over several rows; this records which
                // one the pixel's first cell belongs to, for EmitHalf to pick from.
                if (q == 0)
                    half.subColumn[p] = static_cast<uint8_t>(static_cast<uint32_t>(std::max(0.0, index)) % g);
            }
            double x = xs / cellsPer;
            half.columns.x[p] = x;
            half.kind[p] = static_cast<uint8_t>(kind);
            half.dark[p] = kind == 0 ? kElectricalBlack : static_cast<float>(dark / cellsPer);
            // Light falls off from the optical centre with the square of the distance, down to
            // 0.88 at x = 0.
            double illumination = 1.0 - 0.12 * std::pow((x - kOpticalCentreX) / kOpticalCentreX, 2);
            for (int c = 0; c < 3; ++c) {
                double m = kind == 2 ? kSignal * prnu[c] / cellsPer * kSensitivity[c] * illumination * expo[c] / mode.eref
                                     : 0.0;
                half.mult[c][p] = static_cast<float>(m);
            }
        }
        hw.m_scene.PrepareColumns(&half.columns);
        // Film is seen through a shifted path, so its columns are a moved copy, and the new
        // positions have to be prepared again.
        half.filmColumns = half.columns;
        for (double& x : half.filmColumns.x)
            x += SightOf(mode, true).across;
        hw.m_scene.PrepareColumns(&half.filmColumns);
    }
    bytesPerLine = outPixels * m_channels * (m_sixteen ? 2 : 1);

    // Controller gamma: the largest level whose entry the input reaches.
    if (m_gamma) {
        bool decreasing = (r[0x08] & 0x40) != 0;
        static const int aBit[3] = {2, 1, 0}, bBit[3] = {5, 4, 3};
        // The a bit takes the starting level from the first table entry, the b bit the highest
        // level from the last; otherwise they are 0 and 255.
        for (int c = 0; c < 3; ++c) {
            const uint16_t* e = &hw.m_memory[c * 256];
            bool a = (r[0x08] >> aBit[c]) & 1, b = (r[0x08] >> bBit[c]) & 1;
            int h = a ? std::min<int>(e[0], 255) : 0;
            int kmax = b ? std::min<int>(e[255], 255) : 255;
            m_lut[c].assign(65536, static_cast<uint8_t>(h));
            int level = h;
            // The level can only rise, so inputs are visited in the order in which they reach the
            // entries, downwards for a decreasing table. With rising entries 100 and 300 for
            // levels 1 and 2, inputs 100 to 299 give 1.
            for (uint32_t i = 0; i < 65536; ++i) {
                uint32_t x = decreasing ? 65535 - i : i;
                while (level < kmax && (decreasing ? x <= e[level + 1] : x >= e[level + 1]))
                    ++level;
                m_lut[c][x] = static_cast<uint8_t>(level);
            }
        }
    }

    chipLines = Be(r, 0x25, 3);
    // Rounds up: 5 chip lines need 3 device lines, the last of which yields a single one.
    m_deviceLines = m_half ? (chipLines + 1) / 2 : chipLines;
    m_line.resize(static_cast<size_t>(outPixels) * 3);
    for (auto& channel : m_rows)
        for (auto& row : channel)
            row.resize(outPixels);
    firstLineStart = t0;
    m_generated = 0;
    m_bytesTaken = 0;
    m_fifo.clear();
    m_head = 0;
    // A negative stop time means that the run has not been stopped.
    m_stopTime = -1;
}

double CSimScanRun::ReadyTime(uint32_t chipLine) const
{
    if (chipLine >= chipLines)
        return std::numeric_limits<double>::infinity();
    uint32_t line = m_half ? chipLine / 2 : chipLine;
    double t = firstLineStart + (line + 1) * lineTime;
    if (m_stopTime >= 0 && t > m_stopTime)
        return std::numeric_limits<double>::infinity();
    return t;
}

uint32_t CSimScanRun::ReadyLines(double t) const
{
    if (t < firstLineStart || chipLines == 0)
        return 0;
    // A line still unfinished at the stop time does not count, in agreement with ReadyTime.
    double until = m_stopTime >= 0 ? std::min(t, m_stopTime) : t;
    double lines = std::floor((until - firstLineStart) / lineTime);
    if (lines < 0)
        return 0;
    uint64_t n = static_cast<uint64_t>(lines) * (m_half ? 2 : 1);
    return static_cast<uint32_t>(std::min<uint64_t>(n, chipLines));
}

// Counts bytes that are due by time t, whether or not Produce has made them yet. A t earlier than
// that of bytes already taken would make the unsigned subtraction wrap.
uint64_t CSimScanRun::Waiting(double t) const
{
    return static_cast<uint64_t>(ReadyLines(t)) * bytesPerLine - m_bytesTaken;
}

void CSimScanRun::Stop(double t)
{
    // The first stop holds; later calls do not move it.
    if (m_stopTime < 0)
        m_stopTime = t;
}

void CSimScanRun::Produce(CSimHardware& hw, double t)
{
    uint32_t ready = ReadyLines(t);
    // The limit is tested between device lines. Lines held back by it are made by a later call,
    // once Take has freed room.
    while (m_generated < ready && Buffered() < kFifoLimit) {
        uint32_t line = m_half ? m_generated / 2 : m_generated;
        GenerateDeviceLine(hw, line);
    }
}

// Hands out only what Produce has already made, so n may come back smaller, down to 0.
size_t CSimScanRun::Take(uint8_t* out, size_t n)
{
    n = std::min(n, Buffered());
    std::memcpy(out, m_fifo.data() + m_head, n);
    m_head += n;
    m_bytesTaken += n;
    // Erasing waits until more than 8 MiB and over half the buffer are used up, so fewer bytes are
    // moved than were consumed.
    if (m_head > (8u << 20) && m_head * 2 > m_fifo.size()) {
        m_fifo.erase(m_fifo.begin(), m_fifo.begin() + static_cast<std::ptrdiff_t>(m_head));
        m_head = 0;
    }
    return n;
}

void CSimScanRun::GenerateDeviceLine(CSimHardware& hw, uint32_t line)
{
    // Each chip line is taken where the carriage is at the middle of its own exposure: in
    // half-line output the even cells in the first half of the device line, the odd in the second.
    const int halves = m_half ? 2 : 1;
    for (int h = 0; h < halves && m_generated < chipLines; ++h) {
        double mid = firstLineStart + (line + (h + 1.0) / halves) * lineTime - exposure / 2;
        double flatbed, adapter, from, to, unused;
        hw.PositionsAt(mid, &flatbed, &adapter);
        // The cells integrate what passes them while the carriage travels during the exposure.
        hw.PositionsAt(mid - exposure / 2, &from, &unused);
        hw.PositionsAt(mid + exposure / 2, &to, &unused);
        bool transmissive = (hw.m_reg[0x03] & 0x20) != 0;
        double light;
        bool ir = false;
        if (!transmissive) {
            light = 0.5 * (hw.Brightness(0, mid) + hw.Brightness(1, mid));
        } else if (hw.m_options.scene.adapter == 0) {
            light = 0;
        } else {
            double ta = 0.5 * (hw.Brightness(2, mid) + hw.Brightness(3, mid));
            double irLight = hw.Brightness(4, mid);
            // Infrared counts only while both lamps of the adapter are dark; any visible light
            // takes precedence.
            ir = irLight > 0 && ta == 0;
            light = ir ? 0.8 * irLight : ta;
            // The large adapter's lamp travels on its own carriage: light only where it stands.
            if (hw.m_options.scene.adapter == 1 && std::fabs(adapter + kAdapterLampHome - flatbed) > kAdapterLampReach)
                light *= 0.02;
        }
        // The carriage may travel backwards, so the two ends are put in rising order.
        EmitHalf(hw, m_halves[h], std::min(from, to), std::max(from, to), light, transmissive, ir);
    }
}

void CSimScanRun::EmitHalf(CSimHardware& hw, const Half& half, double y0, double y1, double light, bool transmissive,
                           bool ir)
{
    const SimReadoutMode& mode = *m_mode;
    const size_t n = half.kind.size();
    const int g = mode.subColumns;
    int first = m_filter ? m_filter - 1 : 0;
    int last = m_filter ? m_filter - 1 : 2;
    // Scene rows per channel and sub-column.
    for (int c = first; c <= last; ++c)
        for (int i = 0; i < g; ++i) {
            const double offset = m_rowOffset[transmissive ? 1 : 0][c][i];
            // Mono readouts use scene channel 3 for all their rows.
            int channel = mode.mono ? 3 : c;
            if (light <= 0)
                std::fill(m_rows[c][i].begin(), m_rows[c][i].end(), 0.0f);
            else if (transmissive)
                hw.m_scene.Transmissive(half.filmColumns, y0 + offset, y1 + offset, channel, ir, m_rows[c][i].data());
            else
                hw.m_scene.Reflective(half.columns, y0 + offset, y1 + offset, channel, m_rows[c][i].data());
        }
    const float lightF = static_cast<float>(light);
    // The noise generator works on a local copy that is written back at the end, so the sequence
    // carries on into the next line. Its low 12 bits pick one of 4096 table values.
    uint64_t state = hw.m_noiseState;
    const float* noise = hw.m_noise.data();
    const uint16_t* shading = hw.m_shading.data();
    const size_t shadingSize = hw.m_shading.size();
    size_t outIndex = 0;
    for (int c = first; c <= last; ++c) {
        // The offset acts before the gain: a signal of 3000 with offset 420 and gain 2 gives 6840.
        const float gain = m_gain[c], offset = m_offset[c] * m_gain[c];
        const float* mult = half.mult[c].data();
        const float* dark = half.dark.data();
        const uint8_t* kind = half.kind.data();
        const uint8_t* sub = half.subColumn.data();
        uint16_t* out = m_line.data() + (c - first);
        const float* rows[4] = {m_rows[c][0].data(), g > 1 ? m_rows[c][1].data() : nullptr,
                                g > 2 ? m_rows[c][2].data() : nullptr, g > 3 ? m_rows[c][3].data() : nullptr};
        for (size_t p = 0; p < n; ++p) {
            state ^= state << 13;
            state ^= state >> 7;
            state ^= state << 17;
            float refl = rows[g > 1 ? sub[p] : 0][p];
            float v = dark[p] + mult[p] * lightF * refl + noise[state & 4095];
            float o = v * gain + offset;
            int code = kind[p] == 3 ? 0 : static_cast<int>(std::clamp(o, 0.0f, 65535.0f));
            if (m_shading) {
                // Coefficients lie in blocks of 256 words with 42 pixels of 6 words each, so the
                // last 4 words are skipped. Pixel 43, channel 1 finds its dark value at 256 + 6 +
                // 2 = 264 and its gain at 265.
                size_t word = half.shadingBase + (p / 42) * 256 + (p % 42) * 6 + 2 * c;
                int darkCoef = word < shadingSize ? shading[word] : 0;
                int gainCoef = word + 1 < shadingSize ? shading[word + 1] : 0;
                // Dark is subtracted before scaling: 10000 with dark 1000 and gain 0x4000 at unity
                // 0x2000 gives 18000. The product can exceed 32 bits, hence int64_t.
                int64_t s = static_cast<int64_t>(code - darkCoef) * gainCoef / static_cast<int64_t>(m_unity);
                code = static_cast<int>(std::clamp<int64_t>(s, 0, 65535));
            }
            out[p * m_channels] = static_cast<uint16_t>(code);
        }
        outIndex += n;
    }
    hw.m_noiseState = state;
    (void)outIndex;
    // Pack the chip line.
    size_t samples = n * m_channels;
    size_t old = m_fifo.size();
    m_fifo.resize(old + bytesPerLine);
    uint8_t* dst = m_fifo.data() + old;
    if (m_sixteen) {
        for (size_t i = 0; i < samples; ++i) {
            // 16-bit samples leave low byte first.
            dst[2 * i] = static_cast<uint8_t>(m_line[i] & 0xFF);
            dst[2 * i + 1] = static_cast<uint8_t>(m_line[i] >> 8);
        }
    } else if (m_gamma) {
        for (size_t i = 0; i < samples; ++i) {
            // Colour samples are interleaved, so the position picks the channel's table; a
            // single-channel scan uses that channel's own.
            int c = m_filter ? m_filter - 1 : static_cast<int>(i % 3);
            dst[i] = m_lut[c][m_line[i]];
        }
    } else {
        for (size_t i = 0; i < samples; ++i)
            dst[i] = static_cast<uint8_t>(m_line[i] >> 8);
    }
    // Counts chip lines, so Produce and the half loop in GenerateDeviceLine both advance by it.
    ++m_generated;
}

}  // namespace sim
