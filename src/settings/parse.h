// CParse: the settings document parser and its in-memory index of sections, keys and values.
#pragma once

#include <cstddef>
#include <memory>
#include <vector>

#include "platform/types.h"

// One key of a section. A number list has pdwValues set (dwCount numbers); a string has
// pszText set (dwCount characters, NUL-terminated). Both point into the parser's storage and
// stay valid until the next Load or the parser's destruction.
struct ParseKey {
    DWORD* pdwValues = nullptr;
    const char* pszText = nullptr;
    DWORD dwCount = 0;
    const char* pszName = nullptr;

    bool IsString() const { return pszText != nullptr; }
    bool IsList() const { return pdwValues != nullptr; }
    // Number i of a list, or def when the key is a string or the list is shorter.
    DWORD Value(DWORD i, DWORD def = 0) const { return IsList() && i < dwCount ? pdwValues[i] : def; }
};

struct ParseSection {
    ParseKey* pKeys = nullptr;  // the section's keys are consecutive in the key table
    DWORD dwKeyCount = 0;
    const char* pszName = nullptr;
};

class CParse {
public:
    CParse() = default;
    virtual ~CParse();
    CParse(const CParse&) = delete;
    CParse& operator=(const CParse&) = delete;

    // Replaces the index with one built from the first `length` bytes of `text` (a NUL inside
    // ends the document). Non-zero on success, 0 when memory cannot be had (the parser is
    // then empty).
    int Load(const char* text, size_t length);
    // Drops the index; every lookup then finds nothing.
    void Unload();

    // First section / key of that name in document order, ASCII case ignored; null when none.
    const ParseSection* FindSection(const char* name) const;
    ParseKey* FindKey(const ParseSection* section, const char* name) const;
    ParseKey* FindKey(const char* sectionName, const char* keyName) const;

    int GetSectionCount() const { return static_cast<int>(m_Sections.size()); }
    const ParseSection* GetSection(int index) const
    {
        return index >= 0 && index < GetSectionCount() ? &m_Sections[static_cast<size_t>(index)] : nullptr;
    }

private:
    void Parse();

    // Sized by a counting pass before parsing and never grown while pointers are handed out.
    std::vector<ParseSection> m_Sections;
    std::vector<ParseKey> m_Keys;
    std::vector<DWORD> m_Values;
    std::unique_ptr<char[]> m_pText;
};

// ASCII case-insensitive equality of two NUL-terminated names.
bool SettingNameEquals(const char* a, const char* b);
