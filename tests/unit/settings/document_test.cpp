// The compiled-in model.ini and motor tables: organisation, include rule, fixed sections, table shapes.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "settings/embedded.h"
#include "settings/setting.h"

namespace {

// cbSize includes the terminating NUL, hence the - 1. Building from pointer and length keeps a NUL
// inside the text, so TextForm can look for one.
std::string Document() { return std::string(EmbeddedSettings().pText, EmbeddedSettings().cbSize - 1); }

// Section name -> its lines (without the header and the blank lines).
std::map<std::string, std::vector<std::string>> SectionLines()
{
    // The map sorts sections by name, so document order is lost here, but the lines of one section
    // keep their order. A section with a header and no lines gets no entry.
    std::map<std::string, std::vector<std::string>> sections;
    std::istringstream in(Document());
    std::string line, current;
    while (std::getline(in, line)) {
        // For "[Init]" the bracket is found at 5, so substr takes 4 characters from index 1. Only
        // the current name changes; the lines that follow are filed under it.
        if (!line.empty() && line[0] == '[')
            current = line.substr(1, line.find(']') - 1);
        else if (!line.empty())
            sections[current].push_back(line);
    }
    return sections;
}

// Loads the compiled-in document into a fresh model for each test and collects the section names
// in document order. The tests compare this parsed view with the raw text from Document() and
// SectionLines().
class Document_ : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The size passed includes the terminating NUL. A fatal failure here makes the framework
        // skip the test body, so no test runs on an empty model.
        ASSERT_NE(model.Load(EmbeddedSettings().pText, EmbeddedSettings().cbSize), 0);
        for (int i = 0; i < model.GetSectionCount(); ++i)
            names.push_back(model.GetSection(i)->pszName);
    }
    // Gives "" for a missing key as well as for one that is not a string, so callers can compare
    // or search the result without a null check.
    std::string IncludeOf(const std::string& section) const
    {
        SettingRef key = model.FindKey(section.c_str(), "Include");
        return key && key->IsString() ? key->pszText : "";
    }
    CSetting model;
    std::vector<std::string> names;
};

TEST_F(Document_, TextForm)
{
    const std::string text = Document();
    // The last counted byte is the terminator that Document() cuts off; with no other NUL in the
    // text, a reader that stops at the first one still sees it all.
    EXPECT_EQ(EmbeddedSettings().pText[EmbeddedSettings().cbSize - 1], '\0');
    EXPECT_EQ(text.find('\r'), std::string::npos);
    EXPECT_EQ(text.find('\0'), std::string::npos);
    EXPECT_EQ(text.find('/'), std::string::npos);  // no comments ...
    // The two are the ends of "ButtonCount=4;" and "SaveCaliImage=1;", where the semicolon is part
    // of the line. FixedSectionsAsWritten expects them there.
    EXPECT_EQ(std::count(text.begin(), text.end(), ';'), 2);  // ... beyond the two in [Init]
    EXPECT_EQ(text.back(), '\n');
}

TEST_F(Document_, OrganisationAndUniqueNames)
{
    // 236 is the 110 ordered sections plus the 126 lamp sections. It has to be an ASSERT, because
    // the iterators built from begin() + 110 further down need that many names.
    ASSERT_EQ(names.size(), 236u);
    // A set drops duplicates, so equal sizes mean that no name occurs twice.
    EXPECT_EQ(std::set<std::string>(names.begin(), names.end()).size(), names.size());

    // The list is built in the order the document must have: 8 general sections, 7 colour and 10
    // grey flatbed modes, 4 film sources with 1 + 6 + 9 sections each, then 21 more. That makes 8
    // + 17 + 64 + 21 = 110.
    std::vector<std::string> expected = {"Init", "PowerOn", "CCDAlign", "LampControl", "CCDControl", "MotorControl",
                                         "TmaControl", "Flatbed"};
    for (const char* r : {"4800", "2400", "1200", "600", "300", "200", "100"})
        expected.push_back(std::string("F_C_") + r);
    for (const char* r : {"4800", "2400", "1200", "600", "600T", "300", "300T", "200", "200T", "100"})
        expected.push_back(std::string("F_G_") + r);
    const std::pair<const char*, const char*> film[] = {
        {"Positive", "P_"}, {"Negative", "N_"}, {"Positive2", "P2_"}, {"Negative2", "N2_"}};
    // Each film source's own section stands directly before its modes. Unlike the flatbed, film
    // has no 100 dpi modes.
    for (const auto& [source, prefix] : film) {
        expected.push_back(source);
        for (const char* r : {"4800", "2400", "1200", "600", "300", "200"})
            expected.push_back(std::string(prefix) + "C_" + r);
        for (const char* r : {"4800", "2400", "1200", "600", "600T", "300", "300T", "200", "200T"})
            expected.push_back(std::string(prefix) + "G_" + r);
    }
    for (const char* t : {"Common", "C4800_ICG", "C4800_trad", "C4800_MultiTG_ICG", "C2400_ICG", "C2400_MultiTG_ICG",
                          "C1200_shift_ICG", "C1200_MultiTG_ICG", "C600_trad", "C600_MultiTG_ICG", "G600_trad_12P",
                          "G600_trad", "G600", "G300", "G200", "G200_back", "C300_trad", "C200_trad",
                          "C200_trad_back", "RAW", "Dual"})
        expected.push_back(t);
    ASSERT_EQ(expected.size(), 110u);
    EXPECT_EQ(std::vector<std::string>(names.begin(), names.begin() + 110), expected);

    // The 126 lamp sections, in any order.
    std::set<std::string> lamps;
    // Three prefixes, two colours and six resolutions with three suffixes give 108 names; the
    // infrared ones below add 18, which makes 126.
    for (const char* prefix : {"F_", "P_", "N_"})
        for (const char* colour : {"C_", "G_"})
            for (const char* r : {"200", "300", "600", "1200", "2400", "4800"}) {
                std::vector<const char*> suffixes = {"_A", "_B", "_AB"};
                // Infrared lamp sections exist for P_C, P_G and N_G, but not for the flatbed and
                // not for N_C: three groups of six resolutions.
                if (std::string(prefix) != "F_" && !(std::string(prefix) == "N_" && std::string(colour) == "C_"))
                    suffixes.push_back("_IR");
                for (const char* s : suffixes)
                    lamps.insert(std::string(prefix) + colour + r + s);
            }
    ASSERT_EQ(lamps.size(), 126u);
    // Comparing sets ignores the order. Duplicates cannot hide behind that, because uniqueness was
    // checked above.
    EXPECT_EQ(std::set<std::string>(names.begin() + 110, names.end()), lamps);
    for (const std::string& lamp : lamps) {
        SCOPED_TRACE(lamp);
        // The document writes such a key with a trailing x, as in "Regx=38,53,...", and the model
        // finds it without the x.
        EXPECT_NE(model.FindKey(lamp.c_str(), "Reg"), nullptr);
        EXPECT_NE(model.FindKey(lamp.c_str(), "RegMask"), nullptr);
    }
}

