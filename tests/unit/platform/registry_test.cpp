// Registry values: imported by regedit (Wine) or read from the .reg file (POSIX), written, deleted.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>

#include "child.h"
#include "platform/registry.h"
#include "platform/system.h"

using platform::Hive;

namespace {

// Tests the platform layer's registry functions through their public calls, checking values by
// reading them back, in one case from a child process. On Windows builds they act on the registry
// itself; elsewhere DAXEL_REGISTRY names a .reg file that plays its part, and the tests that write
// swap that variable for a private path first. The cases for the file backend follow at the end
// and also compare the raw file text, because its exact form is part of what is checked. Reads go
// through two small helpers that turn a failed read into an empty optional.
std::optional<DWORD> Dword(Hive hive, const std::string& key, const std::string& name)
{
    DWORD value = 0;
    // Keeps a stored 0 apart from a value that is missing or has another type; the initial 0 above
    // never reaches the caller as a result.
    return platform::RegistryReadDword(hive, key, name, &value) ? std::optional<DWORD>(value) : std::nullopt;
}

// Like Dword, but for text: a stored empty string and a failed read stay distinguishable.
std::optional<std::string> String(Hive hive, const std::string& key, const std::string& name)
{
    std::string value;
    return platform::RegistryReadString(hive, key, name, &value) ? std::optional<std::string>(value) : std::nullopt;
}

const char kImported[] = "Software\\DaxelTest\\Imported";

// Sets DAXEL_REGISTRY for one test and puts back what ctest had set.
class ScopedRegistryFile {
public:
    explicit ScopedRegistryFile(const std::string& path)
    {
        // The old value has to be saved before the next line overwrites it.
        m_had = platform::GetEnvironment("DAXEL_REGISTRY", &m_old);
        platform::SetEnvironment("DAXEL_REGISTRY", path);
    }
    ~ScopedRegistryFile()
    {
        // A variable that was not set is removed again and not left empty, since
        // ReadsWhatRegeditImported decides by its mere presence whether to skip.
        if (m_had)
            platform::SetEnvironment("DAXEL_REGISTRY", m_old);
        else
            platform::UnsetEnvironment("DAXEL_REGISTRY");
    }

private:
    bool m_had = false;
    std::string m_old;
};

}  // namespace

// imported.reg reached the registry before the test (see CMakeLists.txt: REGFILE).
TEST(Registry, ReadsWhatRegeditImported)
{
#ifndef _WIN32
    // The null argument asks only whether the variable exists. Without the imported file the
    // expected values below would not be there, so the test skips instead of failing.
    if (!platform::GetEnvironment("DAXEL_REGISTRY", nullptr))
        GTEST_SKIP() << "run through ctest, which points DAXEL_REGISTRY at a copy of imported.reg";
#endif
    struct DwordCase {
        Hive hive;
        const char* key;
        const char* name;
        // An empty optional means that the read itself must fail, not that it returns 0.
        std::optional<DWORD> expected;
    };
    const DwordCase dwords[] = {
        {Hive::LocalMachine, kImported, "LogEnabled", 1},
        {Hive::LocalMachine, kImported, "LogLevel", 0x9000000F},
        {Hive::LocalMachine, "SOFTWARE\\daxeltest\\IMPORTED", "loglevel", 0x9000000F},  // names ignore case
        {Hive::LocalMachine, "Software\\DaxelTest\\Imported\\Sub", "Deep", 0x1F},
        {Hive::LocalMachine, kImported, "Deep", std::nullopt},       // a subkey's value is not the key's
        {Hive::LocalMachine, kImported, "LogFile", std::nullopt},    // a string is not a dword
        {Hive::LocalMachine, kImported, "Binary", std::nullopt},     // nor is binary data
        {Hive::LocalMachine, kImported, "Missing", std::nullopt},
        {Hive::LocalMachine, "Software\\DaxelTest\\NoSuchKey", "LogEnabled", std::nullopt},
        {Hive::CurrentUser, kImported, "UserOnly", 7},
        {Hive::LocalMachine, kImported, "UserOnly", std::nullopt},  // hives are apart
    };
    for (const DwordCase& c : dwords)
        EXPECT_EQ(Dword(c.hive, c.key, c.name), c.expected) << c.key << " " << c.name;

    EXPECT_EQ(String(Hive::LocalMachine, kImported, "LogFile"), "C:\\logs\\daxel \"one\".log");
    EXPECT_EQ(String(Hive::LocalMachine, kImported, ""), "default text");
    // The type check works in both directions: a dword is not converted to text.
    EXPECT_EQ(String(Hive::LocalMachine, kImported, "LogEnabled"), std::nullopt);
}

