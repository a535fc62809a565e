// The reference-mark analysis chain: normalise, smooth, gradient, threshold, centroid.
#include "imaging/refmark.h"

#include <algorithm>
#include <cmath>
#include <limits>

#if defined(__SSE2__) || defined(_M_X64)
#include <emmintrin.h>
#endif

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
    const DWORD stride = Stride();
    product.assign(static_cast<size_t>(kTableValues) * stride, 0);
    const uint64_t den = 2 * static_cast<uint64_t>(sum) * 256;
    struct Step {
        uint64_t stepQ, stepR, q, r;
    };
    std::vector<Step> steps(n);
    for (DWORD k = 0; k < n; ++k) {
        const uint64_t step = 2 * static_cast<uint64_t>(taps[k]) * 4095;
        steps[k] = {step / den, step % den, (den / 2) / den, (den / 2) % den};
    }
    for (DWORD v = 0; v < kTableValues; ++v) {
        WORD* row = product.data() + static_cast<size_t>(v) * stride;
        for (DWORD k = 0; k < n; ++k) {
            Step& t = steps[k];
            row[k] = static_cast<WORD>(t.q);
            t.q += t.stepQ;
            t.r += t.stepR;
            if (t.r >= den) {
                ++t.q;
                t.r -= den;
            }
        }
    }
    return 1;
}

// ---- Smoothing

namespace {

DWORD EdgeDistance(DWORD i, DWORD size, DWORD n)
{
    return std::min(std::min(i, size - 1 - i), n - 1);
}

// acc[x] += add[x] in 16-bit words, wrapping as the accumulators do.
void AddWords(WORD* acc, const WORD* add, DWORD count)
{
    DWORD x = 0;
#if defined(__SSE2__) || defined(_M_X64)
    for (; x + 8 <= count; x += 8) {
        __m128i* a = reinterpret_cast<__m128i*>(acc + x);
        _mm_storeu_si128(a, _mm_add_epi16(_mm_loadu_si128(a), _mm_loadu_si128(reinterpret_cast<const __m128i*>(add + x))));
    }
#endif
    for (; x < count; ++x)
        acc[x] = static_cast<WORD>(acc[x] + add[x]);
}

// The products of a run of values with every tap, one plane per tap: planes[k * count + i] =
// P[values[i]][k]. Eight values' table rows load as eight vectors and turn into the eight taps'
// planes by one transposition.
template <typename Value>
void ExpandProducts(const CGaussKernel& kernel, const Value* values, DWORD count, WORD* planes)
{
    const DWORD n = kernel.Count();
    DWORD i = 0;
#if defined(__SSE2__) || defined(_M_X64)
    for (; i + 8 <= count; i += 8) {
        for (DWORD group = 0; group < n; group += 8) {
            __m128i r[8];
            for (int j = 0; j < 8; ++j)
                r[j] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(kernel.Products(values[i + j]) + group));
            const __m128i t0 = _mm_unpacklo_epi16(r[0], r[1]), t1 = _mm_unpackhi_epi16(r[0], r[1]);
            const __m128i t2 = _mm_unpacklo_epi16(r[2], r[3]), t3 = _mm_unpackhi_epi16(r[2], r[3]);
            const __m128i t4 = _mm_unpacklo_epi16(r[4], r[5]), t5 = _mm_unpackhi_epi16(r[4], r[5]);
            const __m128i t6 = _mm_unpacklo_epi16(r[6], r[7]), t7 = _mm_unpackhi_epi16(r[6], r[7]);
            const __m128i u0 = _mm_unpacklo_epi32(t0, t2), u1 = _mm_unpackhi_epi32(t0, t2);
            const __m128i u2 = _mm_unpacklo_epi32(t1, t3), u3 = _mm_unpackhi_epi32(t1, t3);
            const __m128i u4 = _mm_unpacklo_epi32(t4, t6), u5 = _mm_unpackhi_epi32(t4, t6);
            const __m128i u6 = _mm_unpacklo_epi32(t5, t7), u7 = _mm_unpackhi_epi32(t5, t7);
            const __m128i taps[8] = {_mm_unpacklo_epi64(u0, u4), _mm_unpackhi_epi64(u0, u4),
                                     _mm_unpacklo_epi64(u1, u5), _mm_unpackhi_epi64(u1, u5),
                                     _mm_unpacklo_epi64(u2, u6), _mm_unpackhi_epi64(u2, u6),
                                     _mm_unpacklo_epi64(u3, u7), _mm_unpackhi_epi64(u3, u7)};
            for (DWORD k = group; k < std::min(n, group + 8); ++k)
                _mm_storeu_si128(reinterpret_cast<__m128i*>(planes + static_cast<size_t>(k) * count + i), taps[k - group]);
        }
    }
#endif
    for (; i < count; ++i) {
        const WORD* products = kernel.Products(values[i]);
        for (DWORD k = 0; k < n; ++k)
            planes[static_cast<size_t>(k) * count + i] = products[k];
    }
}