TEST_F(Document_, IncludeRule)
{
    // Colour timing by resolution. 100 has no entry, and at() would throw for it; the check below
    // handles "100" before it gets that far.
    const std::map<std::string, std::string> timing = {
        {"4800", "C4800_ICG"}, {"2400", "C2400_ICG"}, {"1200", "C1200_shift_ICG"},
        {"600", "C600_trad"},  {"300", "C300_trad"},  {"200", "C200_trad"}};
    // The T modes have their own grey timing, whereas a plain grey mode takes the timing of the
    // colour mode through its Include.
    const std::map<std::string, std::string> greyT = {{"600T", "G600"}, {"300T", "G300"}, {"200T", "G200"}};
    // The keys that a P2 or N2 mode may set besides Include; any other key there fails the last
    // check of the loop.
    const std::set<std::string> extra = {"Reg", "RegMask", "Afe", "Motor1", "Motor2", "PixelGain", "SystemClock"};
    for (const std::string& name : names) {
        // Mode names have the form prefix, colour letter, resolution: "P2_G_600T" has its first
        // underscore at 2, so the colour is at 3 and the resolution starts at 5. The length test
        // keeps underscore + 2 inside the name. "C4800_ICG" drops out because no second underscore
        // follows at that place.
        const size_t underscore = name.find('_');
        if (underscore == std::string::npos || name.size() < underscore + 3 || name[underscore + 2] != '_')
            continue;
        const std::string prefix = name.substr(0, underscore);
        const char colour = name[underscore + 1];
        const std::string res = name.substr(underscore + 3);
        // "F_C_4800_A" passes the first filter and leaves "4800_A", whose underscore marks it as a
        // lamp section.
        if (res.find('_') != std::string::npos || (prefix != "F" && prefix != "P" && prefix != "N" &&
                                                   prefix != "P2" && prefix != "N2"))
            continue;  // lamp and timing sections
        SCOPED_TRACE(name);
        const ParseSection* section = model.FindSection(name.c_str());
        std::set<std::string> keys;
        // These are the keys written in the section itself. What arrives through Include is not
        // among them, which is why a plain mode is expected to hold nothing but "Include".
        for (DWORD i = 0; i < section->dwKeyCount; ++i)
            keys.insert(section->pKeys[i].pszName);

        const std::string sameF = std::string("F_") + colour + "_" + res;
        if (prefix == "F" && colour == 'C') {
            // 100 dpi has no timing of its own and builds on the 200 dpi mode, which in turn
            // brings in Common and C200_trad.
            EXPECT_EQ(IncludeOf(name), res == "100" ? "F_C_200" : "Common," + timing.at(res));
            EXPECT_EQ(keys, std::set<std::string>{"Include"});
        } else if (prefix == "F" && greyT.count(res)) {
            EXPECT_EQ(IncludeOf(name), "Common," + greyT.at(res));
            EXPECT_EQ(keys, std::set<std::string>{"Include"});
        } else if (prefix == "F") {
            // Plain grey is the colour mode of the same resolution plus one masked register.
            // F_G_100 therefore reaches its timing through F_C_100 and F_C_200.
            EXPECT_EQ(IncludeOf(name), "F_C_" + res);
            EXPECT_EQ(keys, (std::set<std::string>{"Include", "RegMask"}));
            // A triple is register, mask, value: in register 0x04 the bits of 0x0c are cleared and
            // 0x08 is set. A register value of 0x10, as in Common, becomes 0x18.
            SettingRef mask = model.FindKey(name.c_str(), "RegMask");
            EXPECT_EQ(std::vector<DWORD>(mask->pdwValues, mask->pdwValues + mask->dwCount),
                      (std::vector<DWORD>{0x04, 0x0c, 0x08}));
        } else if (prefix == "P" || prefix == "N") {
            // These film modes change nothing themselves; they pass on the flatbed mode of the
            // same colour and resolution.
            EXPECT_EQ(IncludeOf(name), sameF);
            EXPECT_EQ(keys, std::set<std::string>{"Include"});
        } else {
            EXPECT_EQ(IncludeOf(name), sameF);
            for (const char* k : {"Reg", "RegMask", "Afe"})
                EXPECT_TRUE(keys.count(k)) << k;
            // The two motor keys come as a pair, so the sum of the counts must be 2 or 0; a
            // section with only one of them fails.
            const bool motors = res == "600" || res == "300" || res == "600T" || res == "300T";
            EXPECT_EQ(keys.count("Motor1") + keys.count("Motor2"), motors ? 2u : 0u);
            const bool pixelGain = prefix == "N2" && colour == 'C' && (res == "4800" || res == "2400" || res == "1200");
            EXPECT_EQ(keys.count("PixelGain"), pixelGain ? 1u : 0u);
            EXPECT_EQ(keys.count("SystemClock"), name == "N2_G_200T" ? 1u : 0u);
            for (const std::string& k : keys)
                EXPECT_TRUE(k == "Include" || extra.count(k)) << k;
        }
    }
    // Timing sections that no mode includes.
    for (const char* unused : {"C4800_trad", "C4800_MultiTG_ICG", "C2400_MultiTG_ICG", "C1200_MultiTG_ICG",
                               "C600_MultiTG_ICG", "G600_trad_12P", "G600_trad", "G200_back", "C200_trad_back"})
        for (const std::string& name : names)
            EXPECT_EQ(IncludeOf(name).find(unused), std::string::npos) << unused << " in " << name;
}

