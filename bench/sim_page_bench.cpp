// CPU cost of simulating a 600 dpi colour letter page (5100 x 6600, 48-bit), as a ratio to memcpy.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "sim/sim.h"

namespace {

// Scans whole pages from the simulator through its UsbBackend table and reports the CPU seconds
// per page beside the cost of copying as many bytes. ScanPage opens a device, sends its settings
// through Write and Table, announces one bulk read for the page and drains it block by block. The
// settings have to go out before the read is announced. Pages share nothing here but the caller's
// block buffer, and the page number selects a new seed.
constexpr DWORD kWidth = 5100, kLines = 6600, kLineBytes = kWidth * 6;
// 30600 bytes a line times 6600 lines is 201960000, which still fits the 32-bit length field of
// the bulk header.
constexpr uint64_t kPageBytes = static_cast<uint64_t>(kLineBytes) * kLines;

struct Pair {
    BYTE reg, value;
};

// Sends the pairs in list order, at most 32 to a transfer. As 64 is even, no pair is split between
// transfers. A failure stops the sending, but earlier transfers have already reached the device.
bool Write(const UsbBackend* sim, UsbBackendDevice* d, std::initializer_list<Pair> pairs)
{
    std::vector<BYTE> stream;
    for (Pair p : pairs) {
        stream.push_back(p.reg);
        stream.push_back(p.value);
    }
    for (size_t i = 0; i < stream.size(); i += 64) {
        DWORD n = static_cast<DWORD>(std::min<size_t>(64, stream.size() - i));
        if (sim->control_write(d, 0x83, 0, stream.data() + i, n) != USB_OK)
            return false;
    }
    return true;
}

// Uploads a table of equal 16-bit entries, low byte first; 255 entries make 510 bytes.
bool Table(const UsbBackend* sim, UsbBackendDevice* d, int table, uint16_t period, int entries)
{
    std::vector<BYTE> bytes;
    for (int i = 0; i < entries; ++i) {
        bytes.push_back(static_cast<BYTE>(period & 0xFF));
        bytes.push_back(static_cast<BYTE>(period >> 8));
    }
    // Table 1 gives 0x4000 and table 3 gives 0x5000. Only the low 16 bits are sent, so the table
    // number must not exceed 24.
    DWORD address = (table + 7) * 2048;
    BYTE target = 0x28;
    BYTE header[8] = {1, 0, 0x82, 0, 0, 0, 0, 0};
    DWORD n = static_cast<DWORD>(bytes.size());
    std::memcpy(header + 4, &n, 4);
    return Write(sim, d, {{0x5B, static_cast<BYTE>(address >> 8)}, {0x5C, static_cast<BYTE>(address)}}) &&
           sim->control_write(d, 0x83, 0, &target, 1) == USB_OK && sim->control_write(d, 0x82, 0, header, 8) == USB_OK &&
           sim->bulk_write(d, bytes.data(), &n, 1000) == USB_OK;
}

double CpuSeconds()
{
    return static_cast<double>(std::clock()) / CLOCKS_PER_SEC;
}

// One page: 600 dpi trad readout, moving carriage (8 half steps a line), 16-bit RGB.
bool ScanPage(std::vector<BYTE>* block, int page)
{
    const UsbBackend* sim = SimBackend();
    UsbBackendDevice* d = nullptr;
    UsbDeviceDescriptor descriptor{};
    // The simulator keeps one hardware object per path string, so a new seed also means newly
    // initialised hardware instead of the state the last page left.
    std::string path = "sim:flatbed?seed=" + std::to_string(100 + page);
    if (sim->open(path.c_str(), &d, &descriptor) != USB_OK)
        return false;
    BYTE on = 1;
    // The span is 60 to 5160, sent below as the byte pairs 0x00 0x3C and 0x14 0x28.
    const DWORD start = 16 + 44, end = start + kWidth;
    bool ok = sim->control_write(d, 0x8C, 0x1F, &on, 1) == USB_OK &&
              Write(sim, d, {{0x0B, 0x60}, {0x06, 0xD0}, {0xAA, 0x01}, {0x05, 0x00}, {0x2C, 0x02}, {0x2D, 0x58},
                             {0x30, static_cast<BYTE>(start >> 8)}, {0x31, static_cast<BYTE>(start)},
                             {0x32, static_cast<BYTE>(end >> 8)}, {0x33, static_cast<BYTE>(end)}, {0x38, 0x16},
                             {0x39, 0x00}, {0x1C, 0}, {0x04, 0x40}, {0x25, static_cast<BYTE>(kLines >> 16)},
                             {0x26, static_cast<BYTE>(kLines >> 8)}, {0x27, static_cast<BYTE>(kLines)}, {0xA6, 0xC0},
                             {0x0A, 0x10}, {0x03, 0x10}, {0x51, 0x29}, {0x3A, 0}, {0x3B, 75}}) &&
              Table(sim, d, 1, 704, 255) && Table(sim, d, 3, 704, 255) &&
              Write(sim, d, {{0x21, 2}, {0x69, 2}, {0x67, 0x40}, {0x3D, 0}, {0x3E, 0}, {0x3F, 1}, {0x02, 0x10},
                             {0x6B, 0x80}, {0x0D, 1}, {0x0D, 0}, {0x01, 0x00}, {0x01, 0x01}, {0x0F, 0xFF}});
    BYTE header[8] = {0, 0, 0x82, 0x45, 0, 0, 0, 0};
    DWORD total = static_cast<DWORD>(kPageBytes);
    std::memcpy(header + 4, &total, 4);
    ok = ok && sim->control_write(d, 0x82, 0, header, 8) == USB_OK;
    uint64_t done = 0, lit = 0;
    while (ok && done < kPageBytes) {
        DWORD n = static_cast<DWORD>(std::min<uint64_t>(block->size(), kPageBytes - done));
        // The backend overwrites n with the bytes delivered; demanding n > 0 keeps an empty read
        // from looping forever.
        ok = sim->bulk_read(d, block->data(), &n, 60000) == USB_OK && n > 0;
        // A page of real image data: the high bytes of most samples are far from 0.
        for (DWORD i = 1; i < n; i += 4099)
            lit += (*block)[i] > 16;
        done += n;
    }
    sim->close(d);
    // A full page samples about 49270 bytes, and more than 24635 of them must exceed 16, so a dark
    // page fails even if every transfer worked.
    return ok && lit > done / 4099 / 2;
}

void BM_MemcpyPage(benchmark::State& state)
{
    std::vector<BYTE> from(kLineBytes * 64, 7), to(kLineBytes * 64);
    for (auto _ : state) {
        // Rounds up to whole 64-line chunks: 104 copies of 1958400 bytes.
        for (uint64_t done = 0; done < kPageBytes; done += from.size())
            std::memcpy(to.data(), from.data(), from.size());
        benchmark::DoNotOptimize(to.data());
    }
}

void BM_SimulatedPage(benchmark::State& state)
{
    std::vector<BYTE> block(1 << 20);
    int page = 0;
    // Baseline in the same run: copying the page's bytes once.
    std::vector<BYTE> from(kLineBytes * 64, 7), to(kLineBytes * 64);
    double c0 = CpuSeconds();
    for (uint64_t done = 0; done < kPageBytes; done += from.size())
        std::memcpy(to.data(), from.data(), from.size());
    benchmark::DoNotOptimize(to.data());
    double baseline = CpuSeconds() - c0;
    double cpu = 0;
    for (auto _ : state) {
        double t0 = CpuSeconds();
        if (!ScanPage(&block, page++)) {
            state.SkipWithError("scan failed");
            break;
        }
        cpu += CpuSeconds() - t0;
    }
    double perPage = cpu / std::max<int64_t>(1, state.iterations());
    state.counters["cpu_s_per_page"] = perPage;
    state.counters["ratio_to_memcpy"] = baseline > 0 ? perPage / baseline : 0;
    state.counters["goal_s"] = 2.0;
}

}  // namespace

BENCHMARK(BM_MemcpyPage)->Unit(benchmark::kMillisecond);
// Fixed at two iterations, which scan seeds 100 and 101.
BENCHMARK(BM_SimulatedPage)->Unit(benchmark::kMillisecond)->Iterations(2);

BENCHMARK_MAIN();
