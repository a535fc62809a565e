// Paths, files, private-profile integers, clocks, the shared log section, children and libraries.
#include <gtest/gtest.h>

#include <cctype>
#include <fstream>

#include "child.h"
#include "platform/clock.h"
#include "platform/sync.h"
#include "platform/system.h"

namespace {

// A forward slash counts on both platforms, beside the platform's own separator. The empty check
// comes first because back() on an empty string is undefined.
bool EndsWithSeparator(const std::string& path)
{
    return !path.empty() && (path.back() == platform::PathSeparator() || path.back() == '/');
}

bool IsAbsolute(const std::string& path)
{
#ifdef _WIN32
    // Only the drive-letter form counts: "C:\drv" passes, "C:" is too short and "\\host\share" has
    // no colon at index 1. The size test keeps path[2] in range.
    return path.size() > 2 && path[1] == ':' && (path[2] == '\\' || path[2] == '/');
#else
    return !path.empty() && path[0] == '/';
#endif
}

// Removes a test file at the end of the scope.
struct TempFile {
    // Builds the name only; the test creates the file itself, so the exclusive-create test can
    // start from a path that does not exist yet. Plain concatenation relies on TempDirectory
    // ending with a separator.
    explicit TempFile(const std::string& tag) : path(platform::TempDirectory() + platform_test::UniqueName(tag)) {}
    // The result is ignored, since a test may have removed the file already.
    ~TempFile() { platform::RemoveFile(path); }
    std::string path;
};

}  // namespace

TEST(Paths, TemporaryDirectoryAndOwnModule)
{
    const std::string temp = platform::TempDirectory();
    EXPECT_TRUE(EndsWithSeparator(temp)) << temp;
    EXPECT_TRUE(platform::FileExists(temp)) << temp;

    // Any address inside a module identifies it; a function of this file therefore leads to the
    // test program.
    const std::string module = platform::ModulePath(reinterpret_cast<const void*>(&IsAbsolute));
    EXPECT_TRUE(IsAbsolute(module)) << module;
    EXPECT_TRUE(platform::FileExists(module)) << module;
    EXPECT_EQ(module, platform::ProcessExecutablePath());  // the test program is that module
    const std::string folder = platform::DirectoryOf(module);
    EXPECT_TRUE(EndsWithSeparator(folder));
    // Comparing just the first folder.size() characters makes this a prefix test: the folder is
    // cut from the module path unchanged.
    EXPECT_EQ(module.compare(0, folder.size(), folder), 0);
    EXPECT_EQ(platform::ModulePath(nullptr), "");

    // Without a separator there is no directory part, so the result is empty. Otherwise the
    // trailing separator stays, and a file name can be appended directly.
    EXPECT_EQ(platform::DirectoryOf("name.ini"), "");
    EXPECT_EQ(platform::DirectoryOf("/a/b/c.so"), "/a/b/");
#ifdef _WIN32
    EXPECT_EQ(platform::DirectoryOf("C:\\drv\\qxscandrv.dll"), "C:\\drv\\");
#endif
}

#ifndef _WIN32
TEST(Paths, TemporaryDirectoryFollowsTmpdir)
{
    // The environment belongs to the whole process and other tests build their files under
    // TempDirectory, so the old state is put back below. The EXPECT checks in between do not leave
    // the function, so the restore is reached even when one fails.
    std::string old;
    const bool had = platform::GetEnvironment("TMPDIR", &old);
    platform::SetEnvironment("TMPDIR", "/var/tmp");
    EXPECT_EQ(platform::TempDirectory(), "/var/tmp/");
    // An empty TMPDIR is treated like none and falls back to /tmp, rather than giving a bare "/".
    platform::SetEnvironment("TMPDIR", "");
    EXPECT_EQ(platform::TempDirectory(), "/tmp/");
    if (had)
        platform::SetEnvironment("TMPDIR", old);
    else
        platform::UnsetEnvironment("TMPDIR");
}
#endif

TEST(Paths, ModuleVersion)
{
    WORD version[4] = {};
    ASSERT_TRUE(platform::ModuleVersion(reinterpret_cast<const void*>(&IsAbsolute), version));
    // Windows: the test program's own version resource (version.rc); POSIX: the project's version.
    const WORD expected[4] = {DAXEL_TEST_VERSION_0, DAXEL_TEST_VERSION_1, DAXEL_TEST_VERSION_2, DAXEL_TEST_VERSION_3};
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(version[i], expected[i]) << i;
    EXPECT_FALSE(platform::ModuleVersion(nullptr, version));
}