// Sections written out line by line in the model.
TEST_F(Document_, FixedSectionsAsWritten)
{
    // The raw lines are compared, not the parsed values, so spelling counts too: the blanks in
    // LampOffx, the mixed case of "eA00" and the closing semicolons must stay as they are.
    const std::map<std::string, std::vector<std::string>> fixed = {
        {"Init",
         {"HardwareID=Vid_0000&Pid_0000&Rev_0000", "Sourcex=67", "UnitDpi=4800", "MaxPixel=42876", "ButtonCount=4;",
          "SystemClock=48", "MotorDpi=2400,2400", "Motor1=motor.2", "Motor2=motor.2", "Motor3=motor.2",
          "Motor4=motor.2", "Motor5=motor10000.2", "MotorB1=motor1.2", "MotorB2=motor1.2", "MotorB3=motor1.2",
          "MotorB4=motor1.2", "MotorB5=motor8.2", "OneStepPPS=2000", "RefMarkArea=560,0,1280,1080,16",
          "RefMarkFlag=1", "RefPosOffset_X_200=528 464 624 576 528 378 336",
          "RefPosOffset_X_300=512 464 624 576 528 378 336", "RefPosOffset_X_600=464 624 576 528 378 336",
          "RefPosOffset_Y_600=960 864 816 480 1680 1600 800 1000 968 1200",
          "RefPosOffset_X_1200=276 464 624 528 378 336", "RefPosOffset_X_2400=272 464 624 528 378 336",
          "RefPosOffset_X_4800=268 464 624 528 378 336",
          "RefPosOffset_Y_1200=1096 1000 952 616 1816 1498 1413 1381 1613", "RefPosOffset_TMA_X_200=400 468 324 484",
          "RefPosOffset_TMA_X_300=376 324 484", "RefPosOffset_TMA_X_600=324 324 484",
          "RefPosOffset_TMA_Y_600=2486 2150 752", "RefPosOffset_TMA_X_1200=140 324 484",
          "RefPosOffset_TMA_X_2400=136 324 484", "RefPosOffset_TMA_X_4800=132 324 484",
          "RefPosOffset_TMA_Y_1200=2486 2150 752", "SS_SleepTime=100", "RefPosX=0", "RefPosY=0", "RefLampAPosX=0",
          "RefLampAPosY=0", "RefLampBPosX=0", "RefLampBPosY=0", "SaveCaliImage=1;", "RefTimer=15",
          "TemplateDetect=36000,2880,3840,1920,20", "BacklightTest=0", "EnableGamma=1"}},
        {"PowerOn", {"Regx=a2,0f,0b,09,06,10"}},
        {"CCDAlign", {"StartPixel=1504", "Delay=0"}},
        {"LampControl",
         {"Ledx=a9,02,02", "FB_LampAx=a6,40,40", "FB_LampBx=a6,80,80", "FB_NiCrBx=a8,02,02", "TA_LampAx=a6,20,20",
          "TA_LampBx=a6,10,10", "FB_NiCrAx=a9,10,10", "TA_IRx=a8,01,01", "LampOffx=a6,f0,00, a8,13,12, a9,10,10"}},
        {"MotorControl",
         {"TA_HomeSelx=a9,08,08", "TA_MotorEnablex=a8,04,00", "TA_Step1x=6c,80,00, a6,08,00",
          "TA_Step2x=6c,80,00, a6,08,08", "TA_Step4x=6c,80,80, a6,08,00", "TA_Step8x=6c,80,80, a6,08,08"}},
        {"TmaControl",
         {"DefTMA=0", "SetSeniorx=a7,08,00", "GetSeniorx=a6,08,00", "SetJuniorx=6e,80,00", "GetJuniorx=6c,80,00"}},
        {"RAW", {"OffsetR=0", "OffsetG=0", "OffsetB=0", "GainR=100", "GainG=100", "GainB=100"}},
        {"Dual", {"IsDualScan=0", "ScanCount=0"}},
        {"Flatbed",
         {"Window=0,0,40800,56160", "Color=4800,2400,1200,600,300,200", "Gray=4800,2400,1200,600,300,200",
          "WarmupArea=16800,0,1600,8,80", "ODUpperBound=300", "ShadingPos=0", "WhiteShadingLine=72,4,4",
          "LineDarkx=1400,1400,1400", "LineGainx=e000,e000,e000", "PixelDarkx=80,80,80",
          "PixelGainx=f400,f200,ea00", "LineDarkBx=1500,1500,1500", "LineGainBx=e000,e000,e000",
          "PixelDarkBx=f0,f0,f0", "PixelGainBx=f000,f200,ea00", "LineDarkABx=1500,1500,1500",
          "LineGainABx=dd00,d000,dd00", "PixelDarkABx=1a0,1a0,1a0", "PixelGainABx=e900,eA00,e900",
          "RefMarkFlag=1"}},
        {"Negative",
         {"Window=0,0,40800,56160", "Color=4800,2400,1200,600,300,200", "Gray=4800,2400,1200,600,300,200",
          "WarmupArea=16800,4100,1600,8,80", "ShadingPos=0", "WhiteShadingLine=96,4,4",
          "MultiExposure=100,155,260", "MultiAfeGain=100,100,100", "S3lMultiple=200", "LineDarkx=1500,1500,1500",
          "LineGainx=dd00,d000,dd00", "PixelDarkx=300,300,300", "PixelGainx=e700,e700,e500",
          "LineDarkBx=1500,1500,1500", "LineGainBx=dd00,d000,dd00", "PixelDarkBx=300,300,300",
          "PixelGainBx=e800,e900,e900", "LineDarkABx=c00,c00,c00", "LineGainABx=6500,7f00,6b00",
          "PixelDarkABx=0,0,0", "PixelGainABx=68c0,8740,6f00", "LineDarkIRx=1100,1100,1100",
          "LineGainIRx=B000,B000,B000", "PixelDarkIRx=40,40,40", "PixelGainIRx=f400,f400,f400", "RefMarkFlag=0"}},
        {"F_C_4800", {"Include=Common,C4800_ICG"}},
        {"F_C_4800_A", {"Regx=38,53,39,80,98,03,99,30,9a,01,9b,80", "RegMaskx=1c,07,01"}},
        {"F_C_4800_B", {"Regx=38,73,39,00,98,03,99,30,9a,01,9b,80", "RegMaskx=1c,07,01"}},
        {"F_C_4800_AB", {"Regx=38,87,39,6a", "RegMaskx=1c,07,00"}},
    };
    const auto sections = SectionLines();
    for (const auto& [name, lines] : fixed) {
        SCOPED_TRACE(name);
        // Checked first because at() throws for a missing name. The ASSERT ends the test there, so
        // later sections are not compared.
        ASSERT_TRUE(sections.count(name));
        EXPECT_EQ(sections.at(name), lines);
    }
    // The flatten timing is one string joined from five lines.
    SettingRef flatten = model.FindKey("CCDControl", "FlattenTiming");
    // Both conditions must hold before pszText is read. The joined string keeps the blank after
    // each line's last comma, so the pieces meet as "74,03,03, 75,ff,ff, 76,ff,ff".
    ASSERT_NE(flatten, nullptr);
    ASSERT_TRUE(flatten->IsString());
    EXPECT_STREQ(flatten->pszText,
                 "aa,07,00, 1a,ff,30, 16,ff,80, 1c,e0,00, 6b,08,00, 70,1f,00, 71,1f,00, 74,03,03, 75,ff,ff, "
                 "76,ff,ff, 77,03,03, 78,ff,ff, 79,ff,ff, 7a,03,03, 7b,ff,ff, 7c,ff,ff");
    // Counted in the raw text, where the string still takes five lines; that leaves one line for
    // the rest of the section.
    EXPECT_EQ(sections.at("CCDControl").size(), 6u);
}