TEST(Registry, WritesReachOtherProcessesAndDeleteTreeRemovesOnlyTheTree)
{
#ifndef _WIN32
    // Never the user's own registry file.
    const std::string file = platform::TempDirectory() + platform_test::UniqueName("write") + ".reg";
    // Must live until the end of the test, because the calls below and the child process have to
    // use the same file.
    const ScopedRegistryFile scoped(file);
#endif
    // On Windows this key lies in the machine's shared registry, so a unique name keeps parallel
    // runs and leftovers apart.
    const std::string root = "Software\\DaxelTest\\" + platform_test::UniqueName("Written");
    const std::string sibling = root + "Sibling";  // shares the prefix, is not below the key
    ASSERT_TRUE(platform::RegistryWriteDword(Hive::LocalMachine, root, "Count", 41));
    // Has to replace the 41, not add a second entry. The child later asks for "COUNT" and must get
    // 42.
    ASSERT_TRUE(platform::RegistryWriteDword(Hive::LocalMachine, root, "count", 42));  // same value, other case
    // Quotes and a trailing backslash are the hard cases for a text format: unescaped, the last
    // backslash would swallow the closing quote.
    ASSERT_TRUE(platform::RegistryWriteString(Hive::LocalMachine, root + "\\Sub", "Path", "C:\\a \"b\"\\"));
    ASSERT_TRUE(platform::RegistryWriteString(Hive::LocalMachine, root + "\\Sub", "", "default"));
    ASSERT_TRUE(platform::RegistryWriteDword(Hive::LocalMachine, sibling, "Kept", 5));

    // Exit code 0 means found and equal. The child returns 4 if the read failed and 6 if the value
    // differs, while -1 means it did not start or finish in time.
    EXPECT_EQ(platform_test::RunChild("read-registry", {root, "COUNT", "42"}), 0);
    EXPECT_EQ(String(Hive::LocalMachine, root + "\\Sub", "Path"), "C:\\a \"b\"\\");
    EXPECT_EQ(String(Hive::LocalMachine, root + "\\Sub", ""), "default");

    EXPECT_TRUE(platform::RegistryDeleteTree(Hive::LocalMachine, root));
    EXPECT_EQ(Dword(Hive::LocalMachine, root, "Count"), std::nullopt);
    EXPECT_EQ(String(Hive::LocalMachine, root + "\\Sub", "Path"), std::nullopt);
    EXPECT_EQ(Dword(Hive::LocalMachine, sibling, "Kept"), 5u);
    EXPECT_TRUE(platform::RegistryDeleteTree(Hive::LocalMachine, root));  // already gone
    // Outer backslashes do not count as part of a key, so this path names no key at all and has to
    // be refused.
    EXPECT_FALSE(platform::RegistryDeleteTree(Hive::LocalMachine, "\\"));  // never the whole hive
    EXPECT_TRUE(platform::RegistryDeleteTree(Hive::LocalMachine, sibling));
#ifndef _WIN32
    platform::RemoveFile(file);
    platform::RemoveFile(file + ".lock");
#endif
}

#ifndef _WIN32

