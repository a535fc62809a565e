// The reference-mark analysis chain: normalise, smooth, gradient, threshold, centroid.
#include "imaging/refmark.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace {

// A kernel wider than this has a sigma no mark scan uses; it also bounds the product table.
constexpr DWORD kMaxTaps = 256;

}  // namespace

// ---- Image record

CAnalysisImage CAnalysisImage::Wrap(const void* pixels, DWORD bits, DWORD width, DWORD height)
{
    CAnalysisImage image;
    image.m_dwBits = bits;
    image.m_dwWidth = width;
    image.m_dwHeight = height;
    image.m_Rows.resize(height);
    BYTE* base = static_cast<BYTE*>(const_cast<void*>(pixels));
    const size_t stride = static_cast<size_t>(width) * (bits / 8);
    for (DWORD y = 0; y < height; ++y)
        image.m_Rows[y] = base + y * stride;
    return image;
}

CAnalysisImage CAnalysisImage::Make(DWORD bits, DWORD width, DWORD height)
{
    CAnalysisImage image;
    image.m_dwBits = bits;
    image.m_dwWidth = width;
    image.m_dwHeight = height;
    const size_t rowWords = (static_cast<size_t>(width) * (bits / 8) + 1) / 2;
    image.m_Owned.assign(std::max<size_t>(rowWords * height, 1), 0);
    image.m_Rows.resize(height);
    BYTE* base = reinterpret_cast<BYTE*>(image.m_Owned.data());
    for (DWORD y = 0; y < height; ++y)
        image.m_Rows[y] = base + y * rowWords * 2;
    return image;
}

DWORD CAnalysisImage::Sample(DWORD x, DWORD y) const
{
    const BYTE* row = m_Rows[y];
    if (m_dwBits == 8)
        return row[x];
    if (OwnsPixels())
        return Row16(y)[x];
    return static_cast<DWORD>(row[2 * x]) | (static_cast<DWORD>(row[2 * x + 1]) << 8);
}

// ---- Kernel

int CGaussKernel::Build(double sigma)
{
    taps.clear();
    edge.clear();
    product.clear();
    sum = 0;
    if (!std::isfinite(sigma) || sigma <= 0.0)
        return 0;
    const double twoSigma2 = 2.0 * sigma * sigma;
    for (DWORD k = 0;; ++k) {
        if (k >= kMaxTaps)
            return 0;
        // The mean over samples 0.1 apart; the running sum's rounding decides the last one.
        double total = 0.0;
        int samples = 0;
        for (double x = static_cast<double>(k) - 0.5; x <= static_cast<double>(k) + 0.5; x += 0.1) {
            total += std::exp(-(x * x) / twoSigma2);
            ++samples;
        }
        const DWORD tap = static_cast<DWORD>(std::trunc(512.0 * total / samples + 0.5));
        if (k >= 1 && tap == 0)
            break;
        taps.push_back(tap);
    }
    const DWORD n = Count();
    sum = taps[0];
    for (DWORD k = 1; k < n; ++k)
        sum += 2 * taps[k];
    for (DWORD d = 0; d + 1 < n; ++d) {
        DWORD missing = 0;
        for (DWORD k = d + 1; k < n; ++k)
            missing += taps[k];
        edge.push_back(sum - missing);
    }
    // round(t x v x 4095 / (S x 256)) = floor((2 t v 4095 + S 256) / (2 S 256)), stepped along v
    // without a division per entry.
    product.resize(static_cast<size_t>(kTableValues) * n);
    const uint64_t den = 2 * static_cast<uint64_t>(sum) * 256;
    for (DWORD k = 0; k < n; ++k) {
        const uint64_t step = 2 * static_cast<uint64_t>(taps[k]) * 4095;
        const uint64_t stepQ = step / den, stepR = step % den;
        uint64_t q = (den / 2) / den, r = (den / 2) % den;
        for (DWORD v = 0; v < kTableValues; ++v) {
            product[static_cast<size_t>(k) * kTableValues + v] = static_cast<WORD>(q);
            q += stepQ;
            r += stepR;
            if (r >= den) {
                ++q;
                r -= den;
            }
        }
    }
    return 1;
}

// ---- Smoothing

