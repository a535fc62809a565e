// CByteReg: byte values over the dirty list, and the cache-only and immediate forms of settings lists.
#include "hardware/bytereg.h"

// Keeps one byte per register on top of the dirty list inherited from CCache. Store changes a
// value alone, while SetCached also marks the register dirty so that a later flush sends it.
// Settings lists take either route: ApplyLists leaves its changes pending, and BuildWriteList
// updates the values and returns the bytes for the caller to send.
CByteReg::~CByteReg()
{
    CByteReg::Free();
}

int CByteReg::Init(int count)
{
    // A virtual call, so initialising again also resets a derived class: CAsic drops its transport
    // here.
    Free();
    return InitValues(m_values, count);
}

void CByteReg::Free()
{
    FreeValues(m_values);
}

void CByteReg::Store(int reg, BYTE value)
{
    if (IsRegister(reg))
        m_values[reg] = value;
}

BYTE CByteReg::GetCached(int reg) const
{
    return IsRegister(reg) ? m_values[reg] : 0;
}

void CByteReg::SetCached(int reg, BYTE value)
{
    Store(reg, value);
    MarkDirty(reg);
}

void CByteReg::SetCachedValue(int firstRegister, int byteCount, DWORD value)
{
    for (int i = byteCount - 1; i >= 0; --i) {
        Store(firstRegister + i, static_cast<BYTE>(value));
        value >>= 8;
    }
    // Marked in a second, ascending loop, so a flush sends the most significant byte first
    // although the bytes were stored last to first.
    for (int i = 0; i < byteCount; ++i)
        MarkDirty(firstRegister + i);
}

DWORD CByteReg::GetValue(const BYTE* bytes, int byteCount)
{
    DWORD value = 0;
    for (int i = 0; i < byteCount; ++i)
        value = (value << 8) | bytes[i];
    return value;
}

BYTE CByteReg::MaskedValue(int reg, int mask, int value) const
{
    // Cached 0xF5 with mask 0x0F and value 0x03 gives 0xF3.
    return static_cast<BYTE>((GetCached(reg) & ~mask) | value);
}

void CByteReg::ApplyLists(const int* registerList, int registerCount, const int* maskList, int maskCount)
{
    for (int i = 0; registerList && i + 1 < registerCount; i += 2) {
        int reg = registerList[i] & 0xFF;
        SetCached(reg, static_cast<BYTE>(registerList[i + 1]));
    }
    for (int i = 0; maskList && i + 2 < maskCount; i += 3) {
        int reg = maskList[i] & 0xFF;
        // The pairs are already in the cache, so a triple for the same register changes the value
        // its pair has just set.
        SetCached(reg, MaskedValue(reg, maskList[i + 1] & 0xFF, maskList[i + 2] & 0xFF));
    }
}

int CByteReg::BuildWriteList(const int* registerList, int registerCount, const int* maskList, int maskCount,
                             BYTE* output)
{
    int length = 0;
    bool haveRegisterList = registerList && registerCount >= 2;
    for (int i = 0; haveRegisterList && i + 1 < registerCount; i += 2) {
        int reg = registerList[i] & 0xFF;
        BYTE value = static_cast<BYTE>(registerList[i + 1]);
        Store(reg, value);
        output[length++] = static_cast<BYTE>(reg);
        output[length++] = value;
    }
    for (int i = 0; maskList && i + 2 < maskCount; i += 3) {
        int reg = maskList[i] & 0xFF;
        BYTE value = MaskedValue(reg, maskList[i + 1] & 0xFF, maskList[i + 2] & 0xFF);
        Store(reg, value);
        int found = -1;
        // Searches backwards, so the last pair for the register is the one updated: the pair (5,
        // 0x10) and the triple (5, 0x0F, 0x03) leave one pair, (5, 0x13). Without a register list
        // nothing is merged, and each triple adds its own pair.
        for (int at = length - 2; haveRegisterList && at >= 0; at -= 2) {
            if (output[at] == reg) {
                found = at;
                break;
            }
        }
        if (found >= 0) {
            output[found + 1] = value;
        } else {
            output[length++] = static_cast<BYTE>(reg);
            output[length++] = value;
        }
    }
    return length;
}
