// CPU cost of a 4800 dpi colour calibration's computation (AFE pass, dark, 72 white lines), as a ratio to memcpy.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <ctime>
#include <vector>

#include "calibration/shading.h"

namespace {

// The compiled-in settings at 4800 dpi: the AFE line spans truncate(4800 x 8.67) pixels rounded
// up to 4; dark (120 lines / 8) and white (72 lines) span the widest window, 40800 pixels.
constexpr DWORD kAfePixels = 41616, kAfeLines = 20;
constexpr DWORD kWindowPixels = 40800, kDarkLines = 15, kWhiteLines = 72;

// Processor time the process has used so far; only the difference between two calls means
// anything.
double CpuSeconds()
{
    return static_cast<double>(std::clock()) / CLOCKS_PER_SEC;
}

// Sensor-like samples: a level per pixel and channel, noise per line, an occasional dust line.
std::vector<WORD> Samples(DWORD pixels, DWORD lines, WORD level, uint32_t seed)
{
    std::vector<WORD> v(static_cast<size_t>(pixels) * 3 * lines);
    uint32_t s = seed;
    // A linear congruential generator that wraps modulo 2^32, which is defined for unsigned types;
    // a fixed seed gives the same samples in each run.
    auto next = [&s]() { return s = s * 1664525u + 1013904223u; };
    std::vector<int> pixelLevel(static_cast<size_t>(pixels) * 3);
    // Adds 0 to 4095, cut further by the modulo at low levels: level 1200 gives 1200 to 1320,
    // level 52000 gives 52000 to 56095.
    for (int& p : pixelLevel)
        p = level + static_cast<int>(next() >> 20) % (level / 10 + 1);
    for (DWORD l = 0; l < lines; ++l)
        for (size_t i = 0; i < pixelLevel.size(); ++i) {
            // The top four bits minus 8 give noise from -8 to 7, so a level of 52000 peaks at
            // 56102 and still fits a WORD.
            int x = pixelLevel[i] + static_cast<int>(next() >> 28) - 8;
            if ((next() & 0x3FF) == 0)
                x /= 3;
            v[l * pixelLevel.size() + i] = static_cast<WORD>(x);
        }
    return v;
}

// The member initialisers build the sample sets once, so repeated Run calls spend no time
// generating them.
struct Calibration {
    std::vector<WORD> afe = Samples(kAfePixels, kAfeLines, 50000, 1);
    std::vector<WORD> dark = Samples(kWindowPixels, kDarkLines, 1200, 2);
    std::vector<WORD> white = Samples(kWindowPixels, kWhiteLines, 52000, 3);
    std::vector<WORD> coefficients = std::vector<WORD>(static_cast<size_t>(kWindowPixels) * 6);
    std::vector<BYTE> packed;

    void Run()
    {
        // Only the first 10 of the 20 generated lines are measured, while SampleBytes counts all
        // 20.
        const shading::SampleImage afeImage{afe.data(), kAfeLines - 10, kAfePixels, 3};
        for (DWORD c = 0; c < 3; ++c)
            benchmark::DoNotOptimize(shading::MeasureAfe(afeImage, c, 48, 11));
        const DWORD pixelDark[3] = {0, 0, 0}, pixelGain[3] = {0xF400, 0xF200, 0xEA00};
        // The steps share one coefficient table, so their order matters: it is packed after the
        // dark step and again once the white gains are in.
        shading::NeutralCoefficients(coefficients.data(), kWindowPixels, 0x2000);
        shading::DarkCoefficients({dark.data(), kDarkLines, kWindowPixels, 3}, pixelDark, coefficients.data());
        const DWORD words = kWindowPixels * 6;
        shading::PackBlocks(coefficients.data(), words / 2, &packed);
        shading::PackBlocks(coefficients.data() + words / 2, words / 2, &packed);
        shading::ColourWhiteGains({white.data(), kWhiteLines, kWindowPixels, 3}, pixelGain, 0x2000, 4,
                                  coefficients.data());
        shading::PackBlocks(coefficients.data(), words / 2, &packed);
        shading::PackBlocks(coefficients.data() + words / 2, words / 2, &packed);
        benchmark::DoNotOptimize(packed.data());
    }
    // Two bytes per sample: 2496960 + 1836000 + 8812800 samples make 26291520 bytes.
    size_t SampleBytes() const { return 2 * (afe.size() + dark.size() + white.size()); }
};

void BM_Calibration4800(benchmark::State& state)
{
    Calibration cal;
    // Baseline in the same run: copying the calibration's samples once.
    std::vector<BYTE> from(cal.SampleBytes(), 7), to(cal.SampleBytes());
    double c0 = CpuSeconds();
    // Ten copies are averaged because a single one may be short against the clock's tick.
    for (int i = 0; i < 10; ++i) {
        std::memcpy(to.data(), from.data(), from.size());
        benchmark::DoNotOptimize(to.data());
    }
    const double baseline = (CpuSeconds() - c0) / 10;
    double cpu = 0;
    for (auto _ : state) {
        const double t0 = CpuSeconds();
        cal.Run();
        cpu += CpuSeconds() - t0;
    }
    const double perRun = cpu / static_cast<double>(std::max<int64_t>(1, state.iterations()));
    state.counters["cpu_ms"] = perRun * 1000;
    // A baseline too short for the clock to register gives 0 instead of a division by zero.
    state.counters["ratio_to_memcpy"] = baseline > 0 ? perRun / baseline : 0;
    state.counters["goal_ms"] = 150;
}

}  // namespace

BENCHMARK(BM_Calibration4800)->Unit(benchmark::kMillisecond)->Iterations(5);

BENCHMARK_MAIN();
