// The libusb backend against a stand-in for libusb: device lookup, endpoints, request mapping, failures.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "hardware/libusb_seam.h"
#include "hardware/usb.h"

namespace {

// One device on the fake bus.
struct FakeDevice {
    LibusbSeamDeviceInfo info;
    std::vector<LibusbSeamInterface> interfaces;
    // Returned by the seam's open function, where 0 means success. The call is logged as "open"
    // either way.
    int openResult = 0;
    // Returned by the claim function. Any value but 0 leaves the fake's claimed number untouched.
    int claimResult = 0;
};

// One control transfer as the fake received it. The bytes are copied before a reply is written, so
// for a read they show the buffer as the caller passed it in.
struct ControlCall {
    BYTE requestType, request;
    WORD value, index, length;
    std::vector<BYTE> data;
    unsigned timeout;
};

struct BulkCall {
    BYTE endpoint;
    int length;
    unsigned timeout;
};

// Stands behind the opaque transfer pointer of the seam. It counts the polls that still have to
// report "not done".
struct FakeTransfer {
    int pendingPolls;
};

// The fake libusb; one at a time, reached through the seam's plain functions.
struct FakeLibusb {
    std::vector<FakeDevice> devices;
    std::vector<std::string> calls;
    std::vector<ControlCall> controls;
    std::vector<BulkCall> bulks;
    int controlResult = 0;  // < 0: every control transfer fails so
    // Copied into the transfer when it starts, so a test has to set it before StartAsyncRead. The
    // status and byte count below are read at each poll instead.
    int asyncPendingPolls = 0;
    int asyncStatus = 0;
    int asyncActual = 0;
    BYTE asyncEndpoint = 0;
    // Number of the interface now claimed, or -1 when none is.
    int claimed = -1;
    FakeTransfer transfer{};
    // True from the start of an asynchronous transfer until the seam's free function runs, which
    // lets tests see that a transfer was given back.
    bool transferLive = false;

    // The seam holds plain function pointers, and lambdas without captures are the only ones that
    // convert to them. They therefore find the fake through this pointer, which must be set before
    // any seam call.
    static FakeLibusb* current;

    static FakeDevice* Dev(void* device) { return static_cast<FakeDevice*>(device); }