namespace {

// Points DAXEL_REGISTRY at a fresh file for one test.
class RegistryFile : public testing::Test {
protected:
    // Only picks the path and creates no file, so each test starts without a registry file and
    // calls Write if it needs one.
    void SetUp() override
    {
        m_path = platform::TempDirectory() + platform_test::UniqueName("reg") + ".reg";
        m_scoped = std::make_unique<ScopedRegistryFile>(m_path);
    }
    void TearDown() override
    {
        platform::RemoveFile(m_path);
        platform::RemoveFile(m_path + ".lock");
        m_scoped.reset();
    }
    // Binary mode keeps \r\n and UTF-16 bytes exactly as given. The temporary stream closes at the
    // end of the statement, so the text is written out before the next registry call.
    void Write(const std::string& text) { std::ofstream(m_path, std::ios::binary) << text; }
    // Bypasses the registry functions, so tests can compare the bytes on disk.
    std::string Read()
    {
        std::string text;
        platform::ReadWholeFile(m_path, &text);
        return text;
    }
    std::string m_path;
    // Held by pointer because the path is known only in SetUp and the guard has no default
    // constructor.
    std::unique_ptr<ScopedRegistryFile> m_scoped;
};

}  // namespace

// Feeds in a hand-written file with CRLF, a short hive name, a continued hex line, an oversized
// dword and both deletion forms, then makes two writes that cause the whole file to be written
// anew.
TEST_F(RegistryFile, KeepsWhatItDoesNotUnderstandAndWritesTheExportForm)
{
    Write("Windows Registry Editor Version 5.00\r\n\r\n"
          "[HKLM\\Software\\A]\r\n"
          "\"Expand\"=hex(2):25,00,\\\r\n  41,00,00,00\r\n"
          "\"Bad\"=dword:12345678901\r\n"
          "\"Gone\"=dword:00000001\r\n"
          "\"Gone\"=-\r\n"
          "[HKEY_LOCAL_MACHINE\\Software\\Deleted]\r\n"
          "\"X\"=dword:00000001\r\n"
          "[-HKEY_LOCAL_MACHINE\\Software\\Deleted]\r\n");
    EXPECT_EQ(Dword(Hive::LocalMachine, "Software\\A", "Bad"), std::nullopt);  // more than 8 digits
    EXPECT_EQ(Dword(Hive::LocalMachine, "Software\\A", "Gone"), std::nullopt);
    EXPECT_EQ(Dword(Hive::LocalMachine, "Software\\Deleted", "X"), std::nullopt);

    // The file ends up with dword:9000001f: eight lower-case hex digits, in the existing section,
    // after the entries already there.
    ASSERT_TRUE(platform::RegistryWriteDword(Hive::LocalMachine, "Software\\A", "LogLevel", 0x9000001F));
    // The key's outer backslashes are dropped, giving [HKEY_CURRENT_USER\Software\B]. In the text,
    // a\b"c is stored as a\\b\"c.
    ASSERT_TRUE(platform::RegistryWriteString(Hive::CurrentUser, "\\Software\\B\\", "Text", "a\\b\"c"));
    // Bad cannot be read as a number but survives verbatim, and the hex data stays although its
    // two lines become one. Gone and the Deleted section vanish, as their deletion lines have been
    // applied.
    EXPECT_EQ(Read(),
              "Windows Registry Editor Version 5.00\n\n"
              "[HKEY_LOCAL_MACHINE\\Software\\A]\n"
              "\"Expand\"=hex(2):25,00,41,00,00,00\n"
              "\"Bad\"=dword:12345678901\n"
              "\"LogLevel\"=dword:9000001f\n\n"
              "[HKEY_CURRENT_USER\\Software\\B]\n"
              "\"Text\"=\"a\\\\b\\\"c\"\n\n");
    EXPECT_EQ(String(Hive::CurrentUser, "software\\b", "TEXT"), "a\\b\"c");
}

TEST_F(RegistryFile, RefusesLineBreaksThatWouldForgeEntries)
{
    ASSERT_TRUE(platform::RegistryWriteDword(Hive::LocalMachine, "Software\\A", "LogEnabled", 0));
    const std::string before = Read();
    // Written raw, this value would close its own quote and put a second LogEnabled line into the
    // file, turning the 0 from above into 1.
    EXPECT_FALSE(platform::RegistryWriteString(Hive::LocalMachine, "Software\\A", "LogFile",
                                               "x\"\n\"LogEnabled\"=dword:00000001"));
    // The same trick through the key name: the bracket and line break would open a section of
    // their own.
    EXPECT_FALSE(platform::RegistryWriteDword(Hive::LocalMachine, "Software\\A]\n[HKEY_LOCAL_MACHINE\\X", "V", 1));
    EXPECT_FALSE(platform::RegistryWriteDword(Hive::LocalMachine, "Software\\A", "V\r", 1));
    // A refused write must leave the file byte for byte as it was.
    EXPECT_EQ(Read(), before);
    EXPECT_EQ(Dword(Hive::LocalMachine, "Software\\A", "LogEnabled"), 0u);
}