// One row through the kernel onto the 12-bit scale (H of the smoothing); pixels near an end lose
// their outside taps and are scaled back up by the edge weights.
void RowPass(const CGaussKernel& kernel, const WORD* planes, DWORD w, WORD* out)
{
    const DWORD n = kernel.Count();
    const auto plane = [planes, w](DWORD k) { return planes + static_cast<size_t>(k) * w; };
    const auto inside = [&](DWORD x) {
        DWORD sum = plane(0)[x];
        for (DWORD k = 1; k < n; ++k)
            sum += plane(k)[x - k] + plane(k)[x + k];
        return sum;
    };
    for (DWORD x = 0; x + 1 < n; ++x) {
        for (const DWORD at : {x, w - 1 - x}) {
            DWORD sum = plane(0)[at];
            for (DWORD k = 1; k < n; ++k) {
                if (at >= k)
                    sum += plane(k)[at - k];
                if (at + k < w)
                    sum += plane(k)[at + k];
            }
            sum = sum * kernel.sum / kernel.edge[EdgeDistance(at, w, n)];
            out[at] = static_cast<WORD>(std::min<DWORD>(sum, CGaussKernel::kTableValues - 1));
        }
    }
    // The inside: the sums of 8-bit samples stay far below 32768.
    DWORD x = n - 1;
    const DWORD last = w - (n - 1);
#if defined(__SSE2__) || defined(_M_X64)
    const __m128i top = _mm_set1_epi16(CGaussKernel::kTableValues - 1);
    const auto load = [](const WORD* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); };
    for (; x + 8 <= last; x += 8) {
        __m128i sum = load(plane(0) + x);
        for (DWORD k = 1; k < n; ++k)
            sum = _mm_add_epi16(sum, _mm_add_epi16(load(plane(k) + x - k), load(plane(k) + x + k)));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + x), _mm_min_epi16(sum, top));
    }
#endif
    for (; x < last; ++x)
        out[x] = static_cast<WORD>(std::min<DWORD>(inside(x), CGaussKernel::kTableValues - 1));
}

// A finished column sum back to 8 bits: (a + 128) / 256, at most 255.
void EmitRow(const WORD* acc, DWORD w, DWORD S, DWORD weight, BYTE* row)
{
    DWORD x = 0;
    if (weight == S) {
#if defined(__SSE2__) || defined(_M_X64)
        // A saturated add gives 255 exactly where the sum would pass 255.
        const __m128i half = _mm_set1_epi16(128);
        for (; x + 8 <= w; x += 8) {
            const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(acc + x));
            const __m128i v = _mm_srli_epi16(_mm_adds_epu16(a, half), 8);
            _mm_storel_epi64(reinterpret_cast<__m128i*>(row + x), _mm_packus_epi16(v, v));
        }
#endif
    }
    for (; x < w; ++x) {
        DWORD a = acc[x];
        if (weight != S)
            a = a * S / weight;
        row[x] = static_cast<BYTE>(std::min<DWORD>((a + 128) >> 8, 255));
    }
}

}  // namespace