int SmoothGauss(const CAnalysisImage& in, const CGaussKernel& kernel, CAnalysisImage* out)
{
    const DWORD n = kernel.Count();
    const DWORD w = in.Width(), h = in.Height();
    if (n == 0 || in.Bits() != 8 || w < 2 * n - 1 || h < 2 * n - 1)
        return 0;
    *out = CAnalysisImage::Make(8, w, h);
    const DWORD S = kernel.sum;
    const DWORD* W = kernel.edge.data();
    const DWORD ringRows = 2 * n - 1;

    // Column accumulators: a full column of a 12-bit input stays below 65536 on this scale.
    std::vector<WORD> ring(static_cast<size_t>(ringRows) * w, 0);
    std::vector<WORD> rowPass(w), products(w);
    auto slot = [&](DWORD y) { return ring.data() + static_cast<size_t>(y % ringRows) * w; };
    auto edgeDistance = [n](DWORD i, DWORD size) { return std::min(i, size - 1 - i) < n - 1 ? std::min(i, size - 1 - i) : n - 1; };

    auto emit = [&](DWORD y) {
        WORD* acc = slot(y);
        BYTE* row = out->Row8(y);
        const DWORD d = edgeDistance(y, h);
        for (DWORD x = 0; x < w; ++x) {
            DWORD a = acc[x];
            if (d < n - 1)
                a = a * S / W[d];
            row[x] = static_cast<BYTE>(std::min<DWORD>((a + 128) >> 8, 255));
        }
    };

    for (DWORD y = 0; y + 1 < n; ++y)
        std::fill_n(slot(y), w, 0);
    for (DWORD y = 0; y < h; ++y) {
        // Row pass into the 12-bit scale; pixels near an end lose their outside taps.
        const BYTE* src = in.Row8(y);
        const WORD* P0 = kernel.Products(0);
        for (DWORD x = 0; x < w; ++x) {
            DWORD sumRow = P0[src[x]];
            if (x >= n - 1 && x + n - 1 < w) {
                for (DWORD k = 1; k < n; ++k) {
                    const WORD* Pk = kernel.Products(k);
                    sumRow += Pk[src[x - k]] + Pk[src[x + k]];
                }
            } else {
                for (DWORD k = 1; k < n; ++k) {
                    const WORD* Pk = kernel.Products(k);
                    if (x >= k)
                        sumRow += Pk[src[x - k]];
                    if (x + k < w)
                        sumRow += Pk[src[x + k]];
                }
                sumRow = sumRow * S / W[edgeDistance(x, w)];
            }
            rowPass[x] = static_cast<WORD>(std::min<DWORD>(sumRow, CGaussKernel::kTableValues - 1));
        }
        // Its products go into every row it reaches (the same products above and below); the
        // farthest one starts here.
        if (y + n - 1 < h)
            std::fill_n(slot(y + n - 1), w, 0);
        for (DWORD k = 0; k < n; ++k) {
            const WORD* Pk = kernel.Products(k);
            for (DWORD x = 0; x < w; ++x)
                products[x] = Pk[rowPass[x]];
            if (y >= k) {
                WORD* acc = slot(y - k);
                for (DWORD x = 0; x < w; ++x)
                    acc[x] = static_cast<WORD>(acc[x] + products[x]);
            }
            if (k > 0 && y + k < h) {
                WORD* acc = slot(y + k);
                for (DWORD x = 0; x < w; ++x)
                    acc[x] = static_cast<WORD>(acc[x] + products[x]);
            }
        }
        // The row n - 1 above is complete now.
        if (y >= n - 1)
            emit(y - (n - 1));
    }
    for (DWORD y = h - (n - 1); y < h; ++y)
        emit(y);
    return 1;
}

// ---- FindDot

