// Under Wine: the log sink delivers every entry to the registered log collector, from the creating and another thread.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "diagnostics/collector/collector_ids.h"
#include "diagnostics/log.h"
#include "logcollector.h"
#include "platform/registry.h"
#include "platform/system.h"
#include "../../unit/diagnostics/log_test_support.h"

namespace {

// Checks that log entries reach a COM log collector, by reading back the file that the collector
// writes. The fixture registers the collector module and stores the file's path in the registry
// before a test creates its first log. A test then configures the log, writes to it inside a block
// and parses the file after the block has destroyed the log. Each parsed record carries the
// process id, the announced length and the text, to be compared with what was written and with the
// log file.
struct Record {
    DWORD processId = 0;
    DWORD length = 0;
    std::string text;
};

// The collector's file: "PID=0x<hex> Length=<n>\n", the n - 1 bytes of text, "\n".
std::vector<Record> ReadRecords(const std::string& path)
{
    std::string raw;
    std::vector<Record> records;
    // A missing file gives an empty list, the same as an empty file.
    if (!platform::ReadWholeFile(path, &raw))
        return records;
    size_t pos = 0;
    while (pos < raw.size()) {
        const size_t eol = raw.find('\n', pos);
        EXPECT_NE(eol, std::string::npos);
        if (eol == std::string::npos)
            break;
        Record r;
        unsigned long pid = 0;
        unsigned long length = 0;
        EXPECT_EQ(std::sscanf(raw.substr(pos, eol - pos).c_str(), "PID=0x%lx Length=%lu", &pid, &length), 2);
        r.processId = static_cast<DWORD>(pid);
        r.length = static_cast<DWORD>(length);
        // A length of 0 would wrap in the subtraction below, and a length past the end marks a
        // cut-off record. Parsing stops in both cases.
        if (length == 0 || eol + length + 1 > raw.size() + 1)
            break;
        r.text = raw.substr(eol + 1, length - 1);
        // For "PID=0x1A Length=4\nabc\n" the header ends at 17, the text is the 3 bytes from 18,
        // and the closing newline stands at 21.
        pos = eol + 1 + (length - 1);
        EXPECT_EQ(raw[pos], '\n');
        pos += 1;
        records.push_back(r);
    }
    return records;
}

using DllFunction = HRESULT(STDAPICALLTYPE*)();

class CollectorTest : public logtest::LogFileTest {
protected:
    void SetUp() override
    {
        // The base class goes first, because the collector's path is built from its m_path.
        LogFileTest::SetUp();
        ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED)));
        ASSERT_TRUE(m_module.Open("qxlogcollector.dll"));
        auto registerServer = reinterpret_cast<DllFunction>(m_module.Symbol("DllRegisterServer"));
        ASSERT_NE(registerServer, nullptr);
        ASSERT_EQ(registerServer(), S_OK);
        m_collectorFile = m_path + ".collector";
        // A file left by an earlier run would add old records and break the test that expects no
        // file.
        platform::RemoveFile(m_collectorFile);
        ASSERT_TRUE(platform::RegistryWriteString(platform::Hive::LocalMachine, kCollectorSettingsKey,
                                                  kCollectorFileValue, m_collectorFile));
    }
    void TearDown() override
    {
        LogFileTest::TearDown();
        CoUninitialize();
        platform::RemoveFile(m_collectorFile);
    }

    // Stays open for the whole test, since the entry points taken from it are called directly. It
    // is destroyed after TearDown, and so after CoUninitialize.
    platform::DynamicLibrary m_module;
    std::string m_collectorFile;
};

