// CUsb's results over the backend table: closing on failure, the bulk limit, the asynchronous read.
#include <gtest/gtest.h>

#include "hardware/usb.h"
#include "usb_recorder.h"

namespace {

// The tests drive CUsb through a scripted CUsbRecorder and check three things: what CUsb returns,
// whether it is still open, and which requests reached the backend and in what order. The fixture
// opens the recorder's path and then drops that record, so a test's first request is record 0. A
// scripted answer is used up by the next control request, bulk request or async start, so answers
// are queued before the call they belong to. Time comes from the recorder's virtual clock, which
// lets limits expire without waiting.
class UsbTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A fatal failure here makes GoogleTest skip the test body, so no test runs on a closed
        // device.
        ASSERT_TRUE(usb.Open(rec.Path().c_str()));
        rec.ClearRecords();
    }
    // Declared before usb because members are destroyed in reverse order: CUsb can still close
    // through the recorder and its clock.
    CUsbRecorder rec{"usb"};
    CUsb usb;
    BYTE buffer[64] = {};
};

TEST(UsbOpen, RefusesPathsWithoutTouchingABackend)
{
    // Its name makes "rec:absent" a path whose prefix is served but whose device does not exist,
    // hence NO_DEVICE instead of NOT_FOUND.
    CUsbRecorder rec{"open"};
    CUsb usb;
    struct Case {
        const char* path;
        int result;
    };
    const Case cases[] = {
        {nullptr, USB_ERROR_INVALID_PARAM},
        {"", USB_ERROR_INVALID_PARAM},
        {"nothing:serves:this", USB_ERROR_NOT_FOUND},
        {"rec:absent", USB_ERROR_NO_DEVICE},
    };
    for (const Case& c : cases) {
        const char* name = c.path ? c.path : "null";
        EXPECT_EQ(usb.Open(c.path), 0) << name;
        EXPECT_EQ(usb.GetOpenResult(), c.result) << name;
        EXPECT_FALSE(usb.IsOpen()) << name;
        EXPECT_EQ(usb.GetDeviceHandle(), CUsb::InvalidHandle()) << name;
    }
    EXPECT_TRUE(rec.Records().empty());
}

TEST(UsbOpen, FailedDescriptorLeavesItClosed)
{
    CUsbRecorder rec{"open"};
    rec.SetOpenResult(USB_ERROR_ACCESS);
    CUsb usb;
    EXPECT_EQ(usb.Open(rec.Path().c_str()), 0);
    EXPECT_EQ(usb.GetOpenResult(), USB_ERROR_ACCESS);
    EXPECT_EQ(usb.GetDeviceHandle(), CUsb::InvalidHandle());
    BYTE b = 0;
    // CUsb itself has to refuse this read: one that reached the backend would add a second record.
    EXPECT_EQ(usb.ReadRegisters(0x8E, 1, &b, 0x0B), 0);
    EXPECT_EQ(rec.Records().size(), 1u);  // the open only
}

TEST(UsbOpen, KeepsTheDescriptorAndTheBackendsClock)
{
    CUsbRecorder rec{"open"};
    rec.SetDescriptor({0x04A9, 0x2206, 0x0302, 0x0409});
    CUsb usb;
    ASSERT_EQ(usb.Open(rec.Path().c_str()), 1);
    EXPECT_EQ(usb.GetVendorId(), 0x04A9);
    EXPECT_EQ(usb.GetProductId(), 0x2206);
    EXPECT_EQ(usb.GetDeviceRelease(), 0x0302);
    EXPECT_NE(usb.GetDeviceHandle(), CUsb::InvalidHandle());
    EXPECT_NE(usb.GetDeviceHandle(), nullptr);
    // Compared by address: while open, CUsb measures time on the backend's clock, and after Close
    // it must have let go of it.
    EXPECT_EQ(usb.GetClock(), &rec.Clock());
    // Opening again closes the first device before the second open.
    ASSERT_EQ(usb.Open(rec.Path().c_str()), 1);
    // Open, close, open: index 1 is the close that the second Open made on its own.
    ASSERT_EQ(rec.Records().size(), 3u);
    EXPECT_EQ(rec.Records()[1].kind, UsbRecord::Close);
    usb.Close();
    usb.Close();  // safe when closed
    EXPECT_FALSE(rec.IsOpen());
    EXPECT_NE(usb.GetClock(), &rec.Clock());
}