    // Builds the function table once and returns the same one each time. The entries are
    // positional, so their order has to follow the members of LibusbSeam.
    static const LibusbSeam* Seam()
    {
        static const LibusbSeam seam = {
            [](void** context) {
                current->calls.push_back("init");
                *context = current;
                return 0;
            },
            [](void*) { current->calls.push_back("exit"); },
            [](void*, void*** list) {
                // The list entries point into the devices vector, and an opened handle is the same
                // pointer. Adding or removing devices while one is open would leave it dangling.
                auto* devices = new void*[current->devices.size() + 1];
                for (size_t i = 0; i < current->devices.size(); ++i)
                    devices[i] = &current->devices[i];
                *list = devices;
                return static_cast<long>(current->devices.size());
            },
            [](void** list) { delete[] list; },
            [](void* device, LibusbSeamDeviceInfo* info) {
                *info = Dev(device)->info;
                return 0;
            },
            [](void* device, LibusbSeamInterface* interfaces, int max) {
                // Copies no more than max entries, and returns how many were copied rather than
                // how many exist.
                int n = 0;
                for (const auto& i : Dev(device)->interfaces)
                    if (n < max)
                        interfaces[n++] = i;
                return n;
            },
            [](void* device, void** handle) {
                current->calls.push_back("open");
                *handle = device;
                return Dev(device)->openResult;
            },
            [](void*) { current->calls.push_back("close"); },
            [](void* handle, int number) {
                current->calls.push_back("claim " + std::to_string(number));
                if (Dev(handle)->claimResult == 0)
                    current->claimed = number;
                return Dev(handle)->claimResult;
            },
            [](void*, int number) {
                current->calls.push_back("release " + std::to_string(number));
                current->claimed = -1;
                return 0;
            },
            [](void*, BYTE type, BYTE request, WORD value, WORD index, BYTE* data, WORD length, unsigned timeout) {
                current->controls.push_back(
                    {type, request, value, index, length, std::vector<BYTE>(data, data + length), timeout});
                if (current->controlResult < 0)
                    return current->controlResult;
                // Bit 0x80 of the request type marks a transfer from device to host. Only then is
                // the buffer filled, with 0xA0, 0xA1, 0xA2 and so on, so a test can tell which
                // byte landed where.
                if (type & 0x80)
                    for (WORD i = 0; i < length; ++i)
                        data[i] = static_cast<BYTE>(0xA0 + i);
                return static_cast<int>(length);
            },
            [](void*, BYTE endpoint, BYTE*, int length, int* transferred, unsigned timeout) {
                current->bulks.push_back({endpoint, length, timeout});
                *transferred = length;
                return 0;
            },
            [](void*, BYTE endpoint, BYTE*, int, LibusbSeamTransfer** transfer) {
                current->asyncEndpoint = endpoint;
                current->transfer = {current->asyncPendingPolls};
                current->transferLive = true;
                *transfer = reinterpret_cast<LibusbSeamTransfer*>(&current->transfer);
                return 0;
            },
            [](void*, LibusbSeamTransfer* transfer, int* done, int* status, int* actual) {
                // The count is compared before it is lowered: with 1 pending poll the first call
                // sees 1 and reports not done, the second sees 0 and reports done. Status and byte
                // count are filled in even while the transfer is pending.
                auto* t = reinterpret_cast<FakeTransfer*>(transfer);
                *done = t->pendingPolls-- <= 0;
                *status = current->asyncStatus;
                *actual = current->asyncActual;
                return 0;
            },
            [](void*, LibusbSeamTransfer*) { current->calls.push_back("cancel"); },
            [](LibusbSeamTransfer*) { current->transferLive = false; },
        };
        return &seam;
    }
};
FakeLibusb* FakeLibusb::current = nullptr;

// Builds an interface from pairs of endpoint address and attributes. The value-initialised struct
// starts bNumEndpoints at 0, and the loop uses it as the write position. The list must fit the
// endpoints array.
LibusbSeamInterface Interface(int number, std::initializer_list<std::pair<BYTE, BYTE>> endpoints)
{
    LibusbSeamInterface i{};
    i.bInterfaceNumber = number;
    for (auto [address, attributes] : endpoints)
        i.endpoints[i.bNumEndpoints++] = {address, attributes};
    return i;
}

// A scanner at bus 3, address 7: interface 0 has only an interrupt pipe, interface 1 the data pipes.
FakeDevice Scanner()
{
    FakeDevice d{{3, 7, 0x04A9, 0x220E, 0x0100}, {}};
    d.interfaces.push_back(Interface(0, {{0x83, 0x03}}));
    // In an endpoint address, bit 0x80 means input, and attributes 0x02 mean bulk and 0x03
    // interrupt. So 0x81 is the bulk input and 0x02 the bulk output.
    d.interfaces.push_back(Interface(1, {{0x83, 0x03}, {0x81, 0x02}, {0x02, 0x02}}));
    return d;
}

// Puts the fake behind CUsb for each test and takes it away afterwards. The members are destroyed
// in reverse order, so usb goes before the fake it talks to.
class LibusbTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        FakeLibusb::current = &fake;
        // A different device with a complete bulk pair comes first on the bus, so a lookup that
        // simply took the first usable device would fail the tests. The scanner is therefore
        // devices[1].
        fake.devices.push_back({{1, 2, 0x1111, 0x2222, 0x0001}, {Interface(0, {{0x81, 0x02}, {0x01, 0x02}})}});
        fake.devices.push_back(Scanner());
        LibusbSetSeam(FakeLibusb::Seam());
    }
    void TearDown() override
    {
        // Closing goes through the seam and the current fake, so it has to happen before both are
        // reset.
        usb.Close();
        LibusbSetSeam(nullptr);
        FakeLibusb::current = nullptr;
    }
    FakeLibusb fake;
    CUsb usb;
};

TEST_F(LibusbTest, PathsNameADeviceByIdOrByBusAndAddress)
{
    struct Case {
        const char* path;
        int result;
    };
    // Ids match in either letter case, and bus and address with or without leading zeros. A half
    // that is not a number, a missing half or one digit too many gives the same result as an
    // absent device.
    const Case cases[] = {
        {"usb:04a9:220e", USB_OK},     {"usb:04A9:220E", USB_OK},         {"usb:003:007", USB_OK},
        {"usb:3:7", USB_OK},           {"usb:04a9:9999", USB_ERROR_NO_DEVICE}, {"usb:3:8", USB_ERROR_NO_DEVICE},
        {"usb:zz:1", USB_ERROR_NO_DEVICE}, {"usb:300:1", USB_ERROR_NO_DEVICE}, {"usb:04a9", USB_ERROR_NO_DEVICE},
        {"usb:04a9:220e0", USB_ERROR_NO_DEVICE},
    };
    for (const Case& c : cases) {
        // Open only tells success (1) from failure (0); the reason is read from GetOpenResult.
        EXPECT_EQ(usb.Open(c.path), c.result == USB_OK ? 1 : 0) << c.path;
        EXPECT_EQ(usb.GetOpenResult(), c.result) << c.path;
        if (c.result == USB_OK) {
            EXPECT_EQ(usb.GetVendorId(), 0x04A9) << c.path;
            EXPECT_EQ(usb.GetProductId(), 0x220E) << c.path;
            EXPECT_EQ(usb.GetDeviceRelease(), 0x0100) << c.path;
        }
        // The same CUsb serves all cases, so each one has to start from a closed device.
        usb.Close();
    }
}

