// CSystem: the settings file next to the module replaces the compiled-in document; motor tables by name.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "device/system.h"
#include "platform/system.h"
#include "settings/parse.h"

namespace {

// Binary mode keeps the line ends as given, so the byte counts expected below hold on every
// platform. The stream closes on return, which puts the text on disk before the caller reads it.
void WriteFile(const std::string& path, const std::string& text)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

TEST(SettingsFile, NamedLikeTheModuleWithExtensionIni)
{
    const std::string folder = platform::TempDirectory();
    const char sep = platform::PathSeparator();
    // Only what follows the last dot of the file name is replaced, so "drv.tar.gz" keeps
    // "drv.tar". A dot in a folder name does not count, and a name without an extension gets one
    // appended.
    const struct {
        std::string module, settings;
    } cases[] = {
        {folder + "qxscandrv.dll", folder + "qxscandrv.ini"},
        {folder + "libqxscandrv.so", folder + "libqxscandrv.ini"},
        {folder + "drv.tar.gz", folder + "drv.tar.ini"},
        {folder + "d.ir" + sep + "driver", folder + "d.ir" + sep + "driver.ini"},  // no extension
    };
    for (const auto& c : cases) {
        CSystem system(c.module);
        EXPECT_EQ(system.GetSettingsPath(), c.settings);
        EXPECT_EQ(system.GetDriverFolder(), platform::DirectoryOf(c.module));
    }
}

TEST(SettingsFile, MissingEmptyOrPresent)
{
    const std::string folder = platform::TempDirectory();
    const std::string ini = folder + "daxel_settings_test_module.ini";
    CSystem system(folder + "daxel_settings_test_module.dll");
    // A file left by an interrupted run would spoil the missing-file case.
    platform::RemoveFile(ini);

    // Starts non-null so that the null expected below must have been stored by the call.
    const char* text = "x";
    EXPECT_EQ(system.ReadSettingsFile(&text), 0u);
    EXPECT_EQ(text, nullptr);
    EXPECT_EQ(system.GetDriverFolder(), folder);  // recorded even when the file is missing

    WriteFile(ini, "");
    EXPECT_EQ(system.ReadSettingsFile(&text), 0u);
    const char* chosen = nullptr;
    // An empty file is treated like a missing one. Equal length and equal address show that the
    // compiled-in text itself is handed out.
    EXPECT_EQ(system.GetSettingsText(&chosen), system.GetDefaultSettings(&text));
    EXPECT_EQ(chosen, text);

    WriteFile(ini, "[Init]\r\nButtonCount=2\r\n");
    // 8 bytes for the first line and 15 for the second, line ends included. Unlike the length of
    // the compiled-in text, this one leaves out the NUL.
    EXPECT_EQ(system.ReadSettingsFile(&text), 23u);
    EXPECT_STREQ(text, "[Init]\r\nButtonCount=2\r\n");
    system.FreeText();

    // An explicit path records its own folder.
    const std::string other = folder + "daxel_settings_other.ini";
    WriteFile(other, "[A]\n");
    EXPECT_EQ(system.ReadSettingsFile(&text, other.c_str()), 4u);
    EXPECT_EQ(system.GetDriverFolder(), folder);
    system.FreeText();
    platform::RemoveFile(other);
    platform::RemoveFile(ini);
}

// The real module path: the file beside this test program takes the place of the document.
TEST(SettingsFile, FileBesideTheModuleReplacesTheDocument)
{
    CSystem system;
    ASSERT_FALSE(system.GetSettingsPath().empty());
    const std::string ini = system.GetSettingsPath();
    platform::RemoveFile(ini);

    CParse parse;
    const char* text = nullptr;
    DWORD length = system.GetSettingsText(&text);
    ASSERT_NE(parse.Load(text, length), 0);
    // Freed before the lookups, which therefore have to work without the text buffer.
    system.FreeText();
    EXPECT_NE(parse.FindSection("Flatbed"), nullptr);
    // Tied to the compiled-in document: a section added or removed there changes this number, here
    // and at the end of the test.
    EXPECT_EQ(parse.GetSectionCount(), 236);

    WriteFile(ini, "[Init]\nButtonCount=2\n[Flatbed2]\n");
    length = system.GetSettingsText(&text);
    ASSERT_NE(parse.Load(text, length), 0);
    system.FreeText();
    // [Flatbed2] has no keys but still counts as a section.
    EXPECT_EQ(parse.GetSectionCount(), 2);
    EXPECT_EQ(parse.FindSection("Flatbed"), nullptr);  // nothing of the compiled-in document
    ASSERT_NE(parse.FindKey("Init", "ButtonCount"), nullptr);
    EXPECT_EQ(parse.FindKey("Init", "ButtonCount")->pdwValues[0], 2u);
    // The file does have an Init section, but a key it leaves out is not filled in from the
    // document.
    EXPECT_EQ(parse.FindKey("Init", "UnitDpi"), nullptr);
    EXPECT_EQ(system.GetDriverFolder(), platform::DirectoryOf(ini));

    // Emptied again: back to the compiled-in document.
    WriteFile(ini, "");
    // The same CSystem object notices the change, so the file has to be looked at on each call.
    length = system.GetSettingsText(&text);
    ASSERT_NE(parse.Load(text, length), 0);
    EXPECT_EQ(parse.GetSectionCount(), 236);
    // If it stayed, a file with content would replace the document for later runs of this program.
    platform::RemoveFile(ini);
}

TEST(MotorTableText, ByNameIgnoringCase)
{
    CSystem system(platform::TempDirectory() + "m.dll");
    // The whole name has to match apart from case: "motor" alone finds nothing although "motor.2"
    // exists.
    const struct {
        const char* name;
        bool found;
        const char* start;
    } cases[] = {
        {"motor.2", true, "680\n904\n"}, {"MOTOR.2", true, "680\n904\n"}, {"MotorB600.2", true, "247\n397\n"},
        {"motor10000.2", true, "4000\n"}, {"motor.3", false, ""},          {"motor", false, ""},
        {"", false, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const char* text = "x";
        const DWORD length = system.GetMotorTableText(&text, c.name);
        if (!c.found) {
            EXPECT_EQ(length, 0u);
            EXPECT_EQ(text, nullptr);
            continue;
        }
        ASSERT_NE(text, nullptr);
        // Searching backwards from position 0 can match only at the start, so this is a test for
        // the prefix.
        EXPECT_EQ(std::string(text).rfind(c.start, 0), 0u);
        EXPECT_EQ(length, std::string(text).size() + 1);  // counts the NUL
    }
    EXPECT_EQ(system.GetMotorTableText(nullptr, nullptr), 0u);

    const char* settings = nullptr;
    const DWORD length = system.GetDefaultSettings(&settings);
    EXPECT_EQ(length, std::string(settings).size() + 1);
    // Non-zero beforehand, so a sum of 0 proves that each of the three was overwritten. WORD is
    // unsigned, so values cannot cancel out.
    WORD ids[3] = {1, 2, 3};
    system.GetSettingsIds(&ids[0], &ids[1], &ids[2]);
    EXPECT_EQ(ids[0] + ids[1] + ids[2], 0);
}

}  // namespace