TEST_F(CollectorTest, EveryEntryArrivesWithProcessIdAndLength)
{
    // The flags 0x5 are 0x1, the file, plus 0x4, the collector. The next test sets 0x1 alone.
    Configure({1, 0xFFFFFFFF, 0x5, std::nullopt});
    {
        CLog log;
        log.WriteLine("from the creating thread");
        log.WriteFormatted(0x80000002, "formatted %d", 42);
        std::thread other([&log] {
            CoInitializeEx(nullptr, COINIT_MULTITHREADED);
            log.WriteLine("shared sink, another thread");
            {
                CLog own;  // constructed on this thread: its collector comes from the global table
                own.WriteLine(0x10000002, "own sink, another thread");
            }
            CoUninitialize();
        });
        // Joining before the last entry is opened fixes the order of the five records.
        other.join();
        // This entry is not closed by hand. Destroying the log at the end of the block has to
        // deliver it.
        CLogEntry* pending = log.OpenEntry();
        ASSERT_NE(pending, nullptr);
        *pending << "pending at destruction\n" << std::ends;
    }
    Unconfigure();

    const std::vector<Record> records = ReadRecords(m_collectorFile);
    std::string concatenated;
    for (const Record& r : records) {
        EXPECT_EQ(r.processId, platform::CurrentProcessId());
        EXPECT_EQ(r.length, r.text.size() + 1);
        concatenated += r.text;
    }
    const std::vector<std::string> lines = {"from the creating thread\n", "formatted 42\n",
                                            "shared sink, another thread\n", "own sink, another thread\n",
                                            "pending at destruction\n"};
    // Has to stop the test on a mismatch, because the loop indexes both lists by the same number.
    ASSERT_EQ(records.size(), lines.size());
    for (size_t i = 0; i < lines.size(); ++i)
        EXPECT_EQ(logtest::StripBanners(records[i].text), lines[i]) << i;
    // The collector sees exactly what the file got (the file in text mode, with CR LF).
    EXPECT_EQ(concatenated, Log());

    auto canUnload = reinterpret_cast<DllFunction>(m_module.Symbol("DllCanUnloadNow"));
    ASSERT_NE(canUnload, nullptr);
    // With both logs destroyed, no collector object may be left to hold the module.
    EXPECT_EQ(canUnload(), S_OK);
}

TEST_F(CollectorTest, WithoutTheCollectorBitNothingIsDelivered)
{
    Configure({1, 0xFFFFFFFF, 0x1, std::nullopt});
    {
        CLog log;
        log.WriteLine(0x80000002, "file only");
    }
    EXPECT_FALSE(platform::FileExists(m_collectorFile));
    EXPECT_EQ(logtest::StripBanners(Log()), "file only\n");
}

TEST_F(CollectorTest, RegistrationForEveryApartmentAndItsRemoval)
{
    std::string path;
    const std::string key = "CLSID\\" + platform::GuidToRegistryText(CLSID_LogCollector) + "\\InprocServer32";
    ASSERT_TRUE(platform::RegistryReadString(platform::Hive::ClassesRoot, key, "", &path));
    // The registered path may include a directory, so the file name is searched for instead of
    // compared.
    EXPECT_NE(path.find("qxlogcollector.dll"), std::string::npos);
    std::string model;
    ASSERT_TRUE(platform::RegistryReadString(platform::Hive::ClassesRoot, key, "ThreadingModel", &model));
    EXPECT_EQ(model, "Both");

    auto unregisterServer = reinterpret_cast<DllFunction>(m_module.Symbol("DllUnregisterServer"));
    ASSERT_NE(unregisterServer, nullptr);
    ASSERT_EQ(unregisterServer(), S_OK);
    EXPECT_FALSE(platform::RegistryReadString(platform::Hive::ClassesRoot, key, "", &path));
    ILogCollector* collector = nullptr;
    // The module is still loaded in this process, so the failure comes from the missing
    // registration.
    EXPECT_TRUE(FAILED(CoCreateInstance(CLSID_LogCollector, nullptr, CLSCTX_ALL, IID_ILogCollector,
                                        reinterpret_cast<void**>(&collector))));
    EXPECT_EQ(collector, nullptr);
}

}  // namespace
