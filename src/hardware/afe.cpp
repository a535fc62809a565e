// CAfe and CWM8196: the front end's register cache turned into controller write streams.
#include "hardware/afe.h"

#include <vector>

#include "hardware/asic.h"
#include "hardware/wm8196.h"

namespace {

// Turns 16-bit front-end register values into six-byte groups of controller register writes and
// sends them through the attached CAsic. Flush drains the dirty registers from the cache, while
// WriteList encodes a caller's list directly; both collect one stream and hand it to WritePairs.
// Without an attached controller, a stream cannot be sent and the result is 0.
constexpr BYTE kRegisterAfeAddress = 0x51;
constexpr BYTE kRegisterAfeDataHigh = 0x3A;
constexpr BYTE kRegisterAfeDataLow = 0x3B;

}  // namespace

CAfe::~CAfe()
{
    CAfe::Free();
}

void CAfe::Free()
{
    CWordReg::Free();
    m_pAsic = nullptr;
}

int CAfe::Attach(CAsic* asic, int registerCount)
{
    if (!asic || !Init(registerCount))
        return 0;
    m_pAsic = asic;
    return 1;
}

int CAfe::Open(CAsic* asic)
{
    return Attach(asic, 48);
}

void CAfe::EncodeWrite(int reg, WORD value, BYTE out[kEncodedBytes])
{
    // Register 5 with value 0x1234 becomes 51 05 3A 12 3B 34.
    out[0] = kRegisterAfeAddress;
    out[1] = static_cast<BYTE>(reg);
    out[2] = kRegisterAfeDataHigh;
    out[3] = static_cast<BYTE>(value >> 8);
    out[4] = kRegisterAfeDataLow;
    out[5] = static_cast<BYTE>(value);
}

int CAfe::Flush()
{
    int count = GetDirtyCount();
    if (count < 1)
        return 1;
    std::vector<BYTE> stream;
    stream.reserve(static_cast<size_t>(count) * kEncodedBytes);
    for (int i = 0; i < count; ++i) {
        int reg = TakeOldestDirty();
        if (reg < 0)
            break;
        BYTE bytes[kEncodedBytes];
        EncodeWrite(reg, GetCached(reg), bytes);
        stream.insert(stream.end(), bytes, bytes + kEncodedBytes);
    }
    return m_pAsic && m_pAsic->WritePairs(stream.data(), static_cast<int>(stream.size()));
}

int CAfe::WriteList(const int* list, int count)
{
    if (!list || count < 1)
        return 1;
    std::vector<BYTE> stream;
    stream.reserve(static_cast<size_t>(count) * 3);
    // The list holds (register, value) pairs; an odd last integer is not sent, so a count of 5
    // yields two writes.
    for (int i = 0; i + 1 < count; i += 2) {
        BYTE bytes[kEncodedBytes];
        EncodeWrite(list[i], static_cast<WORD>(list[i + 1]), bytes);
        stream.insert(stream.end(), bytes, bytes + kEncodedBytes);
    }
    // Loaded before sending, so the cache holds the new values even when the send fails.
    LoadList(list, count);
    return m_pAsic && m_pAsic->WritePairs(stream.data(), static_cast<int>(stream.size()));
}

CWM8196::~CWM8196() = default;

int CWM8196::Open(CAsic* asic)
{
    return Attach(asic, kRegisterCount);
}
