// The simulator's backend table: path options, powered state per path, sessions, faults and time.
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "hardware.h"
#include "sim.h"

namespace sim {

// Presents simulated scanners through the UsbBackend function table that SimBackend returns.
// ParseSimPath turns a path such as "sim:flatbed?seed=5" into options, and SimOpen finds or
// creates the hardware for that path and wraps it in a session. Reads and writes first pass
// Request, which counts them and applies the disconnect fault, then charge device time through
// Spend and act on the hardware. Sessions on one path share its hardware but keep their own
// counters. An asynchronous read is started once, then polled until it ends or is cancelled.
constexpr double kControlCost = 150.0;  // microseconds of device time per control request
// The fixed part of a bulk transfer, in microseconds; the bytes divided by BulkRate are charged on
// top.
constexpr double kBulkOverhead = 100.0;
constexpr double kPollCost = 50.0;
constexpr WORD kVendor = 0xDA5E, kProduct = 0x0122, kRelease = 0x0100;

namespace {

// Accepts the text only if all of it is a number, and leaves value alone otherwise. An overflow
// comes back as the largest 64-bit value, which the range checks in ParseSimPath reject.
bool ParseUnsigned(const std::string& text, int base, uint64_t* value)
{
    if (text.empty())
        return false;
    char* end = nullptr;
    unsigned long long v = std::strtoull(text.c_str(), &end, base);
    // strtoull would accept "-1" and wrap it to a huge number, hence the test for a leading minus.
    if (*end != '\0' || text[0] == '-')
        return false;
    *value = v;
    return true;
}

// Reads a comma-separated list such as "nolight,stall:3". Counts start at 1, since 0 means the
// fault is off. Items before a bad one stay set when this returns false.
bool ParseFaults(const std::string& text, SimFaults* faults)
{
    size_t begin = 0;
    // The <= gives a trailing comma one more, empty item, so "nolight," is rejected.
    while (begin <= text.size()) {
        size_t comma = text.find(',', begin);
        std::string item = text.substr(begin, comma == std::string::npos ? std::string::npos : comma - begin);
        size_t colon = item.find(':');
        std::string kind = item.substr(0, colon);
        uint64_t n = 0;
        if (kind == "nolight" && colon == std::string::npos)
            faults->noLight = true;
        else if (kind == "motorstuck" && colon == std::string::npos)
            faults->motorStuck = true;
        else if (colon != std::string::npos && ParseUnsigned(item.substr(colon + 1), 10, &n) && n > 0) {
            if (kind == "disconnect")
                faults->disconnectAt = n;
            else if (kind == "stall")
                faults->stallAt = n;
            else if (kind == "marker")
                faults->markerAt = n;
            else
                return false;
        } else {
            return false;
        }
        if (comma == std::string::npos)
            break;
        begin = comma + 1;
    }
    return true;
}

}  // namespace

// Returns USB_ERROR_NOT_FOUND for a wrong prefix or model and USB_ERROR_INVALID_PARAM for a bad
// option. On failure reason is set and options may be partly filled.
int ParseSimPath(const char* path, SimOptions* options, std::string* reason)
{
    if (!path || std::strncmp(path, "sim:", 4) != 0) {
        *reason = "not a simulator path";
        return USB_ERROR_NOT_FOUND;
    }
    std::string rest = path + 4;
    size_t question = rest.find('?');
    // Without a question mark find gives npos, and substr then takes the whole rest as the model.
    options->model = rest.substr(0, question);
    if (options->model == "flatbed")
        options->scene.adapter = 0;
    else if (options->model == "senior")
        options->scene.adapter = 1;
    else if (options->model == "junior")
        options->scene.adapter = 2;
    else {
        *reason = "unknown model '" + options->model + "'";
        return USB_ERROR_NOT_FOUND;
    }
    if (question == std::string::npos)
        return USB_OK;
    std::string query = rest.substr(question + 1);
    size_t begin = 0;
    while (begin <= query.size()) {
        size_t amp = query.find('&', begin);
        std::string pair = query.substr(begin, amp == std::string::npos ? std::string::npos : amp - begin);
        size_t eq = pair.find('=');
        std::string key = pair.substr(0, eq);
        // Splits at the first equals sign; any later one belongs to the value.
        std::string value = eq == std::string::npos ? std::string() : pair.substr(eq + 1);
        uint64_t n = 0;
        bool ok = eq != std::string::npos && !value.empty();
        // A missing or empty value skips the key tests, so even an unknown key with no value is
        // reported as a bad value.
        if (!ok) {
        } else if (key == "target") {
            options->scene.target = value;
        } else if (key == "film") {
            options->scene.film = value;
        } else if (key == "ir") {
            options->scene.ir = value;
        } else if (key == "target_dpi" || key == "film_dpi") {
            // The field is written even when the check fails; the error return below makes SimOpen
            // drop the options.
            ok = ParseUnsigned(value, 10, &n) && n >= 50 && n <= 9600;
            (key == "target_dpi" ? options->scene.targetDpi : options->scene.filmDpi) = static_cast<double>(n);
        } else if (key == "template") {
            ok = ParseUnsigned(value, 10, &n) && n <= 3;
            options->scene.templateType = static_cast<int>(n);
        } else if (key == "clock") {
            ok = value == "virtual" || value == "real";
            options->realClock = value == "real";
        } else if (key == "link") {
            ok = value == "high" || value == "full";
            options->fullSpeed = value == "full";
        } else if (key == "seed") {
            ok = ParseUnsigned(value, 10, &n) && n <= 0xFFFFFFFFu;
            options->seed = static_cast<uint32_t>(n);
            options->scene.seed = options->seed;
        } else if (key == "nvram") {
            options->nvram = value;
        } else if (key == "buttons") {
            // Read as hexadecimal: buttons=10 means 16.
            ok = ParseUnsigned(value, 16, &n) && n <= 0xFF;
            options->buttons = static_cast<uint8_t>(n);
        } else if (key == "fault") {
            ok = ParseFaults(value, &options->faults);
        } else {
            *reason = "unknown option '" + key + "'";
            return USB_ERROR_INVALID_PARAM;
        }
        if (!ok) {
            *reason = "bad value for '" + key + "'";
            return USB_ERROR_INVALID_PARAM;
        }
        if (amp == std::string::npos)
            break;
        begin = amp + 1;
    }
    return USB_OK;
}

}  // namespace sim

