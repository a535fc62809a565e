// Test transport "tap:sim:...": the simulated scanner unchanged, with every request it answers recorded.
#pragma once

#include <string>
#include <vector>

#include "hardware/usb_backend.h"
#include "platform/types.h"

namespace devtest {

struct TapRecord {
    enum Kind { ControlRead, ControlWrite, BulkRead, BulkWrite };
    Kind kind;
    DWORD value;
    DWORD index;
    std::vector<BYTE> data;  // written, or answered
    int result;
};

// Process-wide: the tap serves every "tap:" path and records into one list.
class CSimTap {
public:
    // Registers the simulator and the tap (idempotent).
    static void Register();
    static std::vector<TapRecord>& Records();
    static void Clear() { Records().clear(); }

    // The register write stream (0x83 writes of pairs) as (register, value) pairs in order.
    static std::vector<std::pair<BYTE, BYTE>> WrittenPairs();
    // Control writes of request 0x8C with that index, their bytes in order.
    static std::vector<std::vector<BYTE>> ControlWrites(DWORD index);
    // Commands written to the parameter memory's command register 0x8B.
    static std::vector<BYTE> NvramCommands();
};

// A "sim:" path no earlier test of this process has powered (the powered state is per path),
// behind the tap.
std::string FreshTapPath(const std::string& model = "flatbed", const std::string& options = "");

// The compiled-in settings text with `edit` applied: every line starting with `removeKey`
// dropped, `addLines` appended after the [Init] header.
std::string EditedSettings(const std::string& removeKey, const std::string& addLines = "");

}  // namespace devtest
