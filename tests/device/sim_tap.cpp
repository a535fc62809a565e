// The recording tap in front of the simulated scanner's backend.
#include "sim_tap.h"

#include <sstream>

#include "device/system.h"
#include "sim/sim.h"

namespace devtest {

namespace {

// Forwards each backend call to the simulator and, for control and bulk transfers, appends a copy
// of the request and its result to one process-wide list. A path starting with the prefix selects
// this backend, and the prefix is cut off before the simulator sees the path. The query functions
// at the end filter that list in the order the transfers were made, so a test clears it before the
// step it wants to examine. Two helpers build unique device paths and altered settings texts.
constexpr const char* kPrefix = "tap:";

const UsbBackend& Sim()
{
    return *SimBackend();
}

// Copies the bytes, so the caller may reuse its buffer afterwards; null data gives a record with
// no bytes.
void Record(TapRecord::Kind kind, DWORD value, DWORD index, const BYTE* data, DWORD length, int result)
{
    TapRecord record{kind, value, index, {}, result};
    if (data != nullptr)
        record.data.assign(data, data + length);
    CSimTap::Records().push_back(std::move(record));
}

bool Claims(const char* path)
{
    return path != nullptr && std::string(path).rfind(kPrefix, 0) == 0;
}

int Open(const char* path, UsbBackendDevice** device, UsbDeviceDescriptor* descriptor)
{
    // Relies on Claims having matched the prefix: "tap:sim:flatbed?seed=1001" is opened as
    // "sim:flatbed?seed=1001".
    return Sim().open(path + std::string(kPrefix).size(), device, descriptor);
}

void Close(UsbBackendDevice* device)
{
    Sim().close(device);
}

int ControlRead(UsbBackendDevice* device, DWORD value, DWORD index, BYTE* data, DWORD length)
{
    const int result = Sim().control_read(device, value, index, data, length);
    Record(TapRecord::ControlRead, value, index, data, length, result);
    return result;
}

int ControlWrite(UsbBackendDevice* device, DWORD value, DWORD index, const BYTE* data, DWORD length)
{
    const int result = Sim().control_write(device, value, index, data, length);
    Record(TapRecord::ControlWrite, value, index, data, length, result);
    return result;
}

int BulkRead(UsbBackendDevice* device, BYTE* data, DWORD* length, DWORD timeoutMs)
{
    const int result = Sim().bulk_read(device, data, length, timeoutMs);
    // The length is read after the call, when it holds the count received; a failed read is
    // recorded without bytes.
    Record(TapRecord::BulkRead, 0, 0, data, result == USB_OK ? *length : 0, result);
    return result;
}

int BulkWrite(UsbBackendDevice* device, const BYTE* data, DWORD* length, DWORD timeoutMs)
{
    // Kept before the call because the backend may overwrite the length; the record then holds all
    // bytes offered.
    const DWORD asked = *length;
    const int result = Sim().bulk_write(device, data, length, timeoutMs);
    Record(TapRecord::BulkWrite, 0, 0, data, asked, result);
    return result;
}

// Asynchronous reads pass straight through and leave no record.
int StartAsync(UsbBackendDevice* device, BYTE* data, DWORD length)
{
    return Sim().start_async_read(device, data, length);
}

int PollAsync(UsbBackendDevice* device, DWORD* received)
{
    return Sim().poll_async_read(device, received);
}

void CancelAsync(UsbBackendDevice* device)
{
    // The cancel entry is optional in a backend, so it is tested before use.
    if (Sim().cancel_async_read != nullptr)
        Sim().cancel_async_read(device);
}

platform::IClock* Clock(UsbBackendDevice* device)
{
    return Sim().clock(device);
}

const UsbBackend kTap = {"tap",      Claims,   Open,       Close,     ControlRead, ControlWrite, BulkRead,
                         BulkWrite,  StartAsync, PollAsync, CancelAsync, Clock};

}  // namespace

void CSimTap::Register()
{
    SimRegisterBackend();
    UsbRegisterBackend(&kTap);
}

std::vector<TapRecord>& CSimTap::Records()
{
    static std::vector<TapRecord> records;
    return records;
}

std::vector<std::pair<BYTE, BYTE>> CSimTap::WrittenPairs()
{
    std::vector<std::pair<BYTE, BYTE>> pairs;
    // Failed writes are left out, and an odd last byte is ignored: three bytes yield one pair.
    for (const TapRecord& r : Records())
        if (r.kind == TapRecord::ControlWrite && r.value == 0x83 && r.data.size() >= 2 && r.result == USB_OK)
            for (size_t i = 0; i + 1 < r.data.size(); i += 2)
                pairs.emplace_back(r.data[i], r.data[i + 1]);
    return pairs;
}

std::vector<std::vector<BYTE>> CSimTap::ControlWrites(DWORD index)
{
    std::vector<std::vector<BYTE>> writes;
    // Unlike WrittenPairs, this includes writes that failed.
    for (const TapRecord& r : Records())
        if (r.kind == TapRecord::ControlWrite && r.value == 0x8C && r.index == index)
            writes.push_back(r.data);
    return writes;
}

std::vector<BYTE> CSimTap::NvramCommands()
{
    std::vector<BYTE> commands;
    for (const auto& [reg, value] : WrittenPairs())
        if (reg == 0x8B)
            commands.push_back(value);
    return commands;
}

std::string FreshTapPath(const std::string& model, const std::string& options)
{
    static int counter = 0;
    // The counter rises first, so the first path has seed 1001, the next 1002.
    std::string path = "tap:sim:" + model + "?seed=" + std::to_string(1000 + ++counter);
    if (!options.empty())
        path += "&" + options;
    return path;
}

std::string EditedSettings(const std::string& removeKey, const std::string& addLines)
{
    const char* text = nullptr;
    const DWORD length = CSystem::Instance().GetDefaultSettings(&text);
    // Drops a terminating NUL counted in the length, which would otherwise end up in the last
    // line.
    std::istringstream in(std::string(text, length > 0 && text[length - 1] == '\0' ? length - 1 : length));
    std::string out, line;
    bool afterInit = false;
    while (std::getline(in, line)) {
        // This is a prefix match, so longer keys beginning with the same text go too; an empty key
        // would match every line, hence the guard.
        if (!removeKey.empty() && line.rfind(removeKey, 0) == 0)
            continue;
        out += line + "\n";
        if (!afterInit && line == "[Init]") {
            // Inserted verbatim after the first [Init] only, so the added text must bring its own
            // line ends.
            out += addLines;
            afterInit = true;
        }
    }
    return out;
}

}  // namespace devtest
