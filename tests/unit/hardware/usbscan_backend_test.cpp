// The usbscan backend through the real Win32 calls: absent devices and paths that are no scanner.
#include <gtest/gtest.h>

#include <string>

#include "hardware/usb.h"
#include "platform/system.h"

namespace {

TEST(UsbscanBackend, MissingDeviceIsReportedCleanly)
{
    CUsb usb;
    EXPECT_EQ(usb.Open("\\\\.\\Usbscan97"), 0);
    EXPECT_EQ(usb.GetOpenResult(), USB_ERROR_NO_DEVICE);
    EXPECT_EQ(usb.GetDeviceHandle(), CUsb::InvalidHandle());
}

// A file opens, but its descriptor request fails: the handle is closed again and the object
// stays closed (a second open of the same file with no sharing proves the handle is gone).
TEST(UsbscanBackend, FailedDescriptorClosesTheHandle)
{
    std::string path = platform::TempDirectory() + "daxel-usbscan-test.bin";
    ASSERT_TRUE(platform::RemoveFile(path) || !platform::FileExists(path));
    ASSERT_TRUE(platform::CreateFileExclusive(path));
    std::string devicePath = "\\\\?\\" + path;
    CUsb usb;
    EXPECT_EQ(usb.Open(devicePath.c_str()), 0);
    EXPECT_NE(usb.GetOpenResult(), USB_OK);
    EXPECT_FALSE(usb.IsOpen());
    BYTE b = 0;
    EXPECT_EQ(usb.ReadRegisters(0x8E, 1, &b, 0x0B), 0);
    EXPECT_TRUE(platform::RemoveFile(path));  // fails while a handle is still open
}

}  // namespace