TEST_F(LibusbTest, ClaimsTheDataInterfaceAtOpenAndReleasesItAtClose)
{
    ASSERT_EQ(usb.Open("usb:3:7"), 1);
    // Interface 0 of the scanner offers just an interrupt pipe, so interface 1 with the bulk pair
    // must be the one claimed.
    EXPECT_EQ(fake.claimed, 1);
    usb.Close();
    EXPECT_EQ(fake.calls, (std::vector<std::string>{"init", "open", "claim 1", "release 1", "close", "exit"}));
}

TEST_F(LibusbTest, OpenFailuresAreToldApartAndUnwound)
{
    struct Case {
        const char* name;
        int openResult, claimResult;
        int expected;
        std::vector<std::string> calls;
    };
    // The call lists show how far each attempt got: after a refused open there is no handle to
    // close, and after a refused claim the handle is closed but nothing is released. The context
    // is left with "exit" in every case.
    const Case cases[] = {
        {"not permitted", LIBUSB_SEAM_ERROR_ACCESS, 0, USB_ERROR_ACCESS, {"init", "open", "exit"}},
        {"gone while opening", LIBUSB_SEAM_ERROR_NO_DEVICE, 0, USB_ERROR_NO_DEVICE, {"init", "open", "exit"}},
        {"claimed by another program", 0, LIBUSB_SEAM_ERROR_BUSY, USB_ERROR_BUSY,
         {"init", "open", "claim 1", "close", "exit"}},
    };
    for (const Case& c : cases) {
        // The fake lives through the whole loop, so calls of the previous case would otherwise
        // appear in this comparison.
        fake.calls.clear();
        fake.devices[1].openResult = c.openResult;
        fake.devices[1].claimResult = c.claimResult;
        EXPECT_EQ(usb.Open("usb:04a9:220e"), 0) << c.name;
        EXPECT_EQ(usb.GetOpenResult(), c.expected) << c.name;
        EXPECT_EQ(fake.calls, c.calls) << c.name;
    }
}

TEST_F(LibusbTest, DeviceWithoutBulkPipesIsRefused)
{
    fake.devices[1].interfaces = {Interface(0, {{0x81, 0x02}, {0x83, 0x03}})};  // bulk-in only
    EXPECT_EQ(usb.Open("usb:3:7"), 0);
    // The missing bulk output is noticed from the interface list alone, before the device is
    // opened.
    EXPECT_EQ(fake.calls, (std::vector<std::string>{"init", "exit"}));
}

TEST_F(LibusbTest, RegisterRequestsMapToVendorControlTransfers)
{
    ASSERT_EQ(usb.Open("usb:3:7"), 1);
    BYTE buffer[64] = {};
    ASSERT_EQ(usb.ReadRegisters(0x8E, 1, buffer, 0x1D), 1);
    ASSERT_EQ(usb.ReadRegisters(0x8E, 64, buffer, 0x3F22), 1);
    ASSERT_EQ(usb.ReadRegisters(0x8E, 2, buffer, 0x4122), 1);  // one register and the marker
    const BYTE pairs[] = {0x10, 0x01, 0x11, 0x02};
    ASSERT_EQ(usb.WriteRegisters(0x83, 4, pairs, 0), 1);
    const BYTE one = 0x14;
    ASSERT_EQ(usb.WriteRegisters(0x8C, 1, &one, 0x0F), 1);
    ASSERT_EQ(fake.controls.size(), 5u);
    struct Expected {
        BYTE type, request;
        WORD value, index, length;
    };
    // The first argument travels as the value and the last as the index. Type 0xC0 is a vendor
    // read and 0x40 a vendor write. The one-byte transfers here use request 0x0C, the longer ones
    // 0x04.
    const Expected expected[] = {
        {0xC0, 0x0C, 0x8E, 0x1D, 1},
        {0xC0, 0x04, 0x8E, 0x3F22, 64},
        {0xC0, 0x04, 0x8E, 0x4122, 2},
        {0x40, 0x04, 0x83, 0x0000, 4},
        {0x40, 0x0C, 0x8C, 0x000F, 1},
    };
    for (int i = 0; i < 5; ++i) {
        const ControlCall& call = fake.controls[i];
        EXPECT_EQ(call.requestType, expected[i].type) << i;
        EXPECT_EQ(call.request, expected[i].request) << i;
        EXPECT_EQ(call.value, expected[i].value) << i;
        EXPECT_EQ(call.index, expected[i].index) << i;
        EXPECT_EQ(call.length, expected[i].length) << i;
    }
    EXPECT_EQ(buffer[1], 0xA1);  // the answer lands in the caller's buffer
    EXPECT_EQ(fake.controls[3].data, std::vector<BYTE>(pairs, pairs + 4));
}