// Copies a key's numbers for comparison. A missing key or a string gives an empty vector, so the
// caller sees a mismatch instead of reading through null. A single number is a list of one.
std::vector<DWORD> Values(SettingRef key)
{
    return key && key->IsList() ? std::vector<DWORD>(key->pdwValues, key->pdwValues + key->dwCount)
                                : std::vector<DWORD>();
}

TEST_F(Document_, CommonAndTheTimingAt4800)
{
    // Register and value alternate: 0x01 gets 0x22, 0x02 gets 0x18 and so on. A wrong or lost
    // entry would shift all pairs after it.
    const std::vector<DWORD> commonRegs = {
        0x01, 0x22, 0x02, 0x18, 0x04, 0x10, 0x05, 0x80, 0x06, 0xd0, 0x08, 0x00, 0x09, 0x00, 0x0a, 0x10, 0x0b, 0x49,
        0x0c, 0x00, 0x0d, 0x00, 0x10, 0x00, 0x11, 0x00, 0x12, 0x00, 0x13, 0x00, 0x14, 0x00, 0x15, 0x00, 0x16, 0x3b,
        0x17, 0x0c, 0x18, 0x10, 0x19, 0x2a, 0x1a, 0x04, 0x1b, 0x00, 0x1c, 0x00, 0x1d, 0x08, 0x1e, 0x10, 0x1f, 0x01,
        0x20, 0x20, 0x21, 0x04, 0x22, 0x80, 0x23, 0x80, 0x24, 0x04, 0x25, 0x00, 0x26, 0x00, 0x27, 0x00, 0x2c, 0x02,
        0x2d, 0x58, 0x2e, 0x80, 0x2f, 0x80, 0x30, 0x00, 0x31, 0x14, 0x32, 0x27, 0x33, 0xec, 0x34, 0x1c, 0x35, 0x00,
        0x36, 0x40, 0x37, 0x00, 0x38, 0x55, 0x39, 0xf0, 0x3d, 0x00, 0x3e, 0x00, 0x3f, 0x01, 0x52, 0x01, 0x53, 0x04,
        0x54, 0x07, 0x55, 0x0a, 0x56, 0x0d, 0x57, 0x10, 0x58, 0x1b, 0x59, 0x00, 0x5a, 0x40, 0x5e, 0x6f, 0x5f, 0x01,
        0x67, 0x7f, 0x68, 0x7f, 0x69, 0x0c, 0x6a, 0x04, 0x6b, 0x74, 0x6c, 0x00, 0x6d, 0x00, 0x6e, 0xfc, 0x6f, 0x00,
        0x70, 0x07, 0x71, 0x08, 0x72, 0x00, 0x73, 0x00, 0x74, 0x0f, 0x75, 0xff, 0x76, 0xff, 0x77, 0x0f, 0x78, 0xff,
        0x79, 0xff, 0x7a, 0x0f, 0x7b, 0xff, 0x7c, 0xff, 0x7d, 0x00, 0x7e, 0x01, 0x7f, 0x00, 0x80, 0x00, 0x81, 0x00,
        0x82, 0x00, 0x83, 0x00, 0x84, 0x00, 0x85, 0x00, 0x86, 0x00, 0x87, 0x00, 0x94, 0xff, 0x98, 0x03, 0x99, 0x30,
        0x9a, 0x01, 0x9b, 0x80, 0x9d, 0x08, 0x9e, 0xc0, 0xa6, 0x00, 0xa7, 0xfe, 0xa8, 0x3c, 0xa9, 0x06, 0xaa, 0x00,
        0xab, 0x40, 0xac, 0x00};
    EXPECT_EQ(Values(model.FindKey("Common", "Reg")), commonRegs);
    // Sets the upper four bits of register 0x03 to 9 and leaves the lower four as they are.
    EXPECT_EQ(Values(model.FindKey("Common", "RegMask")), (std::vector<DWORD>{0x03, 0xf0, 0x90}));
    EXPECT_EQ(Values(model.FindKey("Common", "Afe")),
              (std::vector<DWORD>{0x01, 0x23, 0x02, 0x24, 0x03, 0x1f, 0x20, 0x80, 0x21, 0x80, 0x22, 0x80, 0x28, 0x4b,
                                  0x29, 0x4b, 0x2a, 0x4b}));
    EXPECT_EQ(Values(model.FindKey("Common", "SensorDpi")), std::vector<DWORD>{1200});
    EXPECT_EQ(Values(model.FindKey("Common", "SystemClock")), std::vector<DWORD>{48});
    EXPECT_EQ(Values(model.FindKey("Common", "DataRate")), (std::vector<DWORD>{800, 9000}));
    EXPECT_EQ(Values(model.FindKey("Common", "DarkShadingLine")), (std::vector<DWORD>{120, 4, 4}));
    EXPECT_EQ(Values(model.FindKey("Common", "ShadingShift")), std::vector<DWORD>{2});

    // Repeats registers that Common has set already. F_C_4800 includes Common first, so these
    // values replace the earlier ones: register 0x01 goes from 0x22 to 0x32, which turns on bit
    // 0x10, and 0x34 goes from 0x1c to 0x3b.
    EXPECT_EQ(Values(model.FindKey("C4800_ICG", "Reg")),
              (std::vector<DWORD>{0x01, 0x32, 0x02, 0x58, 0x05, 0xc0, 0x06, 0xd0, 0x0c, 0x21, 0x16, 0x3b, 0x18, 0x10,
                                  0x1a, 0x38, 0x1b, 0x10, 0x1c, 0xc2, 0x22, 0x08, 0x23, 0x08, 0x34, 0x3b, 0x38, 0x15,
                                  0x39, 0x80, 0x52, 0x02, 0x53, 0x05, 0x54, 0x08, 0x55, 0x0b, 0x56, 0x0e, 0x57, 0x11,
                                  0x58, 0x1b, 0x5a, 0x40, 0x67, 0xbf, 0x6c, 0x60, 0x70, 0x08, 0x71, 0x0a, 0x74, 0x0f,
                                  0x75, 0xff, 0x76, 0xff, 0x77, 0x00, 0x78, 0x00, 0x79, 0x00, 0x7a, 0x00, 0x7b, 0x00,
                                  0x7c, 0x00, 0x80, 0x5f, 0x9e, 0xc0, 0xa6, 0x06, 0xaa, 0x07, 0xac, 0x00}));
    EXPECT_EQ(Values(model.FindKey("C4800_ICG", "Afe")),
              (std::vector<DWORD>{0x01, 0x23, 0x02, 0x24, 0x03, 0x1f, 0x20, 0x40, 0x21, 0x40, 0x22, 0x40, 0x28, 0x60,
                                  0x29, 0x60, 0x2a, 0x60}));
    // Twelve offsets, four for each of the three channels. They equal the rows of readout 7 in the
    // table further down, which register 0xAA = 0x07 selects.
    EXPECT_EQ(Values(model.FindKey("C4800_ICG", "Staggered")),
              (std::vector<DWORD>{196, 232, 204, 169, 120, 156, 128, 93, 44, 80, 52, 17}));
}

