// CCache: a circular doubly linked list over the register numbers, so mark and clear are O(1).
#include "hardware/cache.h"

#include <cstddef>
#include <new>

// Keeps the dirty registers in a ring of links indexed by register number, with one extra link at
// m_count as its head. A link that points to itself is clean. MarkDirty inserts just after the
// head and TakeOldestDirty removes just before it, so registers come out in the order they were
// first marked.
int CCache::Init(int count)
{
    Free();
    if (count < 0)
        return 0;
    try {
        m_links.resize(static_cast<size_t>(count) + 1);
    } catch (const std::bad_alloc&) {
        return 0;
    }
    for (int i = 0; i <= count; ++i)
        m_links[i] = {i, i};
    m_count = count;
    m_dirtyCount = 0;
    return 1;
}

void CCache::Free()
{
    m_links.clear();
    m_links.shrink_to_fit();
    m_count = 0;
    m_dirtyCount = 0;
}

bool CCache::IsDirty(int reg) const
{
    return IsRegister(reg) && m_links[reg].next != reg;
}

int CCache::MarkDirty(int reg)
{
    // A register that is already dirty keeps its place in the order.
    if (!IsRegister(reg) || IsDirty(reg))
        return 0;
    Link& head = m_links[m_count];
    m_links[reg] = {head.next, m_count};
    m_links[head.next].previous = reg;
    head.next = reg;
    ++m_dirtyCount;
    return 1;
}

int CCache::ClearDirty(int reg)
{
    if (!IsDirty(reg))
        return 0;
    Link& link = m_links[reg];
    m_links[link.previous].next = link.next;
    m_links[link.next].previous = link.previous;
    // Linked to itself again, which is what IsDirty tests for.
    link = {reg, reg};
    --m_dirtyCount;
    return 1;
}

int CCache::OldestDirty() const
{
    if (m_links.empty())
        return m_count;
    // With nothing dirty the head points to itself, so this is m_count; ClearDirty refuses it and
    // TakeOldestDirty returns -1.
    return m_links[m_count].previous;
}

int CCache::TakeOldestDirty()
{
    int reg = OldestDirty();
    if (!ClearDirty(reg))
        return -1;
    return reg;
}