// One open session of a path; the hardware outlives it while the process runs.
struct UsbBackendDevice {
    std::shared_ptr<sim::CSimHardware> hardware;
    // Counted per session, so reopening the path starts the disconnect count again.
    uint64_t requests = 0;
    uint64_t bulkReads = 0;
    uint64_t registerReads = 0;
    bool disconnected = false;
    // Borrowed from the caller and written when a poll completes, so it must stay valid until then
    // or until the read is cancelled.
    BYTE* asyncBuffer = nullptr;
    DWORD asyncLength = 0;
    bool asyncOutstanding = false;
    bool asyncStalled = false;
};

namespace {

// A function-local static is built on first use, even when several threads arrive together.
std::mutex& PoweredLock()
{
    static std::mutex lock;
    return lock;
}

// Keyed by the full path text, so the same options in another order make another device. Entries
// are not removed, which keeps hardware state across close and reopen. Hold PoweredLock while
// using the map.
std::map<std::string, std::shared_ptr<sim::CSimHardware>>& Powered()
{
    static std::map<std::string, std::shared_ptr<sim::CSimHardware>> devices;
    return devices;
}

// Counts the request; false once the device is gone (fault=disconnect:N).
bool Request(UsbBackendDevice* d)
{
    if (d->disconnected)
        return false;
    ++d->requests;
    uint64_t at = d->hardware->Options().faults.disconnectAt;
    // With disconnect:3 two requests succeed; the third and all later ones in this session fail.
    if (at && d->requests >= at) {
        d->disconnected = true;
        return false;
    }
    return true;
}

bool SimClaims(const char* path)
{
    return path && std::strncmp(path, "sim:", 4) == 0;
}

int SimOpen(const char* path, UsbBackendDevice** device, UsbDeviceDescriptor* descriptor)
{
    if (!device || !descriptor)
        return USB_ERROR_INVALID_PARAM;
    *device = nullptr;
    sim::SimOptions options;
    std::string reason;
    // Also rejects a null path, so the map lookup below has a real string.
    int parsed = sim::ParseSimPath(path, &options, &reason);
    if (parsed != USB_OK)
        return parsed;
    std::shared_ptr<sim::CSimHardware> hardware;
    {
        // Held through Init, so two threads opening the same path cannot create two devices.
        std::lock_guard<std::mutex> guard(PoweredLock());
        auto& devices = Powered();
        auto found = devices.find(path);
        if (found != devices.end()) {
            hardware = found->second;
        } else {
            hardware = std::make_shared<sim::CSimHardware>();
            // Failed hardware is not stored, and a later open tries again.
            if (!hardware->Init(options, &reason))
                return USB_ERROR_INVALID_PARAM;
            devices[path] = hardware;
        }
    }
    auto session = std::make_unique<UsbBackendDevice>();
    session->hardware = hardware;
    hardware->Spend(sim::kControlCost);
    descriptor->idVendor = sim::kVendor;
    descriptor->idProduct = sim::kProduct;
    descriptor->bcdDevice = sim::kRelease;
    descriptor->wLanguageId = 0x0409;
    *device = session.release();
    return USB_OK;
}

void SimClose(UsbBackendDevice* device)
{
    // Drops only the session's reference; the map still owns the hardware.
    delete device;
}

int SimControlRead(UsbBackendDevice* d, DWORD value, DWORD index, BYTE* data, DWORD length)
{
    if (!Request(d))
        return USB_ERROR_NO_DEVICE;
    d->hardware->Spend(sim::kControlCost);
    bool wrong = false;
    if (value == 0x8E && (index & 0xFF) == 0x22) {
        ++d->registerReads;
        uint64_t at = d->hardware->Options().faults.markerAt;
        // Equality marks just the Nth matching read as wrong; the reads after it are normal.
        wrong = at && d->registerReads == at;
    }
    return d->hardware->ControlRead(value, index, data, length, wrong);
}

int SimControlWrite(UsbBackendDevice* d, DWORD value, DWORD index, const BYTE* data, DWORD length)
{
    if (!Request(d))
        return USB_ERROR_NO_DEVICE;
    d->hardware->Spend(sim::kControlCost);
    return d->hardware->ControlWrite(value, index, data, length);
}

int SimBulkWrite(UsbBackendDevice* d, const BYTE* data, DWORD* length, DWORD /*timeoutMs*/)
{
    // Null data is allowed for a zero length. A rejected call does not count as a request.
    if (!length || (!data && *length))
        return USB_ERROR_INVALID_PARAM;
    if (!Request(d))
        return USB_ERROR_NO_DEVICE;
    d->hardware->Spend(sim::kBulkOverhead + *length / d->hardware->BulkRate());
    int result = d->hardware->BulkWrite(data, *length);
    if (result != USB_OK)
        *length = 0;
    return result;
}

// Whether this bulk read is the one that never completes.
bool Stalls(UsbBackendDevice* d)
{
    // Advances the count, so call it exactly once per read; synchronous and asynchronous reads
    // share the numbering.
    ++d->bulkReads;
    uint64_t at = d->hardware->Options().faults.stallAt;
    return at && d->bulkReads == at;
}

int SimBulkRead(UsbBackendDevice* d, BYTE* data, DWORD* length, DWORD timeoutMs)
{
    if (!length || !data)
        return USB_ERROR_INVALID_PARAM;
    if (!Request(d))
        return USB_ERROR_NO_DEVICE;
    sim::CSimHardware& hw = *d->hardware;
    platform::IClock* clock = hw.Clock();
    hw.Spend(sim::kBulkOverhead);
    DWORD wanted = hw.BulkInOpen() ? hw.BulkWanted(*length) : 0;
    // Hardware time is in microseconds and the timeout in milliseconds.
    double deadline = hw.Now() + timeoutMs * 1000.0;
    // Stalls stands first so that the read is counted even when nothing is wanted.
    if (Stalls(d) || wanted == 0) {  // nothing announced is left: the request is never answered
        while (hw.Now() < deadline)
            clock->Sleep(std::max<DWORD>(1, static_cast<DWORD>(std::ceil((deadline - hw.Now()) / 1000.0))));
        *length = 0;
        return USB_ERROR_TIMEOUT;
    }
    while (hw.BulkReady() < wanted) {
        double ready = hw.BulkReadyTime(wanted);
        // The data cannot arrive in time, so the wait runs to the deadline and no bytes are taken.
        if (ready > deadline) {
            while (hw.Now() < deadline)
                clock->Sleep(std::max<DWORD>(1, static_cast<DWORD>(std::ceil((deadline - hw.Now()) / 1000.0))));
            hw.CatchUp();
            *length = 0;
            return USB_ERROR_TIMEOUT;
        }
        // At least 1 microsecond, which rounds up to a 1 ms sleep, so that each pass moves the
        // clock; 1500 microseconds sleeps 2 ms.
        double wait = std::max(ready - hw.Now(), 1.0);
        clock->Sleep(static_cast<DWORD>(std::ceil(wait / 1000.0)));
        hw.CatchUp();
    }
    hw.Spend(wanted / hw.BulkRate());
    *length = hw.BulkTake(data, wanted);
    return USB_OK;
}

int SimStartAsyncRead(UsbBackendDevice* d, BYTE* data, DWORD length)
{
    // One asynchronous read at a time per session.
    if (!data || d->asyncOutstanding)
        return USB_ERROR_INVALID_PARAM;
    if (!Request(d))
        return USB_ERROR_NO_DEVICE;
    d->hardware->Spend(sim::kBulkOverhead);
    d->asyncBuffer = data;
    d->asyncLength = length;
    d->asyncOutstanding = true;
    // Decided at the start; a stalled read then stays pending until it is cancelled or the device
    // is gone.
    d->asyncStalled = Stalls(d);
    return USB_OK;
}

int SimPollAsyncRead(UsbBackendDevice* d, DWORD* received)
{
    if (!received)
        return USB_ERROR_INVALID_PARAM;
    *received = 0;
    if (!d->asyncOutstanding)
        return USB_ERROR_NOT_FOUND;
    // Polls don't pass Request and so can't trigger the disconnect; they only notice it. The first
    // poll afterwards reports it, and the next returns USB_ERROR_NOT_FOUND.
    if (d->disconnected) {
        d->asyncOutstanding = false;
        return USB_ERROR_NO_DEVICE;
    }
    sim::CSimHardware& hw = *d->hardware;
    // A poll costs a little device time, so that a polling loop advances the clock.
    hw.Spend(sim::kPollCost);
    if (d->asyncStalled)
        return USB_ERROR_PENDING;
    DWORD wanted = hw.BulkWanted(d->asyncLength);
    if (wanted == 0 || hw.BulkReady() < wanted)
        return USB_ERROR_PENDING;  // with nothing announced left, only the caller's limit ends it
    hw.Spend(wanted / hw.BulkRate());
    *received = hw.BulkTake(d->asyncBuffer, wanted);
    d->asyncOutstanding = false;
    return USB_OK;
}

void SimCancelAsyncRead(UsbBackendDevice* d)
{
    // Clearing the flag is enough: later polls return before touching the buffer, and the next
    // start resets the rest.
    d->asyncOutstanding = false;
}

platform::IClock* SimClock(UsbBackendDevice* d)
{
    return d->hardware->Clock();
}

// Filled by position, so the entries must follow the field order of UsbBackend.
const UsbBackend kSimBackend = {
    "sim",
    SimClaims,
    SimOpen,
    SimClose,
    SimControlRead,
    SimControlWrite,
    SimBulkRead,
    SimBulkWrite,
    SimStartAsyncRead,
    SimPollAsyncRead,
    SimCancelAsyncRead,
    SimClock,
};

}  // namespace

const UsbBackend* SimBackend()
{
    return &kSimBackend;
}
