// CParse: reads the INI-form settings document into sections, keys, number lists and strings.
#include "settings/parse.h"

#include <cstring>
#include <new>

namespace {

bool IsLineEnd(char c) { return c == '\n' || c == '\r' || c == '\0'; }
bool IsComment(char c) { return c == ';' || c == '/'; }
bool IsBlank(char c) { return c == ' ' || c == '\t'; }

char* SkipBlanks(char* p)
{
    while (IsBlank(*p))
        ++p;
    return p;
}

// Past the current line's end and any further line ends (runs of empty lines count as one).
char* NextLine(char* p)
{
    while (!IsLineEnd(*p))
        ++p;
    while (*p == '\n' || *p == '\r')
        ++p;
    return p;
}

// Blanks on the logical line: a backslash continues at the next non-empty line.
char* SkipValueBlanks(char* p)
{
    for (;;) {
        p = SkipBlanks(p);
        if (*p != '\\')
            return p;
        p = NextLine(p);
    }
}

// The next `target` on the logical line, or null when the line (or a comment) ends first;
// then *resume is the start of the next line.
char* FindOnLine(char* p, char target, char** resume)
{
    for (;;) {
        char c = *p;
        if (c == target)
            return p;
        if (c == '\\') {
            p = NextLine(p);
            if (*p == '\0') {
                *resume = p;
                return nullptr;
            }
            continue;
        }
        if (IsComment(c) || IsLineEnd(c)) {
            *resume = NextLine(p);
            return nullptr;
        }
        ++p;
    }
}

// The document's digit characters: 0-9 and A-F/a-f, in either base.
int DigitValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return -1;
}

char* ParseNumber(char* p, DWORD base, DWORD* value)
{
    bool negative = false;
    if (*p == '-') {
        negative = true;
        ++p;
    }
    DWORD v = 0;
    for (int d; (d = DigitValue(*p)) >= 0; ++p)
        v = v * base + static_cast<DWORD>(d);
    *value = negative ? 0u - v : v;
    return p;
}

}  // namespace

bool SettingNameEquals(const char* a, const char* b)
{
    for (;; ++a, ++b) {
        char ca = *a, cb = *b;
        if (ca >= 'A' && ca <= 'Z')
            ca = static_cast<char>(ca - 'A' + 'a');
        if (cb >= 'A' && cb <= 'Z')
            cb = static_cast<char>(cb - 'A' + 'a');
        if (ca != cb)
            return false;
        if (ca == '\0')
            return true;
    }
}

CParse::~CParse() = default;

void CParse::Unload()
{
    m_Sections.clear();
    m_Keys.clear();
    m_Values.clear();
    m_pText.reset();
}

int CParse::Load(const char* text, size_t length)
{
    Unload();
    if (text == nullptr)
        length = 0;
    try {
        // Upper bounds: every section needs a "[", every key an "=", and a list has one
        // number more than the commas it consumes.
        size_t sections = 0, keys = 0, commas = 0;
        for (size_t i = 0; i < length; ++i) {
            sections += text[i] == '[';
            keys += text[i] == '=';
            commas += text[i] == ',';
        }
        m_pText = std::make_unique<char[]>(length + 1);
        if (length != 0)
            std::memcpy(m_pText.get(), text, length);
        m_pText[length] = '\0';
        m_Sections.reserve(sections);
        m_Keys.reserve(keys);
        m_Values.reserve(keys + commas);
        Parse();
    } catch (const std::bad_alloc&) {
        Unload();
        return 0;
    }
    return 1;
}