TEST_F(Document_, TimingSections)
{
    // One row per timing section. dpi and pixel describe how the sensor is read, which need not
    // match the number in the name: G200 and C200_trad read at 300 dpi with 2695 pixels. staggered
    // is the length of the offset list, and first holds up to three of its entries.
    const struct {
        const char* name;
        DWORD dpi, pixel, blackCount, blackFirst, clock, staggered, first[3];
        const char* motor;  // Motor1 and Motor2; "" when the section sets none
        const char* motorB;
    } cases[] = {
        {"C4800_ICG", 4800, 42876, 13, 48, 48, 12, {196, 232, 204}, "motor.2", "motor1.2"},
        {"C4800_trad", 4800, 42876, 13, 48, 48, 12, {196, 120, 44}, "", "motor1.2"},
        {"C4800_MultiTG_ICG", 4800, 42876, 13, 48, 48, 12, {196, 120, 44}, "motor.2", "motor1.2"},
        {"C2400_ICG", 2400, 21438, 13, 48, 48, 6, {106, 110, 68}, "motor.2", "motor1.2"},
        {"C2400_MultiTG_ICG", 2400, 21438, 13, 48, 48, 6, {107, 111, 69}, "motor.2", "motor1.2"},
        {"C1200_shift_ICG", 1200, 10720, 7, 24, 48, 3, {51, 32, 13}, "motor.2", "motor1.2"},
        {"C1200_MultiTG_ICG", 1200, 10720, 7, 24, 48, 3, {51, 32, 13}, "motor.2", "motor1.2"},
        {"C600_trad", 600, 5389, 13, 24, 48, 3, {13, 7, 1}, "motor600.2", "motorB600.2"},
        {"C600_MultiTG_ICG", 600, 5389, 13, 24, 48, 3, {21, 15, 9}, "", ""},
        {"G600_trad_12P", 600, 5389, 13, 24, 30, 1, {0}, "motor600.2", "motorB600.2"},
        {"G600_trad", 600, 5389, 13, 24, 48, 1, {0}, "motor.2", "motorB600.2"},
        {"G600", 600, 5389, 13, 24, 48, 1, {0}, "motor.2", "motorB600.2"},
        {"G300", 300, 2695, 7, 11, 48, 1, {0}, "motor300.2", "motorB300.2"},
        {"G200", 300, 2695, 5, 7, 48, 1, {0}, "motor.2", "motor1.2"},
        {"G200_back", 200, 1796, 5, 7, 48, 1, {0}, "motor.2", "motor1.2"},
        {"C300_trad", 300, 2695, 7, 11, 48, 3, {7, 4, 1}, "motor300.2", "motorB300.2"},
        {"C200_trad", 300, 2695, 5, 7, 48, 3, {5, 3, 1}, "motor.2", "motor1.2"},
        {"C200_trad_back", 200, 1796, 5, 7, 48, 3, {14, 12, 10}, "", ""},
    };
    // A missing key gives "", which is how the rows above express a section that sets no motor.
    auto text = [&](const char* section, const char* key) -> std::string {
        SettingRef ref = model.FindKey(section, key);
        return ref && ref->IsString() ? ref->pszText : "";
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Values(model.FindKey(c.name, "SensorDpi")), std::vector<DWORD>{c.dpi});
        EXPECT_EQ(Values(model.FindKey(c.name, "SensorPixel")), std::vector<DWORD>{c.pixel});
        EXPECT_EQ(Values(model.FindKey(c.name, "OpticalBlack")), (std::vector<DWORD>{c.blackCount, c.blackFirst}));
        EXPECT_EQ(Values(model.FindKey(c.name, "SystemClock")), std::vector<DWORD>{c.clock});
        const std::vector<DWORD> staggered = Values(model.FindKey(c.name, "Staggered"));
        // An ASSERT, because the loop below indexes the list. Grey sections have a single offset,
        // so the loop stops after min(3, 1) entries and the zeros that fill up first are not
        // compared.
        ASSERT_EQ(staggered.size(), c.staggered);
        for (DWORD i = 0; i < std::min<DWORD>(3, c.staggered); ++i)
            EXPECT_EQ(staggered[i], c.first[i]);
        EXPECT_EQ(text(c.name, "Motor1"), c.motor);
        // C4800_trad is the exception: it leaves Motor1 out but does set Motor2, so its row holds
        // "" and the second name is given here.
        EXPECT_EQ(text(c.name, "Motor2"), std::string(c.name) == "C4800_trad" ? "motor.2" : c.motor);
        EXPECT_EQ(text(c.name, "MotorB1"), c.motorB);
        EXPECT_EQ(text(c.name, "MotorB2"), c.motorB);
        EXPECT_FALSE(Values(model.FindKey(c.name, "Reg")).empty());
        // Register lists are pairs, so an odd length would mean a lost register or value.
        EXPECT_EQ(Values(model.FindKey(c.name, "Reg")).size() % 2, 0u);
        EXPECT_EQ(Values(model.FindKey(c.name, "Afe")).size(), 18u);
    }
}

