// The settings model: key groups, include chains, mode names and register lists.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "settings/embedded.h"
#include "settings/setting.h"

namespace {

// Each test starts from a fresh model holding the embedded text with its init keys already read.
// The helpers turn the model's counted arrays into vectors, so a test can compare a whole list,
// order included, with the keys it expects from named sections.
class EmbeddedModel : public ::testing::Test {
protected:
    void SetUp() override
    {
        const EmbeddedText& text = EmbeddedSettings();
        // Load must succeed before LoadInit can find its section. A fatal assertion in SetUp also
        // keeps the test body from running on an empty model.
        ASSERT_NE(model.Load(text.pText, text.cbSize), 0);
        ASSERT_TRUE(model.LoadInit());
    }
    SettingRef Key(const char* section, const char* key) const { return model.FindKey(section, key); }
    // The braces hold two pointers into the array, so this picks the iterator-range constructor
    // and copies only the first m_dwRegCount entries; slots past the count are never looked at.
    std::vector<SettingRef> Regs() const { return {model.m_Reg, model.m_Reg + model.m_dwRegCount}; }
    std::vector<SettingRef> Masks() const { return {model.m_RegMask, model.m_RegMask + model.m_dwRegMaskCount}; }
    std::vector<SettingRef> Afes() const { return {model.m_Afe, model.m_Afe + model.m_dwAfeCount}; }
    CSetting model;
};

TEST_F(EmbeddedModel, ColourFlatbed600CollectsCommonTimingAndLamp)
{
    // The arguments are source code, bits per pixel, requested resolution and flags. With flags 0
    // the lamp part of the section name is "AB", which is how F_C_600_AB is reached.
    EXPECT_EQ(model.LoadMode(0x1, 24, 600, 0), 1);
    EXPECT_EQ(model.m_dwModeResolution, 600u);
    EXPECT_EQ(Regs(), (std::vector<SettingRef>{Key("Common", "Reg"), Key("C600_trad", "Reg"), Key("F_C_600_AB", "Reg")}));
    // Masks run parallel to the register lists: C600_trad has a Reg but no RegMask, so its slot
    // holds null and index 2 still belongs to F_C_600_AB in both arrays. Code that walks the masks
    // must expect null.
    EXPECT_EQ(Masks(), (std::vector<SettingRef>{Key("Common", "RegMask"), nullptr, Key("F_C_600_AB", "RegMask")}));
    // Afe lists are not padded like the masks. F_C_600_AB adds none, so there are two entries
    // beside three register lists and the indexes do not correspond.
    EXPECT_EQ(Afes(), (std::vector<SettingRef>{Key("Common", "Afe"), Key("C600_trad", "Afe")}));
    // The timing section overrides what Common set before it.
    EXPECT_EQ(model.m_SensorDpi, Key("C600_trad", "SensorDpi"));
    EXPECT_STREQ(model.m_Motor1->pszText, "motor600.2");
    EXPECT_EQ(model.m_Window, Key("Flatbed", "Window"));
    EXPECT_EQ(model.m_RefMarkFlag, Key("Flatbed", "RefMarkFlag"));
}

TEST_F(EmbeddedModel, ResolutionChoice)
{
    // The choice is the lowest listed resolution that is not below the request, and the highest
    // one when the request exceeds them all: 201 gives 300, 400 gives 600, 9600 falls back to
    // 4800, and 0 gives 200.
    const struct {
        DWORD requested, chosen;
    } cases[] = {{400, 600}, {50, 200}, {9600, 4800}, {600, 600}, {4800, 4800}, {201, 300}, {0, 200}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.requested);
        EXPECT_EQ(model.LoadMode(0x1, 24, c.requested, 0), 1);
        EXPECT_EQ(model.m_dwModeResolution, c.chosen);
        // Sets the list counts back to zero so that every case starts with empty lists.
        model.ResetLists();
    }
}