TEST_F(UsbTest, ControlRequestsCarryValueIndexAndBytes)
{
    rec.Reply({0x12, 0x55});
    ASSERT_EQ(usb.ReadRegisters(0x8E, 2, buffer, 0x4122), 1);
    EXPECT_EQ(buffer[0], 0x12);
    // No answer is scripted for the write, so it takes the recorder's default success.
    const BYTE pairs[] = {0x10, 0x01, 0x11, 0x02};
    ASSERT_EQ(usb.WriteRegisters(0x83, 4, pairs, 0), 1);
    ASSERT_EQ(rec.Records().size(), 2u);
    const UsbRecord& read = rec.Records()[0];
    EXPECT_EQ(read.kind, UsbRecord::ControlRead);
    EXPECT_EQ(read.value, 0x8Eu);
    EXPECT_EQ(read.index, 0x4122u);
    EXPECT_EQ(read.length, 2u);
    const UsbRecord& write = rec.Records()[1];
    EXPECT_EQ(write.kind, UsbRecord::ControlWrite);
    EXPECT_EQ(write.value, 0x83u);
    EXPECT_EQ(write.data, std::vector<BYTE>(pairs, pairs + 4));
}

// Each kind of transport failure closes the device, and the next request fails without a call.
TEST_F(UsbTest, EveryTransportFailureClosesTheDevice)
{
    struct Case {
        const char* name;
        int (*operation)(CUsb&, BYTE*);
    };
    // Lambdas without captures convert to plain function pointers, so one table holds all five.
    // The bulk cases use a fresh n per call because the length is also an output.
    const Case cases[] = {
        {"control read", [](CUsb& u, BYTE* b) { return u.ReadRegisters(0x8E, 1, b, 0x1D); }},
        {"control write", [](CUsb& u, BYTE* b) { return u.WriteRegisters(0x83, 2, b, 0); }},
        {"bulk read", [](CUsb& u, BYTE* b) { DWORD n = 8; return u.BulkRead(b, &n); }},
        {"bulk write", [](CUsb& u, BYTE* b) { DWORD n = 8; return u.BulkWrite(b, &n); }},
        {"async start", [](CUsb& u, BYTE* b) { return u.StartAsyncRead(b, 8); }},
    };
    for (const Case& c : cases) {
        // The first pass reopens the fixture's open device; later passes reopen after the failure
        // of the pass before.
        ASSERT_EQ(usb.Open(rec.Path().c_str()), 1);
        rec.ClearRecords();
        rec.Fail(USB_ERROR_IO);
        EXPECT_EQ(c.operation(usb, buffer), 0) << c.name;
        EXPECT_FALSE(usb.IsOpen()) << c.name;
        EXPECT_FALSE(rec.IsOpen()) << c.name;
        // The single scripted failure is used up by now, so the recorder would answer further
        // requests with success. A result of 0 together with an unchanged count shows that CUsb
        // refused them itself.
        size_t recorded = rec.Records().size();
        EXPECT_EQ(usb.ReadRegisters(0x8E, 1, buffer, 0x0B), 0) << c.name;
        EXPECT_EQ(c.operation(usb, buffer), 0) << c.name;
        EXPECT_EQ(rec.Records().size(), recorded) << c.name;
    }
}