TEST_F(Document_, SourceSections)
{
    for (const char* source : {"Flatbed", "Positive", "Negative", "Positive2", "Negative2"}) {
        SCOPED_TRACE(source);
        EXPECT_EQ(Values(model.FindKey(source, "Window")), (std::vector<DWORD>{0, 0, 40800, 56160}));
        // 100 dpi is not listed for a source, although the flatbed has sections for it.
        EXPECT_EQ(Values(model.FindKey(source, "Color")), (std::vector<DWORD>{4800, 2400, 1200, 600, 300, 200}));
        EXPECT_EQ(Values(model.FindKey(source, "Gray")), (std::vector<DWORD>{4800, 2400, 1200, 600, 300, 200}));
        EXPECT_EQ(Values(model.FindKey(source, "RefMarkFlag")),
                  std::vector<DWORD>{std::string(source) == "Flatbed" ? 1u : 0u});
        // Every lamp set has its four calibration lists of three values.
        for (const char* suffix : {"", "B", "AB"})
            for (const char* key : {"LineDark", "LineGain", "PixelDark", "PixelGain"})
                EXPECT_EQ(Values(model.FindKey(source, (std::string(key) + suffix).c_str())).size(), 3u)
                    << key << suffix;
    }
}

// The sensor readouts of the simulated scanner (sim/README.md) that the document is chosen
// against: register 0xAA selects one; the mode chain must program it consistently.
struct Readout {
    // cells is the sensor's width, and blackFirst to blackLast is the inclusive range of its dark
    // cells. The test counts both in cells at dpi, not in pixels of the mode.
    DWORD dpi, cells, blackFirst, blackLast, reference;  // reference: line period of the nominal exposure
    // When set, register 0x34 and the line period count in steps of two cells, so the test doubles
    // the start and halves the width.
    bool half;
    std::vector<DWORD> rows;  // row offsets in lines at dpi, channel by channel
};
const std::map<DWORD, Readout>& Readouts()
{
    // Built on the first call and kept, so the references that the test takes into the map stay
    // valid. The key is the low three bits of register 0xAA, and all eight values have an entry.
    static const std::map<DWORD, Readout> readouts = {
        {7, {4800, 42876, 150, 185, 22016, true, {196, 232, 204, 169, 120, 156, 128, 93, 44, 80, 52, 17}}},
        {6, {2400, 21438, 72, 95, 22016, false, {106, 110, 68, 72, 30, 34}}},
        {0, {1200, 10720, 36, 47, 11008, false, {51, 32, 13}}},
        {1, {600, 5389, 36, 55, 5632, false, {13, 7, 1}}},
        {2, {300, 2695, 20, 29, 2816, false, {7, 4, 1}}},
        {3, {600, 5389, 36, 55, 5632, false, {0}}},
        {4, {300, 2695, 20, 29, 2816, false, {0}}},
        {5, {200, 1796, 12, 19, 2816, false, {14, 12, 10}}},
    };
    return readouts;
}