int FindDot(const void* pixels, int bits, int width, int height, double sigma, double fraction, double* dotX,
            double* dotY)
{
    if ((bits != 8 && bits != 16) || pixels == nullptr || width <= 0 || height <= 0)
        return 0;
    const DWORD w = static_cast<DWORD>(width), h = static_cast<DWORD>(height);
    const CAnalysisImage source = CAnalysisImage::Wrap(pixels, static_cast<DWORD>(bits), w, h);

    CGaussKernel kernel;
    if (!kernel.Build(sigma) || w < 2 * kernel.Count() - 1 || h < 2 * kernel.Count() - 1)
        return 0;

    // Normalise to 8 bits over the largest sample.
    DWORD largest = 0;
    for (DWORD y = 0; y < h; ++y)
        for (DWORD x = 0; x < w; ++x)
            largest = std::max(largest, source.Sample(x, y));
    CAnalysisImage normal = CAnalysisImage::Make(8, w, h);
    if (largest > 0) {
        const double scale = 255.0 / largest;
        const auto normalise = [scale](DWORD v) {
            return static_cast<BYTE>(std::min(std::trunc(v * scale + 0.5), 255.0));
        };
        if (bits == 8) {
            BYTE table[256];
            for (DWORD v = 0; v < 256; ++v)
                table[v] = normalise(v);
            for (DWORD y = 0; y < h; ++y) {
                const BYTE* in = source.Row8(y);
                BYTE* row = normal.Row8(y);
                for (DWORD x = 0; x < w; ++x)
                    row[x] = table[in[x]];
            }
        } else {
            for (DWORD y = 0; y < h; ++y) {
                BYTE* row = normal.Row8(y);
                for (DWORD x = 0; x < w; ++x)
                    row[x] = normalise(source.Sample(x, y));
            }
        }
    }

    CAnalysisImage smooth;
    if (!SmoothGauss(normal, kernel, &smooth))
        return 0;

    // Gradient magnitude; the border stays 0.
    CAnalysisImage gradient = CAnalysisImage::Make(16, w, h);
    DWORD peak = 0;
    for (DWORD y = 1; y + 1 < h; ++y) {
        const BYTE* up = smooth.Row8(y - 1);
        const BYTE* row = smooth.Row8(y);
        const BYTE* down = smooth.Row8(y + 1);
        WORD* g = gradient.Row16(y);
        for (DWORD x = 1; x + 1 < w; ++x) {
            const int gx = static_cast<int>(row[x + 1]) - row[x - 1];
            const int gy = static_cast<int>(down[x]) - up[x];
            const DWORD value = static_cast<DWORD>(std::trunc(std::sqrt(static_cast<double>(gx * gx + gy * gy)) + 0.5));
            g[x] = static_cast<WORD>(value);
            peak = std::max(peak, value);
        }
    }

    // Threshold and weighted centroid.
    const double cut = std::trunc(peak * fraction + 0.5);
    double total = 0.0, sumX = 0.0, sumY = 0.0;
    for (DWORD y = 0; y < h; ++y) {
        const WORD* g = gradient.Row16(y);
        double rowSum = 0.0;
        for (DWORD x = 0; x < w; ++x) {
            if (g[x] < cut)
                continue;
            rowSum += g[x];
            sumX += static_cast<double>(x) * g[x];
        }
        total += rowSum;
        sumY += static_cast<double>(y) * rowSum;
    }
    if (total == 0.0) {
        *dotX = *dotY = std::numeric_limits<double>::quiet_NaN();
        return 1;
    }
    *dotX = sumX / total;
    *dotY = sumY / total;
    return 1;
}

// ---- Plausibility of the mark scan

namespace {

constexpr double kDefaultDotX = 67.0;
constexpr double kDefaultDotY = 56.0;
constexpr BYTE kDarkLevel = 66;

// floor(v + 0.5) as an integer, or a value outside every window for a non-number.
long RoundedIndex(double v)
{
    const double r = std::floor(v + 0.5);
    return std::isfinite(r) && std::fabs(r) < 1e9 ? static_cast<long>(r) : -1000000000L;
}

}  // namespace

RefMarkDot CheckRefMarkDot(const BYTE* image, DWORD width, DWORD height, double dotX, double dotY, LONG offsetLines)
{
    RefMarkDot dot;
    dot.found = true;
    dot.dotX = dotX;
    long xr = RoundedIndex(dotX);
    const long yr = RoundedIndex(dotY);
    dot.dotY = dotY + offsetLines;
    if (xr < 34 || xr > 129) {
        dot.dotX = kDefaultDotX;
        xr = static_cast<long>(kDefaultDotX);
        dot.found = false;
    }
    bool badY = yr < 34 || yr > 98;
    // A dot inside a dark stripe (dirt or a lid edge along the column) is not the mark.
    if (!badY && image != nullptr && static_cast<DWORD>(xr) < width && height > 0 && image[xr] < kDarkLevel) {
        const DWORD rows = std::min<DWORD>(static_cast<DWORD>(yr), height);
        DWORD dark = 0;
        for (DWORD y = 0; y < rows; ++y)
            dark += image[static_cast<size_t>(y) * width + xr] < kDarkLevel ? 1 : 0;
        badY = dark >= static_cast<DWORD>(yr) / 2;
    }
    if (badY) {
        dot.dotY = kDefaultDotY;
        dot.found = false;
    }
    return dot;
}