TEST_F(EmbeddedModel, GreyVariantTAndItsFallback)
{
    EXPECT_EQ(model.LoadMode(0x1, 8, 300, 0x80000), 1);
    // F_G_300T includes Common and G300; its lamp section "F_G_300T_" does not exist.
    EXPECT_EQ(Regs(), (std::vector<SettingRef>{Key("Common", "Reg"), Key("G300", "Reg")}));
    EXPECT_STREQ(model.m_Motor1->pszText, "motor300.2");
    model.ResetLists();

    // No "T" section at 1200: the plain grey chain, with its own green filter mask.
    EXPECT_EQ(model.LoadMode(0x1, 16, 1200, 0x81000), 1);
    // The null is F_G_1200, which has a RegMask but no Reg. Either key alone claims a slot in both
    // arrays, which keeps them aligned; the next check finds that mask at the same index 2.
    EXPECT_EQ(Regs(), (std::vector<SettingRef>{Key("Common", "Reg"), Key("C1200_shift_ICG", "Reg"), nullptr,
                                               Key("F_G_1200_A", "Reg")}));
    EXPECT_EQ(Masks()[2], Key("F_G_1200", "RegMask"));
    model.ResetLists();

    // Colour never takes the "T" variant.
    EXPECT_EQ(model.LoadMode(0x1, 24, 300, 0x80000), 1);
    EXPECT_EQ(Regs()[1], Key("C300_trad", "Reg"));
}

TEST_F(EmbeddedModel, PositiveInfraredAt4800)
{
    // Flag 0x4000 adds "IR" to the section name. No lamp letters come with it here, so the name
    // ends in _IR, not _ABIR.
    EXPECT_EQ(model.LoadMode(0x2, 48, 4800, 0x4000), 1);
    EXPECT_EQ(Regs(), (std::vector<SettingRef>{Key("Common", "Reg"), Key("C4800_ICG", "Reg"), Key("P_C_4800_IR", "Reg")}));
    EXPECT_EQ(model.m_RefMarkFlag, Key("Positive", "RefMarkFlag"));
    EXPECT_EQ(model.m_Staggered->dwCount, 12u);
}

TEST_F(EmbeddedModel, SmallAdapterModesSetTheirOwnLists)
{
    EXPECT_EQ(model.LoadMode(0x40, 24, 300, 0x3000), 1);
    // The last list comes from the mode section N2_C_300 itself, after those of the sections it
    // includes, and that order is also why its motor key wins below.
    EXPECT_EQ(Regs(), (std::vector<SettingRef>{Key("Common", "Reg"), Key("C300_trad", "Reg"), Key("N2_C_300", "Reg")}));
    EXPECT_EQ(Afes().back(), Key("N2_C_300", "Afe"));
    EXPECT_STREQ(model.m_Motor1->pszText, "motor.2");  // overrides C300_trad's motor300.2
    EXPECT_STREQ(model.m_MotorB1->pszText, "motorB300.2");
}

TEST_F(EmbeddedModel, SourcesWithoutModesAndUnknownSources)
{
    // Having nothing to load counts as success and returns 1, while an unsupported bit depth
    // returns 0. Neither adds a register list, so a caller that needs lists has to look at the
    // count as well.
    EXPECT_EQ(model.LoadMode(0x6, 24, 600, 0), 1);  // no [TMA] section: nothing to load
    EXPECT_EQ(model.LoadMode(0x3, 24, 600, 0), 1);  // not a source code
    EXPECT_EQ(model.LoadMode(0x8, 24, 600, 0), 1);  // [ADF] is not described
    EXPECT_EQ(model.m_dwRegCount, 0u);
    EXPECT_EQ(model.LoadMode(0x1, 4, 600, 0), 0);   // unsupported bit depth
    EXPECT_EQ(model.LoadMode(0x1, 0, 600, 0), 0);
    EXPECT_EQ(model.m_dwRegCount, 0u);
}