// Dummy pixels (register 0x34) that put window pixel 0 at one glass x, by mode resolution.
const std::map<DWORD, DWORD> kDummyPixels = {{4800, 59}, {2400, 30}, {1200, 16}, {600, 16}, {300, 12}, {200, 11}};

TEST_F(Document_, EveryModeProgramsAReadoutOfTheSimulatedSensor)
{
    // Each combination of the four lists is loaded, 5 * 5 * 7 * 7 = 1225 modes, whether or not the
    // source offers it by name. LoadMode must accept them all.
    const DWORD sources[] = {0x1, 0x2, 0x4, 0x20, 0x40};
    const DWORD bits[] = {1, 8, 16, 24, 48};
    const DWORD resolutions[] = {100, 200, 300, 600, 1200, 2400, 4800};
    const DWORD flags[] = {0, 0x1000, 0x2000, 0x4000, 0x80000, 0x81000, 0x82000};
    int modes = 0;
    for (DWORD source : sources)
        for (DWORD bpp : bits)
            for (DWORD resolution : resolutions)
                for (DWORD flag : flags) {
                    SCOPED_TRACE(testing::Message() << "source " << source << ", " << bpp << " bits, " << resolution
                                                    << " dpi, flags " << std::hex << flag);
                    ASSERT_EQ(model.LoadMode(source, bpp, resolution, flag), 1);
                    // The register file after the lists, applied as the device does.
                    DWORD reg[256] = {};
                    // Lists are applied in index order, so a later one overrides an earlier one.
                    // Within one index the pairs go first, because the masks change bits of what
                    // has just been written. Registers that no list touches stay 0.
                    for (DWORD i = 0; i < model.m_dwRegCount; ++i) {
                        // An entry may be null, hence the test. The bound k + 1 skips a pair
                        // without a value, and & 0xff keeps the register number inside the array.
                        if (SettingRef pairs = model.m_Reg[i])
                            for (DWORD k = 0; k + 1 < pairs->dwCount; k += 2)
                                reg[pairs->pdwValues[k] & 0xff] = pairs->pdwValues[k + 1] & 0xff;
                        if (SettingRef triples = model.m_RegMask[i])
                            for (DWORD k = 0; k + 2 < triples->dwCount; k += 3) {
                                DWORD& r = reg[triples->pdwValues[k] & 0xff];
                                // Clears the mask bits, then sets the value: 0xc2 in register 0x1C
                                // with the triple 1c,07,01 becomes 0xc0 | 0x01 = 0xc1.
                                r = ((r & ~triples->pdwValues[k + 1]) | triples->pdwValues[k + 2]) & 0xff;
                            }
                    }
                    // Called once the lists have been worked into reg and before the next
                    // LoadMode. The values read below, such as m_SensorDpi and m_Staggered, must
                    // still be there afterwards.
                    model.ResetLists();
                    ++modes;

                    ASSERT_TRUE(Readouts().count(reg[0xAA] & 7)) << "readout " << (reg[0xAA] & 7);
                    const Readout& readout = Readouts().at(reg[0xAA] & 7);
                    // The resolution of the loaded mode, not the one asked for. kDummyPixels has
                    // no entry for 100, so a request for 100 dpi must come out as one of its six
                    // or at() throws.
                    const DWORD modeDpi = model.m_dwModeResolution;
                    EXPECT_EQ(model.m_SensorDpi->Value(0), readout.dpi);
                    EXPECT_EQ(model.m_SensorPixel->Value(0), readout.cells);
                    // The top two bits of register 0x05 select 600, 1200, 2400 or 4800 dpi: 0xc0
                    // gives 600 << 3 = 4800. Readouts of 300 and 200 dpi also run at 600, the
                    // lowest step, which the max() below allows for.
                    const DWORD hardwareDpi = 600u << (reg[0x05] >> 6);
                    EXPECT_EQ(hardwareDpi, std::max<DWORD>(readout.dpi, 600));
                    EXPECT_EQ((reg[0x01] & 0x10) != 0, readout.half);
                    EXPECT_EQ(reg[0x34], kDummyPixels.at(modeDpi));

                    // The exposure is at least nominal and the line period holds the whole line.
                    const DWORD period = ((reg[0x38] << 8) | reg[0x39]) << (reg[0x1C] & 7);
                    // Registers 0x38 and 0x39 are the high and low byte, and the low three bits of
                    // 0x1C scale them by a power of two. The values of C4800_ICG alone give 0x1580
                    // << 2 = 22016, exactly the reference of readout 7.
                    EXPECT_GE(period, readout.reference);
                    // For readout 7 this is 59 + 42876 / 2 = 21497, just below the period of
                    // 22016. With a shorter period the next line would start before the last pixel
                    // is out.
                    const DWORD endPixel = reg[0x34] + (readout.half ? readout.cells / 2 : readout.cells);
                    EXPECT_GT(period, endPixel);

                    // The black run of the calibration lies on optically black cells.
                    const double cellsPerPixel = static_cast<double>(readout.dpi) / modeDpi;
                    // The cell at which pixel 0 lies. At 4800 dpi that is 2 * 59 = 118; a black
                    // run that starts at pixel 48 then begins at cell 166, inside 150 to 185.
                    const double firstCell = (readout.half ? 2.0 : 1.0) * reg[0x34];
                    // OpticalBlack holds the length of the run first and its starting pixel
                    // second.
                    const DWORD count = model.m_OpticalBlack->Value(0), first = model.m_OpticalBlack->Value(1);
                    EXPECT_GE(firstCell + first * cellsPerPixel, readout.blackFirst);
                    EXPECT_LE(firstCell + (first + count - 2) * cellsPerPixel, readout.blackLast + 1.0);

                    // The staggering offsets describe the sensor's rows (only their differences count).
                    const std::vector<DWORD> staggered = Values(model.m_Staggered);
                    // Must hold before the loop indexes both lists side by side and before
                    // min_element is dereferenced.
                    ASSERT_EQ(staggered.size(), readout.rows.size());
                    // Both lists are shifted so that their smallest offset is 0, then divided by
                    // their own resolution, which turns lines into inches. C200_trad has 5, 3, 1
                    // at 200 dpi and the sensor 7, 4, 1 at 300 dpi: 4 / 200 and 6 / 300 are both
                    // 0.02.
                    const DWORD low = *std::min_element(staggered.begin(), staggered.end());
                    const DWORD rowLow = *std::min_element(readout.rows.begin(), readout.rows.end());
                    for (size_t i = 0; i < staggered.size(); ++i)
                        EXPECT_DOUBLE_EQ(static_cast<double>(staggered[i] - low) / modeDpi,
                                         static_cast<double>(readout.rows[i] - rowLow) / readout.dpi)
                            << "offset " << i;
                }
    EXPECT_EQ(modes, 5 * 5 * 7 * 7);
}