TEST(Files, ExclusiveCreateRefusesAnExistingFile)
{
    TempFile file("exclusive");
    EXPECT_FALSE(platform::FileExists(file.path));
    EXPECT_TRUE(platform::CreateFileExclusive(file.path));
    EXPECT_TRUE(platform::FileExists(file.path));
    EXPECT_FALSE(platform::CreateFileExclusive(file.path));

    // Filled beforehand so that the check below shows the read replaces the old contents; an
    // untouched or appended string would still hold "stale".
    std::string contents = "stale";
    ASSERT_TRUE(platform::ReadWholeFile(file.path, &contents));
    EXPECT_EQ(contents, "");  // created empty

    EXPECT_TRUE(platform::RemoveFile(file.path));
    EXPECT_FALSE(platform::FileExists(file.path));
    EXPECT_FALSE(platform::RemoveFile(file.path));
    EXPECT_FALSE(platform::ReadWholeFile(file.path, &contents));
}

TEST(Files, ReadWholeFileIsByteExact)
{
    TempFile file("bytes");
    // The explicit length is needed because the text holds a NUL, where a plain C string would
    // end. It covers the 21 characters and the literal's own terminator, so the file ends in a NUL
    // byte as well.
    const std::string bytes("line\r\nnul\0here\n\x1A\xFF end", 22);
    // The temporary stream is destroyed at the end of the statement, which flushes and closes the
    // file before it is read. Binary mode keeps Windows from turning LF into CR LF.
    std::ofstream(file.path, std::ios::binary) << bytes;
    std::string contents;
    ASSERT_TRUE(platform::ReadWholeFile(file.path, &contents));
    EXPECT_EQ(contents, bytes);
}

TEST(Profile, PrivateProfileIntegers)
{
    TempFile file("profile.ini");
    std::ofstream(file.path, std::ios::binary) << "; warm-up overrides\r\n"
                                                  "[Flatbed]\r\n"
                                                  "ODUpperBound=250\r\n"
                                                  "Spaced = 42 \r\n"
                                                  "Negative=-17\r\n"
                                                  "Plus=+5\r\n"
                                                  "Trailing=12abc\r\n"
                                                  "Word=abc\r\n"
                                                  "Empty=\r\n"
                                                  "Quoted=\"77\"\r\n"
                                                  "Twice=1\r\n"
                                                  "Twice=2\r\n"
                                                  "[ POSITIVE ]\r\n"
                                                  "ODUpperBound=310\r\n"
                                                  "[Other]\n"
                                                  "Only=9\n";
    struct Case {
        const char* section;
        const char* key;
        int expected;
    };
    // An expected 300 means that the default came back: no key in the file has that value.
    const Case cases[] = {
        {"Flatbed", "ODUpperBound", 250},
        {"FLATBED", "odupperbound", 250},  // section and key ignore case
        {"Positive", "ODUpperBound", 310},
        {"Flatbed", "Spaced", 42},
        {"Flatbed", "Negative", -17},
        {"Flatbed", "Plus", 5},
        {"Flatbed", "Trailing", 12},   // leading digits only
        {"Flatbed", "Word", 0},        // present but no number
        {"Flatbed", "Empty", 300},     // empty counts as missing
        {"Flatbed", "Quoted", 77},
        {"Flatbed", "Twice", 1},       // the first one wins
        {"Flatbed", "Missing", 300},
        {"Flatbed", "Only", 300},      // in another section
        {"POSITIVE2", "ODUpperBound", 300},
        {"Other", "Only", 9},          // LF line ends too
    };
    for (const Case& c : cases)
        EXPECT_EQ(platform::GetPrivateProfileInt(c.section, c.key, 300, file.path), c.expected)
            << c.section << "/" << c.key;
    EXPECT_EQ(platform::GetPrivateProfileInt("Flatbed", "ODUpperBound", 300, file.path + ".missing"), 300);
}

TEST(Clock, VirtualSleepAdvancesAtOnce)
{
    platform::CVirtualClock clock;
    platform::IClock* real = platform::RealClock();
    const uint64_t realStart = real->GetMicroseconds();
    clock.Sleep(600000);  // ten minutes of virtual time
    EXPECT_EQ(clock.GetTickCount(), 600000u);
    EXPECT_EQ(clock.GetMicroseconds(), 600000000u);
    // Advance counts microseconds while Sleep counts milliseconds: 600000000 + 1500 is 600001500
    // us, which the tick count cuts to 600001 ms.
    clock.Advance(1500);
    EXPECT_EQ(clock.GetTickCount(), 600001u);  // whole milliseconds only
    EXPECT_LT(real->GetMicroseconds() - realStart, 5000000u);

    // The tick count wraps at 2^32 ms like GetTickCount; differences stay right across it.
    platform::CVirtualClock nearWrap((uint64_t{1} << 32) * 1000 - 20000);
    // The clock starts 20 ms before the wrap, at tick 4294967276. Fifty milliseconds later the
    // tick is 30, smaller than before, yet 30 - 4294967276 in 32-bit unsigned arithmetic is 50.
    const DWORD before = nearWrap.GetTickCount();
    nearWrap.Sleep(50);
    EXPECT_LT(nearWrap.GetTickCount(), before);
    EXPECT_EQ(static_cast<DWORD>(nearWrap.GetTickCount() - before), 50u);
}

