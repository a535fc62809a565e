// FindDot on the 160 x 135 mark image, as a ratio to one memcpy of the image measured in the same run.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <vector>

#include "imaging/refmark.h"

namespace {

constexpr int kWidth = 160;
constexpr int kHeight = 135;

// A dark disc of radius 3 on the white strip, as the mark scan sees it, with a little texture.
std::vector<BYTE> MarkImage()
{
    std::vector<BYTE> image(kWidth * kHeight);
    for (int y = 0; y < kHeight; ++y)
        for (int x = 0; x < kWidth; ++x) {
            const double dx = x - 67.3, dy = y - 56.6;
            const double cover = std::clamp(3.5 - std::sqrt(dx * dx + dy * dy), 0.0, 1.0);
            image[y * kWidth + x] = static_cast<BYTE>(235 - 225 * cover - ((x * 7 + y * 13) % 5));
        }
    return image;
}

double Seconds()
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// One copy of the image, averaged over many so the clock can resolve it.
double MemcpySeconds(const std::vector<BYTE>& image)
{
    std::vector<BYTE> to(image.size());
    constexpr int kCopies = 20000;
    const double t0 = Seconds();
    for (int i = 0; i < kCopies; ++i) {
        std::memcpy(to.data(), image.data(), image.size());
        benchmark::DoNotOptimize(to.data());
        benchmark::ClobberMemory();
    }
    return (Seconds() - t0) / kCopies;
}

void BM_FindDotMarkImage(benchmark::State& state)
{
    const std::vector<BYTE> image = MarkImage();
    const double baseline = MemcpySeconds(image);
    double spent = 0;
    for (auto _ : state) {
        double x = 0, y = 0;
        const double t0 = Seconds();
        const int ok = FindDot(image.data(), 8, kWidth, kHeight, 2.0, 0.25, &x, &y);
        spent += Seconds() - t0;
        benchmark::DoNotOptimize(x);
        if (!ok || std::fabs(x - 67.3) > 0.2 || std::fabs(y - 56.6) > 0.2) {
            state.SkipWithError("the dot was not found where it is");
            break;
        }
    }
    const double perCall = spent / std::max<int64_t>(1, state.iterations());
    state.counters["ms_per_call"] = perCall * 1e3;
    state.counters["memcpy_us"] = baseline * 1e6;
    state.counters["ratio_to_memcpy"] = baseline > 0 ? perCall / baseline : 0;
    state.counters["goal_ms"] = 1.0;
}
BENCHMARK(BM_FindDotMarkImage)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
