// The data path's per-line work (half-line merge, de-staggering, luminance, threshold) against memcpy of the same bytes.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <vector>

#include "device/device.h"
#include "device/stagimg.h"

namespace {

constexpr DWORD kChunk = CDevice::kChunkLines;

// The 4800 dpi colour rows in lines at 4800 dpi, relative, as the scan start leaves them.
const DWORD kOffsets4800[12] = {196 - 17, 232 - 17, 204 - 17, 169 - 17, 120 - 17, 156 - 17,
                                128 - 17, 93 - 17,  44 - 17,  80 - 17,  52 - 17,  17 - 17};

std::vector<BYTE> Pattern(size_t bytes)
{
    std::vector<BYTE> data(bytes);
    for (size_t i = 0; i < bytes; ++i)
        data[i] = static_cast<BYTE>(i * 131 + (i >> 9));
    return data;
}

// Seconds per chunk of one stage, measured by the caller's loop; memcpy of the chunk's
// delivered bytes is the baseline of the same run.
double MemcpySeconds(size_t bytes, int rounds)
{
    std::vector<BYTE> from = Pattern(bytes), to(bytes);
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < rounds; ++i) {
        std::memcpy(to.data(), from.data(), bytes);
        benchmark::DoNotOptimize(to.data());
        benchmark::ClobberMemory();
    }
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() / rounds;
}

void Report(benchmark::State& state, double stageSeconds, size_t bytes)
{
    const double baseline = MemcpySeconds(bytes, 20);
    state.counters["ratio_to_memcpy"] = stageSeconds > 0 ? baseline / stageSeconds : 0;
    state.counters["goal_ratio"] = 0.25;
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(bytes));
}

// 4800 dpi, 48-bit colour, a letter-width line (40800 pixels): each chunk of 50 half-line
// device lines is pushed into the twelve-class ring line by line (PushMergedLines, as
// ReadLinesStaggered does), then popped.
void BM_Destagger4800Colour48(benchmark::State& state)
{
    const DWORD width = 40800, lineBytes = width * 6;
    const DWORD extra = 232 - 17;
    DeviceScanRequest request = {};
    request.dwBitsPerPixel = 48;
    request.dwWidth = width;
    request.dwBytesPerLine = lineBytes;
    request.dwLines = extra + 2 * kChunk;
    request.pdwStaggering = kOffsets4800;
    request.lStaggeringCount = 12;
    CStagImg ring(request);
    const size_t chunkBytes = static_cast<size_t>(lineBytes) * kChunk;
    std::vector<BYTE> device = Pattern(chunkBytes), merged(lineBytes), out(chunkBytes);
    double seconds = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        CDevice::PushMergedLines(ring, merged.data(), device.data(), kChunk, lineBytes, 48);
        for (DWORD l = 0; l < kChunk; ++l)
            ring.Pop(out.data() + static_cast<size_t>(l) * lineBytes, lineBytes, 0);
        benchmark::DoNotOptimize(out.data());
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }
    Report(state, seconds / static_cast<double>(state.iterations()), chunkBytes);
}

// 600 dpi grey from colour: 50 lines of 24-bit device pixels to 8-bit luminance.
void BM_Luminance600(benchmark::State& state)
{
    const DWORD width = 5100;
    std::vector<BYTE> device = Pattern(static_cast<size_t>(width) * 3 * kChunk), out(static_cast<size_t>(width) * kChunk);
    double seconds = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        CDevice::Luminance(out.data(), device.data(), width * kChunk, 24);
        benchmark::DoNotOptimize(out.data());
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }
    Report(state, seconds / static_cast<double>(state.iterations()), device.size());
}

// 600 dpi black and white: 50 lines of 8-bit grey to packed bits.
void BM_Threshold600(benchmark::State& state)
{
    const DWORD width = 5104;
    std::vector<BYTE> grey = Pattern(static_cast<size_t>(width) * kChunk), out(static_cast<size_t>(width) / 8 * kChunk);
    double seconds = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        CDevice::Threshold(out.data(), grey.data(), width * kChunk, 128);
        benchmark::DoNotOptimize(out.data());
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }
    Report(state, seconds / static_cast<double>(state.iterations()), grey.size());
}

}  // namespace

BENCHMARK(BM_Destagger4800Colour48)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Luminance600)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Threshold600)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