void CParse::Parse()
{
    // Tables are filled with indices first and turned into pointers once nothing grows.
    std::vector<size_t> firstKey;
    std::vector<size_t> firstValue;
    const size_t kNone = static_cast<size_t>(-1);
    size_t current = kNone;

    char* p = m_pText.get();
    while (*p != '\0') {
        p = SkipBlanks(p);
        char c = *p;
        if (c == '\0')
            break;
        if (IsComment(c) || IsLineEnd(c) || c == '\\') {
            p = NextLine(p);
            continue;
        }
        char* resume = nullptr;
        if (c == '[') {
            char* close = FindOnLine(p + 1, ']', &resume);
            if (close == nullptr) {
                p = resume;  // not a header: the keys that follow stay in the current section
                continue;
            }
            *close = '\0';
            ParseSection section;
            section.pszName = p + 1;
            m_Sections.push_back(section);
            firstKey.push_back(m_Keys.size());
            current = m_Sections.size() - 1;
            p = close + 1;  // text after "]" is read as a new line
            continue;
        }

        char* name = p;
        char* equals = FindOnLine(p, '=', &resume);
        if (equals == nullptr) {
            p = resume;
            continue;
        }
        *equals = '\0';
        size_t nameLength = static_cast<size_t>(equals - name);
        bool hex = nameLength > 0 && (name[nameLength - 1] == 'x' || name[nameLength - 1] == 'X');
        if (hex)
            name[nameLength - 1] = '\0';
        p = SkipValueBlanks(equals + 1);
        if (IsLineEnd(*p) || IsComment(*p)) {
            p = NextLine(p);  // an empty value is not stored
            continue;
        }

        ParseKey key;
        key.pszName = name;
        size_t valueStart = m_Values.size();
        if (hex || *p == '-' || (*p >= '0' && *p <= '9')) {
            const DWORD base = hex ? 16 : 10;
            for (;;) {
                DWORD value = 0;
                p = ParseNumber(p, base, &value);
                m_Values.push_back(value);
                char* comma = FindOnLine(p, ',', &resume);
                if (comma == nullptr) {
                    p = resume;
                    break;
                }
                p = SkipValueBlanks(comma + 1);
                if (IsLineEnd(*p) || IsComment(*p)) {
                    p = NextLine(p);
                    break;
                }
            }
            key.dwCount = static_cast<DWORD>(m_Values.size() - valueStart);
        } else {
            // The string is joined in place: continuation lines move down over the backslash.
            char* out = p;
            char* in = p;
            for (;;) {
                char ch = *in;
                if (IsLineEnd(ch) || IsComment(ch))
                    break;
                if (ch == '\\') {
                    in = NextLine(in);
                    continue;
                }
                *out++ = ch;
                ++in;
            }
            char* next = NextLine(in);
            while (out > p && IsBlank(out[-1]))
                --out;
            *out = '\0';
            key.pszText = p;
            key.dwCount = static_cast<DWORD>(out - p);
            p = next;
            valueStart = kNone;
        }

        if (current == kNone) {
            // Before the first header: belongs to no section and can never be found.
            if (valueStart != kNone)
                m_Values.resize(valueStart);
            continue;
        }
        m_Keys.push_back(key);
        firstValue.push_back(valueStart);
        ++m_Sections[current].dwKeyCount;
    }

    for (size_t i = 0; i < m_Keys.size(); ++i)
        if (firstValue[i] != kNone)
            m_Keys[i].pdwValues = m_Values.data() + firstValue[i];
    for (size_t i = 0; i < m_Sections.size(); ++i)
        m_Sections[i].pKeys = m_Keys.data() + firstKey[i];
}

const ParseSection* CParse::FindSection(const char* name) const
{
    if (name == nullptr)
        return nullptr;
    for (const ParseSection& section : m_Sections)
        if (SettingNameEquals(section.pszName, name))
            return &section;
    return nullptr;
}

ParseKey* CParse::FindKey(const ParseSection* section, const char* name) const
{
    if (section == nullptr || name == nullptr)
        return nullptr;
    for (DWORD i = 0; i < section->dwKeyCount; ++i)
        if (SettingNameEquals(section->pKeys[i].pszName, name))
            return &section->pKeys[i];
    return nullptr;
}

ParseKey* CParse::FindKey(const char* sectionName, const char* keyName) const
{
    return FindKey(FindSection(sectionName), keyName);
}