TEST_F(UsbTest, BulkTransfersGiveUpAfterOneSecond)
{
    // The length goes in as the bytes wanted and comes out as the bytes moved: 16 asked, 3
    // delivered. It is set to 16 again before the write for that reason.
    DWORD length = 16;
    rec.Reply({1, 2, 3});
    ASSERT_EQ(usb.BulkRead(buffer, &length), 1);
    EXPECT_EQ(length, 3u);
    EXPECT_EQ(rec.Records()[0].timeoutMs, 1000u);

    // The backend times out on its clock; CUsb fails and closes.
    rec.Script({USB_ERROR_TIMEOUT, {}, 0, USB_OK, 1000});
    length = 16;
    EXPECT_EQ(usb.BulkWrite(buffer, &length), 0);
    EXPECT_EQ(rec.Records()[1].timeoutMs, 1000u);
    EXPECT_FALSE(usb.IsOpen());
    EXPECT_EQ(usb.WriteRegisters(0x83, 2, buffer, 0), 0);
    // The close that followed the timeout is still the last record, so the refused register write
    // added nothing.
    EXPECT_EQ(rec.Records().back().kind, UsbRecord::Close);
}

TEST_F(UsbTest, AsyncReadInsideItsLimitReportsNothingYet)
{
    // Two polls answer pending and the third completes with the four bytes.
    rec.Script({USB_OK, {9, 8, 7, 6}, 2});
    ASSERT_EQ(usb.StartAsyncRead(buffer, 4), 1);
    // A value no poll would report, so the check below proves that a pending poll stores 0.
    DWORD received = 99;
    rec.Clock().Sleep(400);
    EXPECT_EQ(usb.PollAsyncRead(&received, 500), 1);
    EXPECT_EQ(received, 0u);
    rec.Clock().Sleep(99);  // 499 ms: still inside
    EXPECT_EQ(usb.PollAsyncRead(&received, 500), 1);
    EXPECT_EQ(received, 0u);
    EXPECT_EQ(usb.PollAsyncRead(&received, 500), 1);
    EXPECT_EQ(received, 4u);
    EXPECT_EQ(buffer[3], 6);
    // Reported once: the next poll has nothing outstanding and fails without closing.
    EXPECT_EQ(usb.PollAsyncRead(&received, 500), 0);
    EXPECT_TRUE(usb.IsOpen());
}

TEST_F(UsbTest, AsyncReadPastItsLimitIsCancelledAndCloses)
{
    // Far more pending polls than the test makes, so only the time limit can end this read.
    rec.Script({USB_OK, {1}, 100});
    ASSERT_EQ(usb.StartAsyncRead(buffer, 1), 1);
    DWORD received = 0;
    // Exactly the limit: 499 ms still counted as inside, 500 ms counts as expired.
    rec.Clock().Sleep(500);
    EXPECT_EQ(usb.PollAsyncRead(&received, 500), 0);
    EXPECT_FALSE(usb.IsOpen());
    // Checked from the end, because the polls recorded before the cancel are not what is tested.
    // The cancel must come before the close, while the device is still open.
    auto records = rec.Records();
    ASSERT_GE(records.size(), 3u);
    EXPECT_EQ(records[records.size() - 2].kind, UsbRecord::AsyncCancel);
    EXPECT_EQ(records.back().kind, UsbRecord::Close);
}

TEST_F(UsbTest, AsyncReadLimitHoldsAcrossTheTickWrap)
{
    // The ull suffix keeps the product in 64 bits, where a 32-bit one would overflow. From a clock
    // at zero, the start tick is 4294967195 and 300 ms later it reads 199; the unsigned 32-bit
    // difference is still 300.
    rec.Clock().Advance((0xFFFFFFFFull - 100) * 1000);  // 100 ms before the wrap
    rec.Script({USB_OK, {1}, 5});
    ASSERT_EQ(usb.StartAsyncRead(buffer, 1), 1);
    rec.Clock().Sleep(300);  // past the wrap, 300 ms in
    DWORD received = 0;
    EXPECT_EQ(usb.PollAsyncRead(&received, 1000), 1);
    // Now 1100 ms in, over the limit of 1000, with scripted pending polls still left.
    rec.Clock().Sleep(800);
    EXPECT_EQ(usb.PollAsyncRead(&received, 1000), 0);
}

