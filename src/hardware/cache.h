// CCache: the dirty list of a register file, kept in order of first change.
#pragma once

#include <cstddef>
#include <cstdint>
#include <new>
#include <vector>

class CCache {
public:
    CCache() = default;
    virtual ~CCache() = default;
    CCache(const CCache&) = delete;
    CCache& operator=(const CCache&) = delete;

    // Frees (the most derived Free), then makes `count` clean registers. 0 when it cannot.
    virtual int Init(int count);
    virtual void Free();

    // 1 when the register joined the list at its newest end; 0 when it was already there
    // (it keeps its place) or is outside the file.
    int MarkDirty(int reg);
    // 1 when the register left the list; 0 when it was not in it.
    int ClearDirty(int reg);
    // The register changed longest ago; the head's own number (the count) when none is dirty.
    int OldestDirty() const;
    bool IsDirty(int reg) const;

    int GetCount() const { return m_count; }
    int GetDirtyCount() const { return m_dirtyCount; }

protected:
    bool IsRegister(int reg) const { return reg >= 0 && reg < m_count; }
    // Unlinks the oldest dirty register and returns it; -1 when none is dirty.
    int TakeOldestDirty();

    // For the value files of derived caches: the links and `count` zeroed values, or neither.
    template <typename T>
    int InitValues(std::vector<T>& values, int count)
    {
        if (!CCache::Init(count))
            return 0;
        try {
            values.assign(static_cast<size_t>(count), T{});
        } catch (const std::bad_alloc&) {
            CCache::Free();
            return 0;
        }
        return 1;
    }
    template <typename T>
    void FreeValues(std::vector<T>& values)
    {
        values.clear();
        values.shrink_to_fit();
        CCache::Free();
    }

private:
    struct Link {
        int32_t next;
        int32_t previous;
    };
    // Entry m_count is the head of a circular list: newest after it, oldest before it. An
    // entry linked to itself is not in the list.
    std::vector<Link> m_links;
    int32_t m_count = 0;
    int32_t m_dirtyCount = 0;
};