TEST_F(EmbeddedModel, InitKeysAndLookups)
{
    EXPECT_STREQ(model.m_HardwareID->pszText, "Vid_0000&Pid_0000&Rev_0000");
    EXPECT_EQ(model.m_Source->Value(0), 0x67u);
    EXPECT_EQ(model.m_UnitDpi->Value(0), 4800u);
    EXPECT_EQ(model.m_ButtonCount->Value(0), 4u);
    EXPECT_STREQ(model.m_Motor5->pszText, "motor10000.2");
    // The second argument selects another set of motor keys: number 5 is motor10000.2 in m_Motor5
    // but motor8.2 here. A number without a key gives null, as 6 does below.
    EXPECT_STREQ(model.GetMotorKey(5, true)->pszText, "motor8.2");
    EXPECT_EQ(model.GetMotorKey(6, false), nullptr);
    EXPECT_EQ(model.m_Window, nullptr);  // source keys come from source sections only

    // The fallback of 1600 differs from the stored 960, so this result can only come from the
    // document.
    EXPECT_EQ(model.GetInt("Init", "RefPosOffset_Y_600", 1600), 960u);
    EXPECT_EQ(model.GetInt("RAW", "IsRawFlag", 0), 0u);
    EXPECT_EQ(model.GetInt("Negative", "S3lMultiple", 0), 200u);
    EXPECT_EQ(model.GetInt("Init", "HardwareID", 7), 7u);  // a string has no first number
    SettingRef key = nullptr;
    EXPECT_TRUE(model.GetKey("LampControl", "LampOff", &key));
    ASSERT_NE(key, nullptr);
    EXPECT_EQ(key->dwCount, 9u);
    // A failed lookup returns false and also writes null to the output, so the LampOff key found
    // just before does not linger in it.
    EXPECT_FALSE(model.GetKey(model.FindSection("LampControl"), "LampOffx", &key));
    EXPECT_EQ(key, nullptr);
}

TEST_F(EmbeddedModel, LoadsOverwriteButNeverClear)
{
    ASSERT_EQ(model.LoadMode(0x4, 48, 4800, 0), 1);
    SettingRef staggered = model.m_Staggered;
    SettingRef multiExposure = model.m_MultiExposure;
    ASSERT_NE(multiExposure, nullptr);
    model.ResetLists();
    ASSERT_EQ(model.LoadMode(0x1, 24, 600, 0), 1);
    // Flatbed colour at 600 supplies its own Staggered key, so this field is replaced. ResetLists
    // and a new mode load leave a field alone when no section read sets it, as the next check
    // shows.
    EXPECT_NE(model.m_Staggered, staggered);
    EXPECT_EQ(model.m_MultiExposure, multiExposure);  // [Flatbed] has none: kept from before
}

// Small documents for the naming rules and the guards against hostile documents.
class SmallModel : public ::testing::Test {
protected:
    void Load(const std::string& text)
    {
        // The text is kept in a member declared before the model, so the buffer handed to Load is
        // destroyed after the model. The size passed does not count the terminating zero.
        document = text;
        ASSERT_NE(model.Load(document.data(), document.size()), 0);
        // The log callback requires every message to be at error level and stores it, so tests can
        // check both that something was reported and that nothing was.
        model.SetSettingLog([this](DWORD level, const char* line) {
            EXPECT_EQ(level, CSetting::kLogLevelError);
            log.push_back(line);
        });
    }
    // Names of the sections whose Reg lists were collected, in order.
    std::vector<std::string> Collected() const
    {
        // Each small document gives its sections distinct Reg numbers, so the first value of a
        // list tells which section it came from. A slot without a Reg shows as "-".
        std::vector<std::string> names;
        for (DWORD i = 0; i < model.m_dwRegCount; ++i)
            names.push_back(model.m_Reg[i] ? std::to_string(model.m_Reg[i]->pdwValues[0]) : "-");
        return names;
    }
    std::string document;
    CSetting model;
    std::vector<std::string> log;
};

