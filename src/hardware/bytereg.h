// CByteReg: the cached image of a file of 8-bit registers and the rules for applying settings lists.
#pragma once

#include <vector>

#include "hardware/cache.h"
#include "platform/types.h"

// Settings lists are runs of 32-bit integers: register lists as (register, value) pairs, mask
// lists as (register, mask, value) triples, register = (register AND NOT mask) OR value. Counts
// are numbers of integers; registers and values are taken as their low bytes.
class CByteReg : public CCache {
public:
    CByteReg() = default;
    ~CByteReg() override;

    int Init(int count) override;
    void Free() override;

    // Registers outside the file are ignored.
    void SetCached(int reg, BYTE value);
    // Stores `value` big-endian in byteCount registers from firstRegister and marks each dirty.
    void SetCachedValue(int firstRegister, int byteCount, DWORD value);
    // 0 for a register outside the file.
    BYTE GetCached(int reg) const;
    // The big-endian value of a byte run (0 for a count below 1).
    static DWORD GetValue(const BYTE* bytes, int byteCount);

    // Cache only, sent by the next Flush: pairs, then triples; each marks its register dirty.
    // The value of a triple is not masked: its bits outside the mask are set too.
    void ApplyLists(const int* registerList, int registerCount, const int* maskList, int maskCount);
    // For sending at once: (register, value) bytes in `output`, which must hold registerCount +
    // maskCount bytes. A masked register that also stands in the register list travels in that
    // pair. Updates the cache, marks nothing dirty. Returns the byte count.
    int BuildWriteList(const int* registerList, int registerCount, const int* maskList, int maskCount,
                       BYTE* output);

protected:
    BYTE* Values() { return m_values.data(); }

private:
    BYTE MaskedValue(int reg, int mask, int value) const;
    void Store(int reg, BYTE value);

    std::vector<BYTE> m_values;
};