TEST_F(LibusbTest, BulkDataUsesTheInterfacesEndpoints)
{
    ASSERT_EQ(usb.Open("usb:3:7"), 1);
    BYTE buffer[16] = {};
    DWORD length = 16;
    ASSERT_EQ(usb.BulkRead(buffer, &length), 1);
    length = 8;
    ASSERT_EQ(usb.BulkWrite(buffer, &length), 1);
    ASSERT_EQ(fake.bulks.size(), 2u);
    EXPECT_EQ(fake.bulks[0].endpoint, 0x81);
    // BulkRead was called without a timeout, so this pins its default.
    EXPECT_EQ(fake.bulks[0].timeout, 1000u);
    EXPECT_EQ(fake.bulks[1].endpoint, 0x02);
    EXPECT_EQ(fake.bulks[1].length, 8);

    fake.asyncPendingPolls = 1;
    fake.asyncActual = 12;
    ASSERT_EQ(usb.StartAsyncRead(buffer, 16), 1);
    EXPECT_EQ(fake.asyncEndpoint, 0x81);
    // Starts at a value the fake never delivers, which proves that a pending poll writes 0 rather
    // than leaving the variable alone.
    DWORD received = 99;
    ASSERT_EQ(usb.PollAsyncRead(&received, 1000), 1);
    EXPECT_EQ(received, 0u);
    // The second poll completes the transfer with 12 of the 16 bytes asked for; a short read still
    // counts as success.
    ASSERT_EQ(usb.PollAsyncRead(&received, 1000), 1);
    EXPECT_EQ(received, 12u);
    EXPECT_FALSE(fake.transferLive);
}

TEST_F(LibusbTest, FailedTransfersCloseTheDevice)
{
    ASSERT_EQ(usb.Open("usb:3:7"), 1);
    fake.controlResult = LIBUSB_SEAM_ERROR_PIPE;
    BYTE b = 0;
    EXPECT_EQ(usb.ReadRegisters(0x8E, 1, &b, 0x0B), 0);
    EXPECT_FALSE(usb.IsOpen());
    EXPECT_EQ(fake.claimed, -1);

    // The same object can be opened again after a failure closed it. The control error is still
    // set, but the asynchronous path does not use it.
    ASSERT_EQ(usb.Open("usb:3:7"), 1);
    fake.asyncPendingPolls = 1;
    fake.asyncStatus = LIBUSB_SEAM_ERROR_NO_DEVICE;
    BYTE buffer[4];
    ASSERT_EQ(usb.StartAsyncRead(buffer, 4), 1);
    DWORD received = 0;
    // The fake already reports the error status here, but the transfer is not done, so the status
    // must not count yet. The next poll is the one that fails.
    ASSERT_EQ(usb.PollAsyncRead(&received, 1000), 1);
    EXPECT_EQ(usb.PollAsyncRead(&received, 1000), 0);
    EXPECT_FALSE(usb.IsOpen());
    EXPECT_FALSE(fake.transferLive);
}

TEST_F(LibusbTest, CloseCancelsAnOutstandingRead)
{
    ASSERT_EQ(usb.Open("usb:3:7"), 1);
    // Far more polls than the test makes, so the read is still outstanding when Close is called.
    fake.asyncPendingPolls = 100;
    BYTE buffer[4];
    ASSERT_EQ(usb.StartAsyncRead(buffer, 4), 1);
    fake.calls.clear();
    usb.Close();
    // The transfer has to be cancelled while its interface is still claimed and its handle open,
    // hence "cancel" comes first.
    EXPECT_EQ(fake.calls, (std::vector<std::string>{"cancel", "release 1", "close", "exit"}));
    EXPECT_FALSE(fake.transferLive);
}

// The real libusb on this machine: a device that is not there is reported as absent.
TEST(LibusbReal, MissingDeviceIsReportedCleanly)
{
    // This test stands outside the fixture and installs no seam, so it depends on TearDown having
    // removed the fake after earlier tests.
    CUsb usb;
    EXPECT_EQ(usb.Open("usb:ffff:fffe"), 0);
    EXPECT_EQ(usb.GetOpenResult(), USB_ERROR_NO_DEVICE);
    EXPECT_FALSE(usb.IsOpen());
}

}  // namespace