TEST(Clock, RealSleepTakesRealTime)
{
    platform::IClock* clock = platform::RealClock();
    ASSERT_EQ(clock, platform::RealClock());
    const DWORD ticks = clock->GetTickCount();
    const uint64_t micros = clock->GetMicroseconds();
    clock->Sleep(60);
    // Only lower bounds are checked, since a busy machine may sleep far longer than asked. The
    // tick bound is looser than the microsecond bound because of its coarse steps.
    EXPECT_GE(static_cast<DWORD>(clock->GetTickCount() - ticks), 40u);  // GetTickCount steps by ~16 ms
    EXPECT_GE(clock->GetMicroseconds() - micros, 55000u);
}

TEST(SharedLogSection, SeenByASecondProcess)
{
    volatile LONG* section = platform::SharedLogSection();
    ASSERT_NE(section, nullptr);
    ASSERT_EQ(section, platform::SharedLogSection());  // mapped once
    // A value no real process or thread id takes. Other test programs that log may write the
    // section too; they store ids, and only in the instant of a banner.
    const LONG marker = static_cast<LONG>(0x7A000000 | (platform::CurrentProcessId() & 0xFFFFFF));
    // The old value is kept and written back at the end, because the section is shared with other
    // processes. The checks in between are EXPECT, so a failure does not skip the restore.
    const LONG old = platform::AtomicExchange(&section[1], marker);
    EXPECT_EQ(platform::AtomicRead(&section[1]), marker);
    EXPECT_EQ(platform_test::RunChild("read-shared", {std::to_string(static_cast<unsigned long>(marker))}), 0);
    platform::AtomicExchange(&section[1], old);
}

TEST(ChildProcess, ArgumentsArriveWholeAndExitCodesComeBack)
{
    EXPECT_EQ(platform_test::RunChild("echo-args", platform_test::kTrickyArguments), 0);
    // An unknown role ends with 2, which shows that a child's own exit code is passed through and
    // not just success or failure.
    EXPECT_EQ(platform_test::RunChild("no-such-role", {}), 2);

    platform::ChildProcess missing;
    EXPECT_FALSE(missing.Start(platform::TempDirectory() + "no-such-program.exe", {}));
    EXPECT_FALSE(missing.IsRunning());
}

TEST(DynamicLibrary, OpensSystemLibraryAndFindsSymbols)
{
#ifdef _WIN32
    const char* system = "kernel32.dll";
    const char* symbol = "GetTickCount";
#else
    const char* system = "libc.so.6";
    const char* symbol = "strlen";
#endif
    platform::DynamicLibrary library;
    ASSERT_TRUE(library.Open(system));
    const void* address = library.Symbol(symbol);
    ASSERT_NE(address, nullptr);
    // The path of a library (not the program), as the driver module finds its own.
    const std::string path = platform::ModulePath(address);
    EXPECT_TRUE(IsAbsolute(path)) << path;
    EXPECT_NE(path, platform::ProcessExecutablePath());
    EXPECT_TRUE(platform::FileExists(path)) << path;
    // Windows may report the file name in capitals, so the path is compared in lower case. The
    // cast to unsigned char is needed because tolower is undefined for negative values.
    std::string lower = path;
    for (char& c : lower)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    const std::string name = system;
    // Matches the whole file name and not just an ending: the character before it must be a
    // separator, so "/lib/xlibc.so.6" would fail. The size test comes first and keeps both index
    // computations from going below zero.
    EXPECT_TRUE(lower.size() > name.size() && lower.compare(lower.size() - name.size(), name.size(), name) == 0 &&
                (lower[lower.size() - name.size() - 1] == '/' || lower[lower.size() - name.size() - 1] == '\\'))
        << path;
    EXPECT_EQ(library.Symbol("NoSuchSymbolInThisLibrary"), nullptr);
    library.Close();
    EXPECT_FALSE(library.IsOpen());
    // A closed library must answer null instead of looking the symbol up through the old handle.
    EXPECT_EQ(library.Symbol(symbol), nullptr);

    EXPECT_FALSE(library.Open(platform::TempDirectory() + platform::DynamicLibraryFileName("no-such-library")));
#ifdef _WIN32
    EXPECT_EQ(platform::DynamicLibraryFileName("qxcombine"), "qxcombine.dll");
#else
    EXPECT_EQ(platform::DynamicLibraryFileName("qxcombine"), "libqxcombine.so");
#endif
}