TEST_F(SmallModel, SectionNamesOfAModeLoad)
{
    // The name grows from the base section to the "T" variant, the lamp letters and the bit depth,
    // and every form that exists is loaded in that order. For 8 bits with 0x81000 that is
    // F_G_300T, F_G_300T-8, F_G_300T_A and F_G_300T_A-8. A missing step does not stop the rest:
    // F_C_600_AB is absent, yet F_C_600_AB-24 is still read.
    Load("[Flatbed]\nGray=600,300\nColor=600\n"
         "[F_G_300]\nReg=1\n[F_G_300T]\nReg=2\n[F_G_300T-8]\nReg=3\n[F_G_300T_A]\nReg=4\n[F_G_300T_A-8]\nReg=5\n"
         "[F_G_300T_]\nReg=6\n[F_G_300-1]\nReg=7\n[F_G_300_AB]\nReg=8\n[F_G_300_AB-1]\nReg=9\n"
         "[F_G_300_AIR]\nReg=10\n[F_C_600_AB-24]\nReg=11\n[F_C_600]\nReg=12\n");
    const struct {
        DWORD bits, flags;
        std::vector<std::string> sections;
    } cases[] = {
        {8, 0x81000, {"2", "3", "4", "5"}},
        {8, 0x80000, {"2", "3", "6"}},
        {1, 0x80000, {"2", "6"}},       // black and white: no bit-depth sections
        {1, 0, {"1", "8"}},
        {16, 0x5000, {"1", "10"}},      // lamp letters then "IR"
        {24, 0x80000, {"12"}},          // colour: no "T"; F_C_600_ and F_C_600_-24 missing
        {24, 0, {"12", "11"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.bits << " bits, flags " << std::hex << c.flags);
        EXPECT_EQ(model.LoadMode(0x1, c.bits, 300, c.flags), 1);
        EXPECT_EQ(Collected(), c.sections);
        model.ResetLists();
    }
}

TEST_F(SmallModel, SourceTmaHasNoModes)
{
    Load("[TMA]\nColor=600\n");
    // The mode load fails although Color lists 600, but the keys of [TMA] have been read by then,
    // so m_Color is set despite the 0. Code 0x600 leads to the same result.
    EXPECT_EQ(model.LoadMode(0x6, 24, 600, 0), 0);
    EXPECT_EQ(model.LoadMode(0x600, 24, 600, 0), 0);
    EXPECT_EQ(model.m_Color, model.FindKey("TMA", "Color"));
}

TEST_F(SmallModel, MissingButtonCountAndInit)
{
    Load("[Init]\nUnitDpi=4800\n");
    EXPECT_TRUE(model.LoadInit());
    // A missing key leaves its field null while LoadInit still succeeds, so m_ButtonCount needs a
    // null check. GetInt with a default covers the same case.
    EXPECT_EQ(model.m_ButtonCount, nullptr);
    EXPECT_EQ(model.GetInt("Init", "ButtonCount", 4), 4u);
    Load("[Other]\nK=1\n");
    EXPECT_FALSE(model.LoadInit());
}

TEST_F(SmallModel, IncludesReadDepthFirstBeforeTheSection)
{
    // Names in an Include are trimmed and blank entries skipped, so " A ,\t,B" means A and B. M
    // first loads A, which first loads C, giving 0, 1, 2, 3. SensorDpi is written as 1, then 2,
    // then 3, and the last write stays.
    Load("[M]\nInclude= A ,\t,B\nReg=3\nSensorDpi=3\n[A]\nInclude=C\nReg=1\nSensorDpi=1\n[B]\nReg=2\nSensorDpi=2\n"
         "[C]\nReg=0\nAfe=9\n");
    EXPECT_TRUE(model.LoadSection("M"));
    EXPECT_EQ(Collected(), (std::vector<std::string>{"0", "1", "2", "3"}));
    EXPECT_EQ(model.m_dwAfeCount, 1u);
    EXPECT_EQ(model.m_SensorDpi->Value(0), 3u);  // the section's own key wins
    EXPECT_FALSE(model.LoadSection("Nowhere"));
    EXPECT_TRUE(log.empty());
}

TEST_F(SmallModel, IncludeCycleStopsWithALogLine)
{
    // B names "a" in lower case and still closes the cycle, so section names match without regard
    // to case. The repeated include is dropped with one log line, and both sections are still
    // collected once.
    Load("[A]\nInclude=B\nReg=1\n[B]\nInclude=a\nReg=2\n[Self]\nInclude=Self\nReg=3\n");
    EXPECT_TRUE(model.LoadSection("A"));
    EXPECT_EQ(Collected(), (std::vector<std::string>{"2", "1"}));
    ASSERT_EQ(log.size(), 1u);
    EXPECT_NE(log[0].find("cycle"), std::string::npos);
    model.ResetLists();
    EXPECT_TRUE(model.LoadSection("Self"));
    EXPECT_EQ(Collected(), (std::vector<std::string>{"3"}));
}

TEST_F(SmallModel, DeepAndWideIncludesAreBounded)
{
    // A chain of 20 sections: only the first levels are followed.
    std::string chain;
    for (int i = 0; i < 20; ++i)
        chain += "[S" + std::to_string(i) + "]\nInclude=S" + std::to_string(i + 1) + "\n";
    // Ten levels that include the next one ten times: 10^10 loads without a budget.
    std::string wide;
    for (int i = 0; i < 10; ++i) {
        wide += "[W" + std::to_string(i) + "]\nInclude=";
        for (int j = 0; j < 10; ++j)
            wide += (j ? ",W" : "W") + std::to_string(i + 1);
        wide += "\n";
    }
    Load(chain + wide);
    // Reaching a limit does not fail the load: it returns true and only the log tells that
    // includes were cut off.
    EXPECT_TRUE(model.LoadSection("S0"));
    ASSERT_EQ(log.size(), 1u);
    EXPECT_NE(log[0].find("deep"), std::string::npos);
    // Cleared so that the check after W0 sees only messages from the wide document.
    log.clear();
    EXPECT_TRUE(model.LoadSection("W0"));
    EXPECT_FALSE(log.empty());
}

TEST_F(SmallModel, MoreThanSixteenListsAreRefused)
{
    std::string text = "[M]\nInclude=";
    for (int i = 0; i < 20; ++i)
        text += (i ? ",L" : "L") + std::to_string(i);
    text += "\n";
    for (int i = 0; i < 20; ++i)
        text += "[L" + std::to_string(i) + "]\nRegx=" + std::to_string(i) + "\nAfex=1\n";
    Load(text);
    EXPECT_TRUE(model.LoadSection("M"));
    EXPECT_EQ(model.m_dwRegCount, CSetting::kMaxListEntries);
    // No section here has a RegMask, yet the mask count equals the register count because every
    // Reg claims a null mask slot.
    EXPECT_EQ(model.m_dwRegMaskCount, CSetting::kMaxListEntries);
    EXPECT_EQ(model.m_dwAfeCount, CSetting::kMaxListEntries);
    // The first sixteen lists are kept and later ones refused, so slot 15 holds L15. Its line is
    // "Regx=15": the trailing x is not part of the key name and makes the value hexadecimal, 0x15
    // or 21.
    EXPECT_EQ(model.m_Reg[15]->pdwValues[0], 0x15u);
    EXPECT_FALSE(log.empty());
    model.ResetLists();
    EXPECT_EQ(model.m_dwRegCount + model.m_dwRegMaskCount + model.m_dwAfeCount, 0u);
}

TEST_F(SmallModel, LongIncludeNamesAndStringLists)
{
    // A 300-character section name must survive both the include list and the section lookup
    // without being cut.
    const std::string name(300, 'n');
    Load("[M]\nInclude=" + name + "\n[" + name + "]\nReg=5\n[S]\nReg=text\nRegMask=more\nAfe=x\n");
    EXPECT_TRUE(model.LoadSection("M"));
    EXPECT_EQ(Collected(), (std::vector<std::string>{"5"}));
    model.ResetLists();
    // Strings under the list names are not register lists.
    EXPECT_TRUE(model.LoadSection("S"));
    EXPECT_EQ(model.m_dwRegCount + model.m_dwAfeCount, 0u);
}

TEST(ExposureOverrides, RefuseZeroesAndClearKeepsValues)
{
    CSetting model;
    EXPECT_EQ(model.OverrideExposureFactor(0), 0);
    EXPECT_FALSE(model.m_bExposureFactorSet);
    EXPECT_EQ(model.OverrideExposureFactor(1500), 1);
    EXPECT_TRUE(model.m_bExposureFactorSet);
    EXPECT_EQ(model.m_dwExposureFactor, 1500u);

    // One zero among the three ratios refuses the whole set, and the flag stays false.
    EXPECT_EQ(model.OverrideExposureRatios(100, 0, 100), 0);
    EXPECT_FALSE(model.m_bExposureRatiosSet);
    EXPECT_EQ(model.OverrideExposureRatios(100, 155, 260), 1);
    EXPECT_TRUE(model.m_bExposureRatiosSet);
    EXPECT_EQ(model.m_dwExposureRatio[2], 260u);

    // Clearing resets only the two flags and leaves the old numbers in place, so code must test
    // the flag before it uses a factor or ratio.
    EXPECT_EQ(model.ClearExposureOverrides(), 1);
    EXPECT_FALSE(model.m_bExposureFactorSet);
    EXPECT_FALSE(model.m_bExposureRatiosSet);
    EXPECT_EQ(model.m_dwExposureFactor, 1500u);
    EXPECT_EQ(model.m_dwExposureRatio[1], 155u);
}

}  // namespace
