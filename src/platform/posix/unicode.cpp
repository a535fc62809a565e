// UTF-16 <-> UTF-8, the "ANSI" code page on POSIX. Broken input becomes U+FFFD, as on Windows.
#include "platform/system.h"

namespace platform {

namespace {

// Converts null-terminated text between UTF-16 and UTF-8 by way of single code points. Each
// direction decodes one character, puts the replacement character in place of malformed input, and
// hands the code point to the appender for the other encoding. A null pointer gives an empty
// string.
constexpr char32_t kReplacement = 0xFFFD;

// Picks one to four bytes by the size of the code point, six payload bits per trailing byte:
// U+20AC becomes E2 82 AC. Callers pass no surrogates.
void AppendUtf8(std::string* out, char32_t c)
{
    if (c < 0x80) {
        *out += static_cast<char>(c);
    } else if (c < 0x800) {
        *out += static_cast<char>(0xC0 | (c >> 6));
        *out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        *out += static_cast<char>(0xE0 | (c >> 12));
        *out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        *out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        *out += static_cast<char>(0xF0 | (c >> 18));
        *out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        *out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        *out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

void AppendUtf16(std::basic_string<WCHAR>* out, char32_t c)
{
    if (c < 0x10000) {
        *out += static_cast<WCHAR>(c);
    } else {
        // The remaining 20 bits are split in two halves: U+1F600 leaves 0xF600, giving D83D and
        // DE00.
        c -= 0x10000;
        *out += static_cast<WCHAR>(0xD800 | (c >> 10));
        *out += static_cast<WCHAR>(0xDC00 | (c & 0x3FF));
    }
}

}  // namespace

std::string WideToAnsi(const WCHAR* text)
{
    std::string out;
    if (text == nullptr)
        return out;
    for (size_t i = 0; text[i] != 0; ++i) {
        const char32_t unit = text[i];
        // Looking one unit ahead reads the terminator at most, since the current unit is not zero.
        // D83D DE00 gives 0x10000 + 0xF400 + 0x200 = U+1F600.
        if (unit >= 0xD800 && unit <= 0xDBFF && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
            AppendUtf8(&out, 0x10000 + ((unit - 0xD800) << 10) + (static_cast<char32_t>(text[i + 1]) - 0xDC00));
            ++i;
        } else if (unit >= 0xD800 && unit <= 0xDFFF) {
            AppendUtf8(&out, kReplacement);  // a lone surrogate
        } else {
            AppendUtf8(&out, unit);
        }
    }
    return out;
}

std::basic_string<WCHAR> AnsiToWide(const char* text)
{
    std::basic_string<WCHAR> out;
    if (text == nullptr)
        return out;
    const auto* s = reinterpret_cast<const unsigned char*>(text);
    size_t i = 0;
    while (s[i] != 0) {
        const unsigned char lead = s[i];
        if (lead < 0x80) {
            AppendUtf16(&out, lead);
            ++i;
            continue;
        }
        // Sequence length, payload bits of the lead byte and the smallest code point it may carry.
        int length = 0;
        char32_t c = 0;
        char32_t minimum = 0;
        // C0 and C1 could only start overlong forms, and leads above F4 only values beyond
        // U+10FFFF. They fall to the last branch with stray continuation bytes, one replacement
        // per byte.
        if (lead >= 0xC2 && lead <= 0xDF) {
            length = 2;
            c = lead & 0x1F;
            minimum = 0x80;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            length = 3;
            c = lead & 0x0F;
            minimum = 0x800;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            length = 4;
            c = lead & 0x07;
            minimum = 0x10000;
        } else {
            AppendUtf16(&out, kReplacement);
            ++i;
            continue;
        }
        int taken = 1;
        // The terminator is no continuation byte, so a cut-off sequence stops the loop before the
        // end of the text is passed.
        while (taken < length && (s[i + taken] & 0xC0) == 0x80) {
            c = (c << 6) | (s[i + taken] & 0x3F);
            ++taken;
        }
        // Truncated, overlong, a surrogate or beyond U+10FFFF: one replacement for what was read.
        if (taken < length || c < minimum || (c >= 0xD800 && c <= 0xDFFF) || c > 0x10FFFF)
            c = kReplacement;
        AppendUtf16(&out, c);
        // Only the bytes consumed are skipped, so the byte that broke a sequence is decoded
        // afresh: E2 82 41 gives U+FFFD and then "A".
        i += static_cast<size_t>(taken);
    }
    return out;
}

}  // namespace platform
