// Reference-mark analysis: the image record, the integer Gaussian smoothing and FindDot.
#pragma once

#include <cstdint>
#include <vector>

#include "platform/types.h"

// One grey image of the analysis chain: 8- or 16-bit samples, one sample per pixel, one pointer
// per row. A wrapped image borrows the caller's pixels; a made one owns its memory.
class CAnalysisImage {
public:
    // Rows of `width` samples, tightly packed, starting at `pixels` (not copied).
    static CAnalysisImage Wrap(const void* pixels, DWORD bits, DWORD width, DWORD height);
    // Zero-filled and owned.
    static CAnalysisImage Make(DWORD bits, DWORD width, DWORD height);

    DWORD Bits() const { return m_dwBits; }
    DWORD SamplesPerPixel() const { return 1; }
    DWORD Width() const { return m_dwWidth; }
    DWORD Height() const { return m_dwHeight; }
    DWORD Flags() const { return m_dwFlags; }
    bool OwnsPixels() const { return !m_Owned.empty(); }

    BYTE* Row8(DWORD y) const { return m_Rows[y]; }
    // 16-bit rows of a made image are host-order words; a wrapped one is read by Sample.
    WORD* Row16(DWORD y) const { return reinterpret_cast<WORD*>(m_Rows[y]); }
    // The sample at (x, y); 16-bit samples little-endian, as the scanner delivers them.
    DWORD Sample(DWORD x, DWORD y) const;

private:
    DWORD m_dwBits = 8;
    DWORD m_dwWidth = 0;
    DWORD m_dwHeight = 0;
    DWORD m_dwFlags = 0;
    std::vector<WORD> m_Owned;  // words keep a made 16-bit image aligned
    std::vector<BYTE*> m_Rows;
};

// The separable Gaussian of the smoothing in integer form.
struct CGaussKernel {
    static constexpr DWORD kTableValues = 4096;  // product table rows: values on a 12-bit scale

    std::vector<DWORD> taps;   // half kernel t[0..n-1]
    DWORD sum = 0;             // S = t[0] + 2 (t[1] + ... + t[n-1])
    std::vector<DWORD> edge;   // W[d], d = 0 .. n-2: the taps left d pixels from an edge
    // P[v][k] at v * Stride() + k: every tap's product of one value together, the row padded
    // with zeros to a multiple of 8 taps so that it loads in whole vectors.
    std::vector<WORD> product;

    DWORD Count() const { return static_cast<DWORD>(taps.size()); }
    DWORD Stride() const { return (Count() + 7) & ~7u; }
    const WORD* Products(DWORD v) const { return product.data() + static_cast<size_t>(v) * Stride(); }
    WORD Product(DWORD v, DWORD k) const { return Products(v)[k]; }
    // 0 for a sigma that is not a positive finite number or whose kernel would not end.
    int Build(double sigma);
};

// Same-size smoothing of an 8-bit image into `out` (8-bit, made here). 0 when the image is
// smaller than the full kernel (2n - 1 pixels) in either direction: near both ends of a row
// at once no edge weight applies.
int SmoothGauss(const CAnalysisImage& in, const CGaussKernel& kernel, CAnalysisImage* out);

// Centre of the dot in an 8- or 16-bit grey image, in pixels from the top-left pixel. 1 with the
// centre (not a number when the image holds no edge at all); 0 for another sample width, an
// image too small for the kernel or a bad sigma.
int FindDot(const void* pixels, int bits, int width, int height, double sigma, double fraction, double* dotX,
            double* dotY);

// The mark scan's plausibility test on the found centre (image pixels of the embedded mark
// area). `offsetLines` is added to a plausible y. Defaults replace what fails: x 67, y 56.
struct RefMarkDot {
    double dotX = 0.0;
    double dotY = 0.0;
    bool found = false;  // false when a default replaced a coordinate
};
RefMarkDot CheckRefMarkDot(const BYTE* image, DWORD width, DWORD height, double dotX, double dotY, LONG offsetLines);
