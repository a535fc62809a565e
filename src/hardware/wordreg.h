// CWordReg: the cached image of a file of 16-bit registers (the analog front end's).
#pragma once

#include <vector>

#include "hardware/cache.h"
#include "platform/types.h"

class CWordReg : public CCache {
public:
    CWordReg() = default;
    ~CWordReg() override;

    int Init(int count) override;
    void Free() override;

    // Registers outside the file are ignored.
    void SetCached(int reg, WORD value);
    WORD GetCached(int reg) const;
    // Stores the low 16 bits of each (register, value) pair of a settings list (`count`
    // integers); marks nothing.
    void LoadList(const int* list, int count);
    // LoadList, then marks each listed register dirty; one already dirty keeps its place.
    void ApplyList(const int* list, int count);

private:
    std::vector<WORD> m_values;
};