TEST_F(UsbTest, AsyncReadCompletedAtOnceIsReportedByTheNextPoll)
{
    rec.Script({USB_OK, {5, 6}});
    ASSERT_EQ(usb.StartAsyncRead(buffer, 2), 1);
    DWORD received = 0;
    // A completed read wins over an expired limit, so the data is not lost to a late poll.
    EXPECT_EQ(usb.PollAsyncRead(&received, 0), 1);  // even with no time left
    EXPECT_EQ(received, 2u);
}

TEST_F(UsbTest, OnlyOneAsyncReadAtATime)
{
    DWORD received = 0;
    EXPECT_EQ(usb.PollAsyncRead(&received, 1000), 0);  // none outstanding
    rec.Script({USB_OK, {1}, 1});
    ASSERT_EQ(usb.StartAsyncRead(buffer, 1), 1);
    // Refused before the backend is called, as the single AsyncStart record shows.
    EXPECT_EQ(usb.StartAsyncRead(buffer + 1, 1), 0);
    EXPECT_TRUE(usb.IsOpen());  // the first read is untouched
    EXPECT_EQ(rec.Records(UsbRecord::AsyncStart).size(), 1u);
    EXPECT_EQ(usb.PollAsyncRead(&received, 1000), 1);
    EXPECT_EQ(usb.PollAsyncRead(&received, 1000), 1);
    EXPECT_EQ(received, 1u);
}

TEST_F(UsbTest, AsyncReadThatFailsInFlightCloses)
{
    // The start succeeds, one poll is pending, and then the read completes with an error, unlike
    // Fail(), which makes the start itself fail.
    rec.Script({USB_OK, {}, 1, USB_ERROR_NO_DEVICE});
    ASSERT_EQ(usb.StartAsyncRead(buffer, 8), 1);
    DWORD received = 0;
    EXPECT_EQ(usb.PollAsyncRead(&received, 1000), 1);
    EXPECT_EQ(usb.PollAsyncRead(&received, 1000), 0);
    EXPECT_FALSE(usb.IsOpen());
}

TEST_F(UsbTest, CloseCancelsAnOutstandingRead)
{
    // Ten pending polls keep the read outstanding when Close is called.
    rec.Script({USB_OK, {1}, 10});
    ASSERT_EQ(usb.StartAsyncRead(buffer, 1), 1);
    usb.Close();
    ASSERT_EQ(rec.Records().size(), 3u);
    EXPECT_EQ(rec.Records()[1].kind, UsbRecord::AsyncCancel);
    EXPECT_EQ(rec.Records()[2].kind, UsbRecord::Close);
}

TEST(UsbRegistry, RegisteredBackendsComeBeforeTheBuiltIns)
{
    CUsbRecorder rec{"registry"};
    UsbRegisterBackend(CUsbRecorder::Backend());  // idempotent
    // A null registration must leave the lookups below working.
    UsbRegisterBackend(nullptr);
    EXPECT_EQ(UsbFindBackend("rec:registry"), CUsbRecorder::Backend());
    EXPECT_EQ(UsbFindBackend("unknown:path"), nullptr);
    EXPECT_EQ(UsbFindBackend(nullptr), nullptr);
#ifdef _WIN32
    // Only looked up, not opened, so the test needs no device attached.
    const char* builtinPath = "\\\\.\\Usbscan0";
    const char* builtinName = "usbscan";
#else
    const char* builtinPath = "usb:001:002";
    const char* builtinName = "libusb";
#endif
    const UsbBackend* builtin = UsbFindBackend(builtinPath);
    ASSERT_NE(builtin, nullptr);
    EXPECT_STREQ(builtin->name, builtinName);
}

}  // namespace