int SmoothGauss(const CAnalysisImage& in, const CGaussKernel& kernel, CAnalysisImage* out)
{
    const DWORD n = kernel.Count();
    const DWORD w = in.Width(), h = in.Height();
    if (n == 0 || in.Bits() != 8 || w < 2 * n - 1 || h < 2 * n - 1)
        return 0;
    *out = CAnalysisImage::Make(8, w, h);
    const DWORD S = kernel.sum;
    const DWORD ringRows = 2 * n - 1;

    // Column accumulators: a full column of a 12-bit input stays below 65536 on this scale.
    std::vector<WORD> ring(static_cast<size_t>(ringRows) * w, 0);
    std::vector<WORD> rowPass(w), planes(static_cast<size_t>(n) * w);
    auto slot = [&](DWORD y) { return ring.data() + static_cast<size_t>(y % ringRows) * w; };
    auto emit = [&](DWORD y) {
        const DWORD d = EdgeDistance(y, h, n);
        EmitRow(slot(y), w, S, d < n - 1 ? kernel.edge[d] : S, out->Row8(y));
    };

    for (DWORD y = 0; y < h; ++y) {
        ExpandProducts(kernel, in.Row8(y), w, planes.data());
        RowPass(kernel, planes.data(), w, rowPass.data());
        // Its products go into every row it reaches (the same products above and below); the
        // farthest one starts here.
        if (y + n - 1 < h)
            std::fill_n(slot(y + n - 1), w, 0);
        ExpandProducts(kernel, rowPass.data(), w, planes.data());
        for (DWORD k = 0; k < n; ++k) {
            const WORD* products = planes.data() + static_cast<size_t>(k) * w;
            if (y >= k)
                AddWords(slot(y - k), products, w);
            if (k > 0 && y + k < h)
                AddWords(slot(y + k), products, w);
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
    for (DWORD y = 0; y < h; ++y) {
        if (bits == 8) {
            const BYTE* row = source.Row8(y);
            largest = std::max<DWORD>(largest, *std::max_element(row, row + w));
        } else {
            for (DWORD x = 0; x < w; ++x)
                largest = std::max(largest, source.Sample(x, y));
        }
    }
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
        DWORD x = 1;
#if defined(__SSE2__) || defined(_M_X64)
        // Eight pixels at a time: gx^2 + gy^2 (at most 2 x 255^2) in 32-bit lanes, its root in
        // single precision. No such square lies within 3e-4 of a rounding boundary (the nearest,
        // k^2 + k, is 0.25 / (2k + 1) below k + 0.5), so the rounded root is the one of doubles.
        const __m128i zero = _mm_setzero_si128();
        const __m128 half = _mm_set1_ps(0.5f);
        __m128i peaks = zero;
        const auto bytes = [&zero](const BYTE* p) {
            return _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p)), zero);
        };
        const auto root = [&half](__m128i squares) {
            return _mm_cvttps_epi32(_mm_add_ps(_mm_sqrt_ps(_mm_cvtepi32_ps(squares)), half));
        };
        for (; x + 9 <= w; x += 8) {
            const __m128i gx = _mm_sub_epi16(bytes(row + x + 1), bytes(row + x - 1));
            const __m128i gy = _mm_sub_epi16(bytes(down + x), bytes(up + x));
            const __m128i low = _mm_unpacklo_epi16(gx, gy), high = _mm_unpackhi_epi16(gx, gy);
            const __m128i roots = _mm_packs_epi32(root(_mm_madd_epi16(low, low)), root(_mm_madd_epi16(high, high)));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(g + x), roots);
            peaks = _mm_max_epi16(peaks, roots);
        }
        WORD lanes[8];
        _mm_storeu_si128(reinterpret_cast<__m128i*>(lanes), peaks);
        peak = std::max<DWORD>(peak, *std::max_element(lanes, lanes + 8));
#endif
        for (; x + 1 < w; ++x) {
            const int gx = static_cast<int>(row[x + 1]) - row[x - 1];
            const int gy = static_cast<int>(down[x]) - up[x];
            const DWORD value = static_cast<DWORD>(std::trunc(std::sqrt(static_cast<double>(gx * gx + gy * gy)) + 0.5));
            g[x] = static_cast<WORD>(value);
            peak = std::max(peak, value);
        }
    }

    // Threshold and weighted centroid.
    // Sums of whole numbers: exact in 64 bits, as they were in doubles below 2^53.
    const double cut = std::trunc(peak * fraction + 0.5);
    const DWORD least = !(cut > 0) ? 0 : cut > 65535 ? 65536 : static_cast<DWORD>(cut);
    uint64_t count = 0, columns = 0, rows = 0;
    for (DWORD y = 0; y < h; ++y) {
        const WORD* g = gradient.Row16(y);
        uint64_t rowSum = 0;
        for (DWORD x = 0; x < w; ++x) {
            const DWORD v = g[x] >= least ? g[x] : 0;
            rowSum += v;
            columns += static_cast<uint64_t>(x) * v;
        }
        count += rowSum;
        rows += static_cast<uint64_t>(y) * rowSum;
    }
    const double total = static_cast<double>(count), sumX = static_cast<double>(columns),
                 sumY = static_cast<double>(rows);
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
