// CWordReg: 16-bit values over the dirty list.
#include "hardware/wordreg.h"

CWordReg::~CWordReg()
{
    CWordReg::Free();
}

int CWordReg::Init(int count)
{
    Free();
    return InitValues(m_values, count);
}

void CWordReg::Free()
{
    FreeValues(m_values);
}

void CWordReg::SetCached(int reg, WORD value)
{
    if (!IsRegister(reg))
        return;
    m_values[reg] = value;
    MarkDirty(reg);
}

WORD CWordReg::GetCached(int reg) const
{
    // An index outside the file reads as 0, the same as a register that holds 0.
    return IsRegister(reg) ? m_values[reg] : 0;
}

void CWordReg::LoadList(const int* list, int count)
{
    // The i + 1 bound drops an unpaired last integer: a count of 5 loads the pairs at 0 and 2 and
    // ignores the fifth. A null list loads nothing.
    for (int i = 0; list && i + 1 < count; i += 2)
        if (IsRegister(list[i]))
            m_values[list[i]] = static_cast<WORD>(list[i + 1]);
}

void CWordReg::ApplyList(const int* list, int count)
{
    LoadList(list, count);
    for (int i = 0; list && i + 1 < count; i += 2)
        MarkDirty(list[i]);
}
