// GUID registry text and the UTF-16 <-> ANSI code-page conversion.
#include <gtest/gtest.h>

#include "platform/system.h"
#include "platform/types.h"

namespace {

using Wide = std::basic_string<WCHAR>;

Wide W(std::initializer_list<unsigned> units)
{
    Wide text;
    for (unsigned u : units)
        text += static_cast<WCHAR>(u);
    return text;
}

}  // namespace

TEST(GuidText, RoundTripsAndRefusesMalformedText)
{
    // CLSID_scanner.
    const GUID scanner = {0xE34B3A6A, 0xE8DE, 0x4B2E, {0x88, 0x5B, 0x18, 0x99, 0x9D, 0xA3, 0xA1, 0xAF}};
    EXPECT_EQ(platform::GuidToRegistryText(scanner), "{E34B3A6A-E8DE-4B2E-885B-18999DA3A1AF}");

    GUID parsed{};
    ASSERT_TRUE(platform::GuidFromRegistryText("{e34b3a6a-e8de-4b2e-885b-18999da3a1af}", &parsed));
    EXPECT_TRUE(IsEqualGUID(parsed, scanner));
    ASSERT_TRUE(platform::GuidFromRegistryText("{00000001-0000-0000-C000-000000000046}", &parsed));
    EXPECT_TRUE(IsEqualGUID(parsed, IID_IClassFactory));

    const char* const malformed[] = {
        "",
        "E34B3A6A-E8DE-4B2E-885B-18999DA3A1AF",      // no braces
        "{E34B3A6A-E8DE-4B2E-885B-18999DA3A1A}",     // one digit short
        "{E34B3A6A-E8DE-4B2E-885B-18999DA3A1AF}x",   // trailing text
        "{E34B3A6AE-8DE-4B2E-885B-18999DA3A1AF}",    // dash misplaced
        "{E34B3A6A-E8DE-4B2E-885B-18999DA3A1AG}",    // not hex
        "{E34B3A6A-E8DE-4B2E-885B+18999DA3A1AF}",
    };
    for (const char* text : malformed) {
        GUID untouched = scanner;
        EXPECT_FALSE(platform::GuidFromRegistryText(text, &untouched)) << text;
        EXPECT_TRUE(IsEqualGUID(untouched, scanner)) << text;
    }
    EXPECT_FALSE(platform::GuidFromRegistryText(nullptr, &parsed));
}

TEST(CodePage, NonAsciiTextSurvivesTheRoundTrip)
{
    // "Grüße é": every character is in the common ANSI code pages and in UTF-8.
    const Wide text = W({'G', 'r', 0xFC, 0xDF, 'e', ' ', 0xE9});
    const std::string ansi = platform::WideToAnsi(text.c_str());
    switch (platform::AnsiCodePage()) {
    case 65001: EXPECT_EQ(ansi, "Gr\xC3\xBC\xC3\x9F" "e \xC3\xA9"); break;
    case 1252:
    case 28591: EXPECT_EQ(ansi, "Gr\xFC\xDF" "e \xE9"); break;
    default: break;  // another code page: only the round trip below is known
    }
    EXPECT_EQ(platform::AnsiToWide(ansi.c_str()), text);
    EXPECT_EQ(platform::WideLength(text.c_str()), 7u);

    EXPECT_EQ(platform::WideToAnsi(nullptr), "");
    EXPECT_EQ(platform::AnsiToWide(nullptr), Wide());
    EXPECT_EQ(platform::WideLength(nullptr), 0u);
}

#ifndef _WIN32

TEST(CodePage, Utf8ConversionHandlesSurrogatesAndBrokenInput)
{
    struct ToAnsi {
        Wide wide;
        std::string utf8;
    };
    const ToAnsi toAnsi[] = {
        {W({0xD83D, 0xDE00}), "\xF0\x9F\x98\x80"},           // U+1F600 as a surrogate pair
        {W({'a', 0x20AC, 'b'}), "a\xE2\x82\xAC" "b"},        // three-byte form
        {W({0x7FF, 0x800}), "\xDF\xBF\xE0\xA0\x80"},         // the two- and three-byte edges
        {W({0xDBFF, 0xDFFF}), "\xF4\x8F\xBF\xBF"},           // U+10FFFF
        {W({0xD800, 'x'}), "\xEF\xBF\xBD" "x"},              // lone high surrogate
        {W({0xDC00}), "\xEF\xBF\xBD"},                       // lone low surrogate
    };
    for (const ToAnsi& c : toAnsi)
        EXPECT_EQ(platform::WideToAnsi(c.wide.c_str()), c.utf8) << c.utf8;

    struct ToWide {
        std::string utf8;
        Wide wide;
    };
    const ToWide toWide[] = {
        {"\xF0\x9F\x98\x80", W({0xD83D, 0xDE00})},
        {"\xC3", W({0xFFFD})},                     // truncated at the end
        {"\xC3(", W({0xFFFD, '('})},               // truncated before ASCII, which is kept
        {"\xC0\xAF", W({0xFFFD, 0xFFFD})},         // overlong '/'
        {"\xED\xA0\x80", W({0xFFFD})},             // an encoded surrogate
        {"\xF4\x90\x80\x80", W({0xFFFD})},         // beyond U+10FFFF
        {"\xFF" "a", W({0xFFFD, 'a'})},
    };
    for (const ToWide& c : toWide)
        EXPECT_EQ(platform::AnsiToWide(c.utf8.c_str()), c.wide) << c.utf8;
}

#endif  // !_WIN32
