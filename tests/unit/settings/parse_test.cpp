// The settings document syntax: line ends, comments, continuations, headers, key names and values.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "settings/parse.h"

namespace {

// Expected content of one key: a number list, a string, or nothing stored.
struct Expect {
    // Tells Check which of the two members below to compare. Missing uses neither of them.
    enum Kind { List, Text, Missing } kind;
    std::vector<DWORD> values;
    std::string text;
};
// The elements are DWORD, so a negative number in a document is expected as its unsigned 32-bit
// pattern, such as 0xFFFFFFFB for -5.
Expect List(std::vector<DWORD> v) { return {Expect::List, std::move(v), {}}; }
Expect Text(std::string t) { return {Expect::Text, {}, std::move(t)}; }
Expect Missing() { return {Expect::Missing, {}, {}}; }

// The document is a std::string, so its size gives Load a length without the terminating NUL.
// Section and key go to FindKey exactly as written, blanks and case included.
struct Case {
    const char* what;
    std::string document;
    const char* section;
    const char* key;
    Expect expect;
};

// Returns void because the ASSERT macros leave a function with a plain return. A failed ASSERT
// here ends only this check, and the caller's loop goes on with the next case.
void Check(const CParse& parse, const Case& c)
{
    SCOPED_TRACE(c.what);
    const ParseKey* key = parse.FindKey(c.section, c.key);
    // A null result covers an absent section as well as an absent key, so the Missing rows do not
    // tell the two apart.
    if (c.expect.kind == Expect::Missing) {
        EXPECT_EQ(key, nullptr);
        return;
    }
    ASSERT_NE(key, nullptr);
    if (c.expect.kind == Expect::List) {
        ASSERT_TRUE(key->IsList());
        // For a list, dwCount is the number of values. Comparing whole vectors catches a missing
        // or surplus value as well as a wrong one.
        EXPECT_EQ(std::vector<DWORD>(key->pdwValues, key->pdwValues + key->dwCount), c.expect.values);
    } else {
        ASSERT_TRUE(key->IsString());
        EXPECT_EQ(std::string(key->pszText), c.expect.text);
        // For a string, dwCount is the length without the NUL: "motor.2" has 7.
        EXPECT_EQ(key->dwCount, c.expect.text.size());
    }
}

const std::vector<Case>& Cases()
{
    static const std::vector<Case> cases = {
        // Values and comments.
        {"comment after a value", "[Init]\nButtonCount=4;\n", "Init", "ButtonCount", List({4})},
        {"hex marker removed from the name", "[Init]\nSourcex=67\n", "Init", "Source", List({0x67})},
        {"hex list", "[L]\nFB_LampAx=a6,40,40\n", "L", "FB_LampA", List({0xa6, 0x40, 0x40})},
        {"lookup with the marker finds nothing", "[L]\nFB_LampAx=a6,40,40\n", "L", "FB_LampAx", Missing()},
        {"upper-case marker", "[I]\nRefPosX=0\n", "I", "RefPos", List({0})},
        {"blanks separate: only the first number", "[I]\nRefPosOffset_X_200=528 464 624\n", "I",
         "RefPosOffset_X_200", List({528})},
        {"junk up to the comma is skipped", "[I]\nK=1 2,3\n", "I", "K", List({1, 3})},
        {"empty item reads 0", "[I]\nK=1,,2\n", "I", "K", List({1, 0, 2})},
        {"trailing comma ends the list", "[I]\nK=1,2,\nL=5\n", "I", "L", List({5})},
        {"decimal with letter digits", "[I]\nK=12ab\n", "I", "K", List({1311})},
        {"minus alone", "[I]\nK=-\n", "I", "K", List({0})},
        {"negative number", "[I]\nK=-5,7\n", "I", "K", List({0xFFFFFFFBu, 7})},
        {"32-bit wrap", "[I]\nKx=1FFFFFFFF\n", "I", "K", List({0xFFFFFFFFu})},
        {"slash starts a comment", "[I]\nK=7/8\n", "I", "K", List({7})},
        {"string", "[I]\nMotor1=motor.2\n", "I", "Motor1", Text("motor.2")},
        {"string with &", "[I]\nHardwareID=Vid_0000&Pid_0000&Rev_0000\n", "I", "HardwareID",
         Text("Vid_0000&Pid_0000&Rev_0000")},
        {"include list is one string", "[M]\nInclude=Common,C4800_ICG\n", "M", "Include", Text("Common,C4800_ICG")},
        {"string trailing blanks removed", "[I]\nK=ab c  \t\n", "I", "K", Text("ab c")},
        {"string ends at a comment", "[I]\nK=abc ;x\n", "I", "K", Text("abc")},
        {"string ends at a slash", "[I]\nK=a/b\n", "I", "K", Text("a")},
        {"string joined at the backslash", "[I]\nK=ab \\ dropped\n  cd\n", "I", "K", Text("ab   cd")},
        {"string over three lines", "[I]\nK=a,\\\nb,\\\nc\nL=1\n", "I", "K", Text("a,b,c")},
        {"hex key value that looks like a string", "[I]\nKx=ff\n", "I", "K", List({0xff})},
        {"non-hex letters make a string", "[I]\nK=ff\n", "I", "K", Text("ff")},
        {"blanks after = skipped", "[I]\nK=   9\n", "I", "K", List({9})},
        // Continuation of lists.
        {"list continued", "[S]\nRegx=01,22,\\\n10,00\n", "S", "Reg", List({0x01, 0x22, 0x10, 0x00})},
        {"list continued across empty lines", "[S]\nRegx=01,\\\n\n\n10\n", "S", "Reg", List({0x01, 0x10})},
        {"last line with backslash swallows the next", "[S]\nRegx=01,22\\\nMotor1=motor.2\nB=1\n", "S", "Reg",
         List({0x01, 0x22})},
        {"swallowed key is lost", "[S]\nRegx=01,22\\\nMotor1=motor.2\nB=1\n", "S", "Motor1", Missing()},
        {"swallowed line read after its first comma", "[S]\nRegx=01\\\nM=1,2,3\n", "S", "Reg", List({1, 2, 3})},
        {"key after a swallowed line", "[S]\nRegx=01\\\nM=1\nB=2\n", "S", "B", List({2})},
        // Names.
        {"key name keeps its blanks", "[I]\nKey = 1\n", "I", "Key ", List({1})},
        {"key name without the blank is another key", "[I]\nKey = 1\n", "I", "Key", Missing()},
        {"leading blanks skipped", "[I]\n \t Key=1\n", "I", "Key", List({1})},
        {"name lookup ignores case", "[init]\nbuttoncount=3\n", "Init", "ButtonCount", List({3})},
        {"blanks inside the brackets belong to the name", "[ Init ]\nK=1\n", "Init", "K", Missing()},
        {"...and are found with them", "[ Init ]\nK=1\n", " Init ", "K", List({1})},
        {"header without ] is ignored", "[A]\nK=1\n[B\nL=2\n", "A", "L", List({2})},
        {"comment before ] voids the header", "[A]\n[B;]\nL=2\n", "A", "L", List({2})},
        {"text after ] is a new line", "[A] K=5\n", "A", "K", List({5})},
        {"key before the first section unreachable", "K=1\n[A]\n", "A", "K", Missing()},
        {"empty value not stored", "[A]\nK=\n", "A", "K", Missing()},
        {"empty value with blanks not stored", "[A]\nK=  \t\n", "A", "K", Missing()},
        {"key line without = ignored", "[A]\nK\nL=1\n", "A", "K", Missing()},
        {"first duplicate key wins", "[A]\nK=1\nK=2\n", "A", "K", List({1})},
        {"first duplicate section wins", "[A]\nK=1\n[A]\nK=2\nL=3\n", "A", "L", Missing()},
        // Line ends.
        {"CR line ends", "[A]\rK=1\rL=2\r", "A", "L", List({2})},
        {"CR LF line ends", "[A]\r\nK=1\r\nL=2,\\\r\n3\r\n", "A", "L", List({2, 3})},
        {"no final line end", "[A]\nK=abc", "A", "K", Text("abc")},
        {"comment-only and blank lines", "[A]\n; x=1\n   \n/ y=2\nK=3\n", "A", "K", List({3})},
    };
    return cases;
}

TEST(ParseSyntax, TableOfCases)
{
    for (const Case& c : Cases()) {
        // A new object for each row, so that no result can come from the document of the row
        // before.
        CParse parse;
        ASSERT_NE(parse.Load(c.document.data(), c.document.size()), 0);
        Check(parse, c);
    }
}

TEST(ParseSyntax, LengthBoundsTheTextAndANulEndsIt)
{
    const std::string text = "[A]\nK=12345\nL=1";
    CParse parse;
    // Nine characters are the 4 of "[A]" with its line feed and the 5 of "K=123". The digits 4 and
    // 5 follow directly in memory, so a number read past the length would show up as 12345 below.
    ASSERT_NE(parse.Load(text.data(), 9), 0);  // "[A]\nK=123"
    ASSERT_NE(parse.FindKey("A", "K"), nullptr);
    EXPECT_EQ(parse.FindKey("A", "K")->pdwValues[0], 123u);
    EXPECT_EQ(parse.FindKey("A", "L"), nullptr);

    // The array is needed because a std::string built from this literal would stop at the embedded
    // NUL. sizeof less 1 drops just the terminator the compiler adds, so the length passed still
    // covers section B and its absence is due to the NUL.
    const char withNul[] = "[A]\nK=1\n\0[B]\nL=2\n";
    ASSERT_NE(parse.Load(withNul, sizeof withNul - 1), 0);
    EXPECT_NE(parse.FindSection("A"), nullptr);
    EXPECT_EQ(parse.FindSection("B"), nullptr);
}

TEST(ParseSyntax, ReloadReplacesTheIndex)
{
    CParse parse;
    const std::string first = "[A]\nK=1\n";
    const std::string second = "[B]\nK=2\n";
    ASSERT_NE(parse.Load(first.data(), first.size()), 0);
    // Loaded over the first document without an Unload between them. A count of 1 afterwards shows
    // that sections are replaced and not appended.
    ASSERT_NE(parse.Load(second.data(), second.size()), 0);
    EXPECT_EQ(parse.FindSection("A"), nullptr);
    EXPECT_EQ(parse.GetSectionCount(), 1);
    parse.Unload();
    EXPECT_EQ(parse.FindSection("B"), nullptr);
}

TEST(ParseSyntax, SectionsHoldTheirKeysInOrder)
{
    // A header without "]" keeps its keys in the section before it.
    const std::string text = "[A]\nK=1\n[broken\nL=abc\n[B]\nM=2\n";
    CParse parse;
    ASSERT_NE(parse.Load(text.data(), text.size()), 0);
    // "[broken" opens no section, so only A and B count, and L=abc becomes the second key of A.
    ASSERT_EQ(parse.GetSectionCount(), 2);
    const ParseSection* a = parse.FindSection("A");
    ASSERT_NE(a, nullptr);
    ASSERT_EQ(a->dwKeyCount, 2u);
    // pKeys follows the order of the document, which the lookups by name cannot show.
    EXPECT_STREQ(a->pKeys[0].pszName, "K");
    EXPECT_STREQ(a->pKeys[1].pszName, "L");
    // This overload takes a section and searches only there: K exists in A, yet is not found
    // through B.
    EXPECT_EQ(parse.FindKey(parse.FindSection("B"), "K"), nullptr);
}

TEST(ParseSyntax, ValuesNeedMoreSlotsThanLineFeedsAndCommas)
{
    // A list on the first line, with no line feed before it, and one on a header line.
    const std::string text = "[A] K=1\n[B] L=2";
    // The text holds one line feed and no comma but two values. Room reckoned as line feeds plus
    // commas would be 1, too little for both, because a key may follow the "]" on the same line.
    CParse parse;
    ASSERT_NE(parse.Load(text.data(), text.size()), 0);
    ASSERT_NE(parse.FindKey("A", "K"), nullptr);
    ASSERT_NE(parse.FindKey("B", "L"), nullptr);
    EXPECT_EQ(parse.FindKey("A", "K")->pdwValues[0], 1u);
    EXPECT_EQ(parse.FindKey("B", "L")->pdwValues[0], 2u);
}

TEST(ParseSyntax, EmptyAndNullInput)
{
    CParse parse;
    // A null pointer with length 0 counts as a valid, empty document: Load succeeds and leaves no
    // sections.
    EXPECT_NE(parse.Load(nullptr, 0), 0);
    EXPECT_EQ(parse.GetSectionCount(), 0);
    EXPECT_EQ(parse.FindKey("A", "K"), nullptr);
    // The cast picks the overload taking a section name. A bare nullptr would fit the one taking a
    // section pointer equally well and not compile.
    EXPECT_EQ(parse.FindKey(static_cast<const char*>(nullptr), "K"), nullptr);
}

}  // namespace
