// Calibration arithmetic: the WM8196 code laws, the AFE, dark and white statistics, the shading memory image.
#pragma once

#include <cstddef>
#include <vector>

#include "platform/types.h"

namespace shading {

// The WM8196 offset step at unity gain, in 1/256 of an output code per offset code.
inline constexpr double kAfeSlope = 0.1640625;
inline constexpr double kMinGainFactor = 0.74;
inline constexpr double kMaxGainFactor = 7.4;
inline constexpr double kMaxOffsetVoltage = 21.0;
// Words per shading memory block and the coefficient words it carries (42 pixels).
inline constexpr DWORD kBlockWords = 256;
inline constexpr DWORD kBlockCoefficientWords = 252;
inline constexpr DWORD kWordsPerPixel = 6;

double GainFactor(int code);
BYTE GainCode(double factor);
double OffsetVoltage(int code, double slope);
// Saturates at 0 and 255.
BYTE OffsetCode(double voltage, double slope);
// The AFE pass's gain code: that of the factor, or 0 for a factor at or below the minimum.
BYTE NewGainCode(double factor);

// Bytes sent for `words` coefficient words: 2W plus 8 padding bytes per full block.
DWORD PackedBytes(DWORD words);
// Little-endian words in 256-word blocks, each with 4 padding words after 252 coefficients;
// a final partial block holds only its words.
void PackBlocks(const WORD* words, DWORD count, std::vector<BYTE>* out);

// The 16-bit samples of an n-line calibration image: `stride` samples per line, `channels`
// interleaved samples per pixel.
struct SampleImage {
    const WORD* pData = nullptr;
    DWORD dwLines = 0;
    DWORD dwPixels = 0;
    DWORD dwChannels = 3;  // 3 colour, 1 grey
};

// What the AFE pass measured for one channel.
struct AfeLevels {
    WORD wDark = 0;
    WORD wMaximum = 0;
    double dBright = 0.0;
};

// Channel `channel` of the image: the dark level from the black pixels [blackFirst,
// blackFirst + blackCount), the largest per-pixel mean and the bright level (the mean of the
// width / 10 + 1 largest per-pixel means over the full width).
AfeLevels MeasureAfe(const SampleImage& image, DWORD channel, DWORD blackFirst, DWORD blackCount);

// Dark coefficients: per sample position the mean over the lines less pixelDark[i mod 3],
// not below 0, into the dark slots of `coefficients` (6 words per pixel). A grey image fills
// all three dark slots of its pixel.
void DarkCoefficients(const SampleImage& image, const DWORD pixelDark[3], WORD* coefficients);

// White gains of a colour image: per pixel and channel the banded trimmed mean of its lines;
// trimFraction 3 (flatbed at 600 dpi or below) or 4 sets how many samples are trimmed.
void ColourWhiteGains(const SampleImage& image, const DWORD pixelGain[3], DWORD unity, DWORD trimFraction,
                      WORD* coefficients);
// White gains of a grey image for the target pixelGain: per pixel the mean of the samples no
// more than 512 below the pixel's mean, into all three gain slots.
void GreyWhiteGains(const SampleImage& image, DWORD pixelGain, DWORD unity, WORD* coefficients);

// The gain word for a white mean: target x unity / mean, 0xFFFF for a mean of 0 or a result
// that does not fit.
WORD GainWord(DWORD target, DWORD unity, double mean);

// Dark 0 and unity gain for `pixels` pixels.
void NeutralCoefficients(WORD* coefficients, DWORD pixels, WORD unity);

}  // namespace shading