TEST_F(RegistryFile, MissingFileIsEmptyAndFoldersAreCreatedOnWrite)
{
    const std::string folder = platform::TempDirectory() + platform_test::UniqueName("dir");
    // Two folder levels are missing here. Changing m_path as well keeps FileExists and TearDown on
    // the file now in use.
    m_path = folder + "/daxel/registry.reg";
    platform::SetEnvironment("DAXEL_REGISTRY", m_path);
    EXPECT_EQ(Dword(Hive::LocalMachine, "Software\\A", "V"), std::nullopt);
    EXPECT_TRUE(platform::RegistryDeleteTree(Hive::LocalMachine, "Software\\A"));
    EXPECT_FALSE(platform::FileExists(m_path));  // nothing to delete, nothing written

    ASSERT_TRUE(platform::RegistryWriteDword(Hive::LocalMachine, "Software\\A", "V", 3));
    EXPECT_EQ(Dword(Hive::LocalMachine, "Software\\A", "V"), 3u);
    std::filesystem::remove_all(folder);
}

TEST_F(RegistryFile, ReadsRegeditsUtf16Export)
{
    const std::string text = "Windows Registry Editor Version 5.00\r\n\r\n[HKEY_LOCAL_MACHINE\\Software\\A]\r\n"
                             "\"Name\"=\"caf\xC3\xA9\"\r\n\"V\"=dword:0000002a\r\n";
    const std::basic_string<WCHAR> wide = platform::AnsiToWide(text.c_str());
    // FF FE is the byte order mark of little-endian UTF-16, by which a reader can tell this file
    // from 8-bit text.
    std::string bytes = "\xFF\xFE";
    for (WCHAR c : wide) {
        // Low byte first, then high byte: V (0x0056) becomes 56 00.
        bytes += static_cast<char>(c & 0xFF);
        bytes += static_cast<char>(c >> 8);
    }
    Write(bytes);
    EXPECT_EQ(Dword(Hive::LocalMachine, "Software\\A", "V"), 42u);
    // The accented letter is one UTF-16 unit in the file and must come back as the two UTF-8 bytes
    // it started as.
    EXPECT_EQ(String(Hive::LocalMachine, "Software\\A", "Name"), "caf\xC3\xA9");
}

// A write changes one value by rewriting the file, so two processes that read the same old state
// would erase each other's entry. Reading and writing back must therefore happen as one step
// across processes.
TEST_F(RegistryFile, ConcurrentWritersLoseNothing)
{
    // Three processes rewrite the one file 30 times each; every value must survive.
    int exits[2] = {-1, -1};
    // RunChild blocks until the child ends, so each child gets a thread, which stores into its own
    // array element. If the ASSERT below leaves the test early, jthread still joins before exits
    // is destroyed.
    std::jthread first([&] { exits[0] = platform_test::RunChild("write-registry", {"Software\\C", "first", "30"}); });
    std::jthread second([&] { exits[1] = platform_test::RunChild("write-registry", {"Software\\C", "second", "30"}); });
    for (DWORD i = 0; i < 30; ++i)
        ASSERT_TRUE(platform::RegistryWriteDword(Hive::LocalMachine, "Software\\C", "parent" + std::to_string(i), i));
    // Both joins must come before exits is read and the values are counted: 3 prefixes times 30
    // indices, 90 in all.
    first.join();
    second.join();
    EXPECT_EQ(exits[0], 0);
    EXPECT_EQ(exits[1], 0);
    for (const char* prefix : {"first", "second", "parent"})
        for (DWORD i = 0; i < 30; ++i)
            EXPECT_EQ(Dword(Hive::LocalMachine, "Software\\C", prefix + std::to_string(i)), i) << prefix << i;
}

#endif  // !_WIN32