// What one motor table must look like: its number of entries, the first four of them and the last.
struct Table {
    const char* name;
    size_t count;
    std::vector<int> first;
    int last;
};

TEST(MotorTables, CountsEndsAndShape)
{
    const Table expected[] = {
        {"motor.2", 1008, {680, 904, 1216, 1252}, 20956},     {"motor1.2", 1020, {567, 893, 1126, 1325}, 20984},
        {"motor10000.2", 1003, {4000, 4001, 4002, 4003}, 20984}, {"motor600.2", 72, {772, 1408, 1408, 1408}, 2668},
        {"motor300.2", 385, {680, 904, 1216, 1252}, 11100},   {"motor8.2", 995, {4000, 4001, 4002, 4003}, 20984},
        {"motorB300.2", 467, {567, 567, 893, 1126}, 14548},   {"motorB600.2", 180, {247, 397, 512, 607}, 3792},
    };
    size_t count = 0;
    // Tables are looked up by name, so their order is free. Eight tables and eight different
    // expected names, all found, leave no room for an extra one.
    const EmbeddedText* tables = EmbeddedMotorTables(&count);
    ASSERT_EQ(count, 8u);
    for (const Table& t : expected) {
        SCOPED_TRACE(t.name);
        const EmbeddedText* table = nullptr;
        for (size_t i = 0; i < count; ++i)
            if (std::string(tables[i].pszName) == t.name)
                table = &tables[i];
        ASSERT_NE(table, nullptr);
        // The size includes the terminator, as for the document, so the text proper is one byte
        // shorter.
        ASSERT_EQ(table->pText[table->cbSize - 1], '\0');
        const std::string text(table->pText, table->cbSize - 1);
        EXPECT_EQ(text.find('\r'), std::string::npos);
        std::istringstream in(text);
        std::vector<int> values;
        // The line end after the last number does not produce an empty line, so an empty one can
        // only come from a gap inside the table.
        for (std::string line; std::getline(in, line);) {
            ASSERT_FALSE(line.empty());
            // Plain digits only: no sign, blank or comment. After this check stoi has a number to
            // read and uses the whole line.
            ASSERT_EQ(line.find_first_not_of("0123456789"), std::string::npos) << line;
            values.push_back(std::stoi(line));
        }
        // Also protects begin() + 4 below, since the smallest expected table has 72 entries.
        ASSERT_EQ(values.size(), t.count);
        EXPECT_EQ(std::vector<int>(values.begin(), values.begin() + 4), t.first);
        EXPECT_EQ(values.back(), t.last);
        // Equal neighbours are allowed: motor600.2 starts with 772, 1408, 1408, 1408.
        EXPECT_TRUE(std::is_sorted(values.begin(), values.end()));
        // An acceleration curve: the speed keeps rising to the top speed, in steps that are
        // small against the whole rise, with no long flat stretch before the end.
        const int rise = t.last - t.first[0];
        int longestFlat = 0;
        for (size_t i = 1, flat = 0; i < values.size(); ++i) {
            // For motor600.2 the rise is 2668 - 772 = 1896, so a step may be at most 948; its
            // first step of 636 passes.
            EXPECT_LE(values[i] - values[i - 1], rise / 2) << "at " << i;
            // Counts steps without a change, not entries: three times 1408 in a row gives 2. The
            // first rise sets it back to 0.
            flat = values[i] == values[i - 1] ? flat + 1 : 0;
            longestFlat = std::max(longestFlat, static_cast<int>(flat));
        }
        // The limit grows with the table: 72 entries allow at most 8 flat steps in a row, 1008
        // entries allow 125.
        EXPECT_LT(longestFlat, static_cast<int>(t.count / 8));
        // Halfway through the table the speed must have passed a quarter of the rise, for
        // motor600.2 more than 772 + 474 = 1246. A curve that stays low and jumps near the end
        // fails here.
        EXPECT_GT(values[values.size() / 2], t.first[0] + rise / 4);
    }
}

}  // namespace
