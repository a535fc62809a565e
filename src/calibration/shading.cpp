// Calibration arithmetic: the WM8196 code laws, the AFE, dark and white statistics, the shading memory image.
#include "calibration/shading.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

namespace shading {

// The law is 208 / (283 - code): code 75 gives 1.0 and code 179 gives 2.0. Clamping the code to
// 0..255 first keeps the divisor at 28 or more.
double GainFactor(int code)
{
    const double factor = 208.0 / (283 - std::clamp(code, 0, 255));
    return std::clamp(factor, kMinGainFactor, kMaxGainFactor);
}

// Solves the law of GainFactor for the code: factor 2 gives 283 - 104 = 179. The fraction is cut
// off, so a result between two codes takes the lower gain.
BYTE GainCode(double factor)
{
    const double code = 283.0 - 208.0 / std::clamp(factor, kMinGainFactor, kMaxGainFactor);
    return static_cast<BYTE>(static_cast<int>(code) & 0xFF);
}

// Code 128 is zero; each code below it adds one slope and each code above takes one away, so code
// 118 gives 10 slopes before the limits apply.
double OffsetVoltage(int code, double slope)
{
    const double voltage = (128 - std::clamp(code, 0, 255)) * slope;
    return std::clamp(voltage, -kMaxOffsetVoltage, kMaxOffsetVoltage);
}

BYTE OffsetCode(double voltage, double slope)
{
    // At slopes below the unity step the full voltage range spans more than 256 codes; the
    // code saturates instead of wrapping round to the opposite end of the range.
    const double code = 128.0 - std::clamp(voltage, -kMaxOffsetVoltage, kMaxOffsetVoltage) / slope;
    return static_cast<BYTE>(std::clamp(static_cast<int>(code), 0, 255));
}

BYTE NewGainCode(double factor)
{
    return factor > kMinGainFactor ? GainCode(factor) : BYTE(0);
}

// Two bytes per word plus 8 bytes of padding for each full block; a partial last block gets none.
// The 8 has to equal the gap PackBlocks skips, or its writes would not match the buffer's size.
DWORD PackedBytes(DWORD words)
{
    return 2 * words + 8 * (words / kBlockCoefficientWords);
}

void PackBlocks(const WORD* words, DWORD count, std::vector<BYTE>* out)
{
    // The zero fill matters, because the loop steps over the padding without writing it. Words go
    // out low byte first, so 0x1234 becomes 34 12.
    out->assign(PackedBytes(count), 0);
    BYTE* p = out->data();
    for (DWORD i = 0; i < count; ++i) {
        *p++ = static_cast<BYTE>(words[i] & 0xFF);
        *p++ = static_cast<BYTE>(words[i] >> 8);
        if ((i + 1) % kBlockCoefficientWords == 0)
            p += 2 * (kBlockWords - kBlockCoefficientWords);  // padding, not significant
    }
}

AfeLevels MeasureAfe(const SampleImage& image, DWORD channel, DWORD blackFirst, DWORD blackCount)
{
    AfeLevels levels;
    const DWORD lines = std::max<DWORD>(image.dwLines, 1);
    const size_t stride = static_cast<size_t>(image.dwPixels) * image.dwChannels;
    std::vector<DWORD> means(image.dwPixels, 0);
    for (DWORD p = 0; p < image.dwPixels; ++p) {
        uint64_t sum = 0;
        const WORD* s = image.pData + static_cast<size_t>(p) * image.dwChannels + channel;
        for (DWORD l = 0; l < image.dwLines; ++l)
            sum += s[l * stride];
        means[p] = static_cast<DWORD>(sum / lines);
    }
    // The black level is the running maximum of the black pixels' means, averaged over them.
    DWORD maximum = 0;
    // Means of 10, 16 and 10 add up as 10 + 16 + 16 = 42 and give 14, where a plain average gives
    // 12. The range is cut at the image's width, and an empty one leaves wDark at its default.
    uint64_t blackSum = 0;
    const DWORD blackEnd = std::min(blackFirst + blackCount, image.dwPixels);
    for (DWORD p = blackFirst; p < blackEnd; ++p) {
        maximum = std::max(maximum, means[p]);
        blackSum += maximum;
    }
    if (blackEnd > blackFirst)
        levels.wDark = static_cast<WORD>(blackSum / (blackEnd - blackFirst));
    for (DWORD mean : means)
        maximum = std::max(maximum, mean);
    levels.wMaximum = static_cast<WORD>(std::min<DWORD>(maximum, 0xFFFF));

    const size_t k = std::min<size_t>(image.dwPixels / 10 + 1, means.size());
    if (k > 0) {
        // The brightest tenth plus one, 11 of 100 pixels, is moved to the front and averaged. This
        // reorders means, so it has to follow the black level, which needs pixel order.
        std::nth_element(means.begin(), means.begin() + static_cast<std::ptrdiff_t>(k - 1), means.end(),
                         std::greater<DWORD>());
        uint64_t top = 0;
        for (size_t i = 0; i < k; ++i)
            top += means[i];
        levels.dBright = static_cast<double>(top) / static_cast<double>(k);
    }
    return levels;
}

void DarkCoefficients(const SampleImage& image, const DWORD pixelDark[3], WORD* coefficients)
{
    const size_t samples = static_cast<size_t>(image.dwPixels) * image.dwChannels;
    std::vector<DWORD> sums(samples, 0);
    for (DWORD l = 0; l < image.dwLines; ++l) {
        const WORD* line = image.pData + l * samples;
        for (size_t i = 0; i < samples; ++i)
            sums[i] += line[i];
    }
    const DWORD lines = std::max<DWORD>(image.dwLines, 1);
    for (size_t i = 0; i < samples; ++i) {
        const DWORD mean = sums[i] / lines;
        const DWORD subtract = pixelDark[i % 3];
        const WORD dark = static_cast<WORD>(mean > subtract ? mean - subtract : 0);
        if (image.dwChannels == 3) {
            // Dark words take the even places of a pixel's six and gains the odd ones: sample 7 is
            // pixel 2, channel 1, so its index is 12 + 2 = 14.
            coefficients[(i / 3) * kWordsPerPixel + 2 * (i % 3)] = dark;
        } else {
            WORD* pixel = coefficients + i * kWordsPerPixel;
            pixel[0] = pixel[2] = pixel[4] = dark;
        }
    }
}

WORD GainWord(DWORD target, DWORD unity, double mean)
{
    // Written as a negation so that NaN also ends here, with the largest gain.
    if (!(mean > 0.0))
        return 0xFFFF;
    // Target 40000, unity 8192 and mean 20000 give 16384, twice unity. Results beyond 16 bits
    // saturate instead of wrapping to a small gain.
    const double gain = static_cast<double>(target) * unity / mean;
    return gain > 65535.0 ? WORD(0xFFFF) : static_cast<WORD>(gain);
}

namespace {

// Columns whose samples span fewer codes than this are trimmed through a histogram.
constexpr int kNarrowRange = 512;

// The banded trimmed mean of one pixel channel's L samples (`work` is scratch, reordered).
double BandMean(WORD* work, DWORD count, DWORD trim)
{
    // Works in two stages: the lowest trim samples and the highest trim / 2 are left out to find a
    // mean m, then the samples within 10 percent of m are averaged. Trimming only sets the band; a
    // trimmed sample inside it still counts in the result.
    uint64_t total = 0;
    WORD low = 0xFFFF, high = 0;
    for (DWORD i = 0; i < count; ++i) {
        total += work[i];
        low = std::min(low, work[i]);
        high = std::max(high, work[i]);
    }
    const DWORD dropHigh = trim / 2;
    // With 100 lines and trim 10, 5 go at the top and 85 are kept; with 15 lines none would be
    // left.
    const DWORD kept = count > trim + dropHigh ? count - trim - dropHigh : 0;
    double m = 0.0;
    if (kept == 0) {
        // Too few lines to trim: the plain mean sets the band.
        m = static_cast<double>(total) / count;
    } else if (high - low < kNarrowRange) {
        // The usual column spans a few codes: a small histogram gives both trimmed ends.
        WORD bins[kNarrowRange];
        const DWORD range = static_cast<DWORD>(high - low) + 1;
        std::fill(bins, bins + range, WORD(0));
        for (DWORD i = 0; i < count; ++i)
            ++bins[work[i] - low];
        uint64_t dropped = 0;
        DWORD need = trim;
        // Since kept is above 0, the bins hold more samples than both ends remove, and neither
        // loop runs past them.
        for (DWORD b = 0; need > 0; ++b) {
            const DWORD take = std::min<DWORD>(bins[b], need);
            dropped += static_cast<uint64_t>(take) * (low + b);
            need -= take;
        }
        need = dropHigh;
        for (DWORD b = range; need > 0; --b) {
            const DWORD take = std::min<DWORD>(bins[b - 1], need);
            dropped += static_cast<uint64_t>(take) * (low + b - 1);
            need -= take;
        }
        m = static_cast<double>(total - dropped) / kept;
    } else {
        uint64_t dropped = 0;
        std::nth_element(work, work + trim, work + count);
        for (DWORD i = 0; i < trim; ++i)
            dropped += work[i];
        if (dropHigh > 0) {
            // Starts after the low samples already dropped, so none is subtracted twice.
            std::nth_element(work + trim, work + (count - dropHigh), work + count);
            for (DWORD i = count - dropHigh; i < count; ++i)
                dropped += work[i];
        }
        m = static_cast<double>(total - dropped) / kept;
    }
    DWORD lo = low, hi = high;
    // With m = 1000 the band is 900 to 1100, cut to the samples' own range. When all samples are
    // equal, it stays at low to high.
    if (low < m && m < high) {
        lo = std::max<DWORD>(low, static_cast<DWORD>(0.9 * m));
        hi = std::min<DWORD>(high, static_cast<DWORD>(1.1 * m));
    }
    uint64_t sum = 0;
    DWORD inside = 0;
    for (DWORD i = 0; i < count; ++i) {
        if (work[i] >= lo && work[i] <= hi) {
            sum += work[i];
            ++inside;
        }
    }
    return inside ? static_cast<double>(sum) / inside : 0.0;
}

}  // namespace

void ColourWhiteGains(const SampleImage& image, const DWORD pixelGain[3], DWORD unity, DWORD trimFraction,
                      WORD* coefficients)
{
    const DWORD lines = image.dwLines;
    if (lines == 0)
        return;
    const DWORD trim = std::min(std::max<DWORD>(lines / std::max<DWORD>(trimFraction, 1), 10), lines);
    const size_t samples = static_cast<size_t>(image.dwPixels) * 3;
    // Columns are gathered in tiles so that the image is read line by line.
    constexpr size_t kTile = 192;
    // Each column's samples lie side by side here, because BandMean needs one contiguous run that
    // it may reorder; the image itself stays unchanged.
    std::vector<WORD> tile(kTile * lines);
    for (size_t first = 0; first < samples; first += kTile) {
        const size_t n = std::min(kTile, samples - first);
        for (DWORD l = 0; l < lines; ++l) {
            const WORD* line = image.pData + l * samples + first;
            for (size_t i = 0; i < n; ++i)
                tile[i * lines + l] = line[i];
        }
        for (size_t i = 0; i < n; ++i) {
            const size_t s = first + i;
            const double mean = BandMean(tile.data() + i * lines, lines, trim);
            coefficients[(s / 3) * kWordsPerPixel + 2 * (s % 3) + 1] = GainWord(pixelGain[s % 3], unity, mean);
        }
    }
}

// The first pass finds each pixel's mean, and the second averages again without the samples more
// than 512 below it. Bright outliers stay in.
void GreyWhiteGains(const SampleImage& image, DWORD pixelGain, DWORD unity, WORD* coefficients)
{
    const DWORD pixels = image.dwPixels;
    const DWORD lines = std::max<DWORD>(image.dwLines, 1);
    std::vector<DWORD> sums(pixels, 0), kept(pixels, 0), counts(pixels, 0);
    for (DWORD l = 0; l < image.dwLines; ++l)
        for (DWORD p = 0; p < pixels; ++p)
            sums[p] += image.pData[static_cast<size_t>(l) * pixels + p];
    for (DWORD p = 0; p < pixels; ++p)
        sums[p] /= lines;  // now the mean
    for (DWORD l = 0; l < image.dwLines; ++l) {
        for (DWORD p = 0; p < pixels; ++p) {
            const DWORD v = image.pData[static_cast<size_t>(l) * pixels + p];
            // Adding to v avoids the unsigned wrap that sums[p] - 512 would have for means below
            // 512. A mean of 40000 keeps 39488 and drops 39487.
            if (v + 512 >= sums[p]) {
                kept[p] += v;
                ++counts[p];
            }
        }
    }
    for (DWORD p = 0; p < pixels; ++p) {
        const double m = counts[p] ? static_cast<double>(kept[p]) / counts[p] : 0.0;
        WORD* pixel = coefficients + static_cast<size_t>(p) * kWordsPerPixel;
        pixel[1] = pixel[3] = pixel[5] = GainWord(pixelGain, unity, m);
    }
}

// With dark 0 nothing is subtracted, and the unity gain leaves the sample's scale unchanged.
void NeutralCoefficients(WORD* coefficients, DWORD pixels, WORD unity)
{
    for (DWORD p = 0; p < pixels; ++p) {
        WORD* pixel = coefficients + static_cast<size_t>(p) * kWordsPerPixel;
        pixel[0] = pixel[2] = pixel[4] = 0;
        pixel[1] = pixel[3] = pixel[5] = unity;
    }
}

}  // namespace shading
