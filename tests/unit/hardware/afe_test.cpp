// The front end's register cache and its six-byte writes through the controller's stream.
#include <gtest/gtest.h>

#include "hardware/gl122.h"
#include "hardware/usb.h"
#include "hardware/wm8196.h"
#include "usb_recorder.h"

namespace {

using Bytes = std::vector<BYTE>;

// Builds the expected streams of the other tests with the front end's own encoder. Only the
// AfeEncoding test compares that encoder with literal bytes.
Bytes Encoded(int reg, WORD value)
{
    Bytes bytes(CAfe::kEncodedBytes);
    CAfe::EncodeWrite(reg, value, bytes.data());
    return bytes;
}

class AfeTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The order matters: the chip works through the open device and the front end through the
        // open chip.
        ASSERT_TRUE(usb.Open(rec.Path().c_str()));
        ASSERT_TRUE(chip.Open(&usb));
        ASSERT_TRUE(afe.Open(&chip));
        // Drops whatever opening has sent, so the tests count just their own requests.
        rec.ClearRecords();
    }
    // Members are destroyed in reverse order, so the front end, chip and device go before the
    // recorder they work on.
    CUsbRecorder rec{"afe"};
    CUsb usb;
    CGL122 chip;
    CWM8196 afe;
};

TEST(AfeEncoding, SixBytesThroughTheFrontEndRegisters)
{
    // The six bytes are three controller register writes: 0x51 gets the front end register, 0x3A
    // the high byte and 0x3B the low byte. The value 0x004B thus splits into 0x00 and 0x4B.
    EXPECT_EQ(Encoded(0x28, 0x004B), (Bytes{0x51, 0x28, 0x3A, 0x00, 0x3B, 0x4B}));
    EXPECT_EQ(Encoded(0x01, 0xA5C3), (Bytes{0x51, 0x01, 0x3A, 0xA5, 0x3B, 0xC3}));
}

TEST_F(AfeTest, WriteListSendsNinePairsInOneRequest)
{
    // Register and value alternate, and the length passed counts integers: 18 integers are 9
    // writes of 6 bytes, 54 in all, which fits in one request of 64.
    const int list[] = {0x01, 0x03, 0x02, 0x20, 0x03, 0x3F, 0x20, 0x80, 0x21,
                        0x81, 0x22, 0x82, 0x28, 0x14B, 0x29, 0x4C, 0x2A, 0x4D};
    ASSERT_EQ(afe.WriteList(list, 18), 1);
    auto writes = rec.Records(UsbRecord::ControlWrite);
    ASSERT_EQ(writes.size(), 1u);
    EXPECT_EQ(writes[0].value, 0x83u);
    EXPECT_EQ(writes[0].length, 54u);
    Bytes expected;
    for (int i = 0; i < 18; i += 2) {
        Bytes one = Encoded(list[i], static_cast<WORD>(list[i + 1]));
        expected.insert(expected.end(), one.begin(), one.end());
    }
    EXPECT_EQ(writes[0].data, expected);
    // Loaded into the cache but not dirty; the controller's own cache is untouched.
    EXPECT_EQ(afe.GetCached(0x28), 0x14B);
    EXPECT_EQ(afe.GetDirtyCount(), 0);
    EXPECT_EQ(chip.GetCached(0x51), 0);
    EXPECT_EQ(chip.GetDirtyCount(), 0);
    // A list write leaves nothing dirty, so this flush succeeds without a request and the record
    // count stays at 1.
    ASSERT_EQ(afe.Flush(), 1);
    EXPECT_EQ(rec.Records().size(), 1u);
    // An empty list counts as success, not as an error.
    EXPECT_EQ(afe.WriteList(list, 0), 1);
    EXPECT_EQ(rec.Records().size(), 1u);
}

TEST_F(AfeTest, ApplyListKeepsTheFirstPlaceAndSendsTheLatestValue)
{
    afe.SetCached(0x20, 0x0001);
    afe.SetCached(0x21, 0x0002);
    // 0x20 is already dirty, so the list changes its value but not its place. It still goes first,
    // now with 0x0105, and the newly dirtied 0x22 goes last.
    const int list[] = {0x22, 0x0030, 0x20, 0x0105};
    afe.ApplyList(list, 4);
    ASSERT_EQ(afe.Flush(), 1);
    Bytes expected = Encoded(0x20, 0x0105);
    for (const Bytes& one : {Encoded(0x21, 0x0002), Encoded(0x22, 0x0030)})
        expected.insert(expected.end(), one.begin(), one.end());
    EXPECT_EQ(rec.WrittenStream(0x83), expected);
}

TEST_F(AfeTest, FlushOfNothingSendsNothing)
{
    ASSERT_EQ(afe.Flush(), 1);
    EXPECT_TRUE(rec.Records().empty());
}

TEST_F(AfeTest, ElevenWritesSpanTwoRequests)
{
    // Registers 0x20 to 0x2A are 11 writes of 6 bytes, or 66 bytes, so the stream splits into 64
    // and 2.
    for (int reg = 0x20; reg < 0x2B; ++reg)
        afe.SetCached(reg, static_cast<WORD>(reg * 3));
    ASSERT_EQ(afe.Flush(), 1);
    auto writes = rec.Records(UsbRecord::ControlWrite);
    ASSERT_EQ(writes.size(), 2u);
    EXPECT_EQ(writes[0].length, 64u);
    EXPECT_EQ(writes[1].length, 2u);
    Bytes stream = rec.WrittenStream(0x83);
    // The last write is cut by the request border, four bytes before it and two after. Only the
    // joined stream shows it whole.
    EXPECT_EQ(Bytes(stream.end() - 6, stream.end()), Encoded(0x2A, 0x2A * 3));
}

TEST_F(AfeTest, FailedFlushIsNotRepeated)
{
    afe.SetCached(0x28, 0x0050);
    rec.Fail();
    EXPECT_EQ(afe.Flush(), 0);
    // The dirty marks are gone even though the write failed, while the cached value stays. A
    // caller who wants the value sent must mark the register again.
    EXPECT_EQ(afe.GetDirtyCount(), 0);
    EXPECT_EQ(afe.GetCached(0x28), 0x0050);
    // A failed request closes the device, so it must be opened again before the second flush can
    // prove anything.
    ASSERT_TRUE(usb.Open(rec.Path().c_str()));
    rec.ClearRecords();
    ASSERT_EQ(afe.Flush(), 1);
    EXPECT_TRUE(rec.Records().empty());
}

TEST_F(AfeTest, RegisterFilesOfTheFrontEnds)
{
    EXPECT_EQ(afe.GetCount(), 44);
    // With 44 registers the valid numbers are 0x00 to 0x2B; 0x2C is the first one outside and is
    // ignored.
    afe.SetCached(0x2C, 1);  // past the WM8196's last register
    EXPECT_EQ(afe.GetDirtyCount(), 0);
    CAfe generic;
    ASSERT_EQ(generic.Open(&chip), 1);
    EXPECT_EQ(generic.GetCount(), 48);
    EXPECT_EQ(generic.Open(nullptr), 0);
    CWM8196 detached;
    // Init sets up the register file without a controller. The change that follows is needed
    // because a flush with nothing dirty would have nothing to send.
    detached.Init(44);
    detached.SetCached(0x01, 1);
    EXPECT_EQ(detached.Flush(), 0);  // no controller to write through
}

}  // namespace
