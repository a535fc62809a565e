// Registry text form of a GUID, both ways.
#include "platform/types.h"

#include <cstdio>

namespace platform {

// Converts between a GUID and its 38-character braced text. Writing uses upper-case hex, while
// reading takes either case but insists on the exact length and punctuation. The reader checks the
// layout first and then hands fixed positions to ReadHex, which relies on HexDigit to reject other
// characters.
std::string GuidToRegistryText(const GUID& guid)
{
    // 38 characters and the terminator: two braces, four dashes and 32 digits.
    char text[39];
    std::snprintf(text, sizeof text, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}",
                  static_cast<unsigned>(guid.Data1), static_cast<unsigned>(guid.Data2),
                  static_cast<unsigned>(guid.Data3), guid.Data4[0], guid.Data4[1], guid.Data4[2],
                  guid.Data4[3], guid.Data4[4], guid.Data4[5], guid.Data4[6], guid.Data4[7]);
    return text;
}

namespace {

int HexDigit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// Reads `digits` hex digits at text[pos]; false on anything else.
bool ReadHex(const char* text, size_t pos, int digits, uint32_t* value)
{
    uint32_t v = 0;
    for (int i = 0; i < digits; ++i) {
        const int d = HexDigit(text[pos + i]);
        if (d < 0)
            return false;
        // Each digit moves the earlier ones up four bits: "1F" gives 1, then 0x1F. Eight digits
        // fill the 32 bits exactly.
        v = (v << 4) | static_cast<uint32_t>(d);
    }
    *value = v;
    return true;
}

}  // namespace

bool GuidFromRegistryText(const char* text, GUID* guid)
{
    if (text == nullptr || guid == nullptr)
        return false;
    // {XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}: dashes at 9, 14, 19, 24, closing brace at 37.
    for (size_t i = 0; i < 38; ++i)
        if (text[i] == '\0')
            return false;
    // Reading text[38] stays within the string because the loop above found no terminator before
    // it.
    if (text[0] != '{' || text[9] != '-' || text[14] != '-' || text[19] != '-' || text[24] != '-' ||
        text[37] != '}' || text[38] != '\0')
        return false;
    uint32_t d1, d2, d3, b;
    if (!ReadHex(text, 1, 8, &d1) || !ReadHex(text, 10, 4, &d2) || !ReadHex(text, 15, 4, &d3))
        return false;
    // Filled locally so that *guid keeps its old value when a later digit is bad.
    GUID g{};
    g.Data1 = d1;
    g.Data2 = static_cast<uint16_t>(d2);
    g.Data3 = static_cast<uint16_t>(d3);
    // The step from 22 to 25 jumps the dash at 24.
    static const size_t bytePos[8] = {20, 22, 25, 27, 29, 31, 33, 35};
    for (int i = 0; i < 8; ++i) {
        if (!ReadHex(text, bytePos[i], 2, &b))
            return false;
        g.Data4[i] = static_cast<uint8_t>(b);
    }
    *guid = g;
    return true;
}

}  // namespace platform
