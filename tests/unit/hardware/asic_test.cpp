// The controller register model, byte for byte: dirty list, lists, reads, clock, bulk, areas, image reads.
#include <gtest/gtest.h>

#include <numeric>

#include "hardware/gl122.h"
#include "hardware/usb.h"
#include "usb_recorder.h"

namespace {

using Bytes = std::vector<BYTE>;

// A register read answers the registers, then the marker.
Bytes WithMarker(Bytes registers, BYTE marker = 0x55)
{
    // The marker follows the last register. Tests that need a bad answer pass another value than
    // 0x55.
    registers.push_back(marker);
    return registers;
}

class AsicTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(usb.Open(rec.Path().c_str()));
        ASSERT_TRUE(chip.Open(&usb));
        // Opening may send requests of its own; the tests should count from zero.
        rec.ClearRecords();
    }
    // Returns a copy, so a list fetched earlier does not grow when more requests are recorded.
    std::vector<UsbRecord> Writes() const { return rec.Records(UsbRecord::ControlWrite); }

    // Declared first and therefore destroyed last, after the device and the chip that use it.
    CUsbRecorder rec{"asic"};
    CUsb usb;
    CGL122 chip;
};

TEST(CacheTest, DirtyListKeepsTheOrderOfFirstChange)
{
    CByteReg regs;
    ASSERT_TRUE(regs.Init(8));
    // An empty list answers with the register count, which is never a valid register number, so it
    // cannot be mistaken for register 0.
    EXPECT_EQ(regs.OldestDirty(), 8);  // the head: nothing dirty
    EXPECT_EQ(regs.MarkDirty(3), 1);
    EXPECT_EQ(regs.MarkDirty(5), 1);
    // The result tells whether the state changed: 1 for a newly marked register, 0 for one that is
    // already in the list.
    EXPECT_EQ(regs.MarkDirty(3), 0);
    EXPECT_EQ(regs.MarkDirty(8), 0);  // outside the file
    EXPECT_EQ(regs.GetDirtyCount(), 2);
    EXPECT_EQ(regs.OldestDirty(), 3);
    EXPECT_EQ(regs.ClearDirty(3), 1);
    EXPECT_EQ(regs.ClearDirty(3), 0);
    EXPECT_EQ(regs.OldestDirty(), 5);
    // Clearing gives up the old place, so register 3 now stands behind 5.
    EXPECT_EQ(regs.MarkDirty(3), 1);  // rejoins at the newest end
    EXPECT_EQ(regs.OldestDirty(), 5);
    EXPECT_EQ(regs.Init(4), 1);  // a new file is clean
    EXPECT_EQ(regs.GetDirtyCount(), 0);
    EXPECT_EQ(regs.GetCount(), 4);
}

TEST_F(AsicTest, RegisterDirtiedTwiceIsFlushedOnceAtItsFirstPlace)
{
    chip.SetCached(0x10, 0x01);
    chip.SetCached(0x20, 0x02);
    // The second change updates the value without moving the register, so 0x10 goes out once,
    // before 0x20, with 0x03.
    chip.SetCached(0x10, 0x03);
    ASSERT_EQ(chip.Flush(), 1);
    ASSERT_EQ(Writes().size(), 1u);
    EXPECT_EQ(Writes()[0].value, 0x83u);
    EXPECT_EQ(Writes()[0].index, 0u);
    EXPECT_EQ(Writes()[0].data, (Bytes{0x10, 0x03, 0x20, 0x02}));
    EXPECT_EQ(chip.GetDirtyCount(), 0);
    // Nothing dirty: nothing sent.
    ASSERT_EQ(chip.Flush(), 1);
    EXPECT_TRUE(rec.Records().size() == 1u);
}

TEST_F(AsicTest, LongFlushGoesInRequestsOf64Bytes)
{
    // Each register takes two bytes, number and value, so 40 registers make 80 bytes: one request
    // of 64 and one of 16.
    for (int reg = 0; reg < 40; ++reg)
        chip.SetCached(reg, static_cast<BYTE>(0x80 + reg));
    ASSERT_EQ(chip.Flush(), 1);
    auto writes = Writes();
    ASSERT_EQ(writes.size(), 2u);
    EXPECT_EQ(writes[0].length, 64u);
    EXPECT_EQ(writes[1].length, 16u);
    Bytes stream = rec.WrittenStream(0x83);
    for (int reg = 0; reg < 40; ++reg) {
        // In the joined stream register n stands at offset 2n and its value right after it, so
        // register 39 is at 78 and 79.
        EXPECT_EQ(stream[2 * reg], reg);
        EXPECT_EQ(stream[2 * reg + 1], 0x80 + reg);
    }
}

TEST_F(AsicTest, FailedRequestStopsTheStreamAndClosesTheDevice)
{
    for (int reg = 0; reg < 40; ++reg)
        chip.SetCached(reg, 1);
    // The 80 bytes need two requests: the first is answered normally and the second fails.
    rec.Reply({});
    rec.Fail();
    EXPECT_EQ(chip.Flush(), 0);
    EXPECT_EQ(Writes().size(), 2u);
    EXPECT_FALSE(usb.IsOpen());
    // Later operations fail without a request.
    EXPECT_EQ(chip.WriteRegister(0x01, 2), 0);
    BYTE value = 0;
    EXPECT_EQ(chip.ReadRegister(0x01, &value), 0);
    EXPECT_EQ(rec.Records().size(), 3u);  // two writes and the close
}

TEST_F(AsicTest, CacheOnlyMaskTriples)
{
    struct Case {
        const char* name;
        BYTE cached;
        // Register, mask and value. The mask bits are cleared and the value is then ORed in: 0xFF
        // without 0x07 is 0xF8, and with 0x01 it becomes 0xF9.
        int triple[3];
        BYTE expected;
    };
    const Case cases[] = {
        {"mask clears then sets", 0xFF, {0x1C, 0x07, 0x01}, 0xF9},
        {"value bits outside the mask are set too", 0x00, {0x1C, 0x07, 0x31}, 0x31},
        {"low bytes only", 0xF0, {0x11C, 0x10F, 0x102}, 0xF2},
    };
    for (const Case& c : cases) {
        // Starts each case with a clean register file, so the dirty check at the end sees this
        // case alone.
        ASSERT_TRUE(chip.Init(CGL122::kRegisterCount));
        chip.SetCached(0x1C, c.cached);
        // SetCached has marked the register; without clearing it, the last check could not show
        // that ApplyLists marks it.
        chip.ClearDirty(0x1C);
        chip.ApplyLists(nullptr, 0, c.triple, 3);
        EXPECT_EQ(chip.GetCached(0x1C), c.expected) << c.name;
        EXPECT_EQ(chip.OldestDirty(), 0x1C) << c.name;
    }
    EXPECT_TRUE(rec.Records().empty());  // cache only
}

TEST_F(AsicTest, CacheOnlyListsFlushInListOrder)
{
    const int regs[] = {0x30, 0x01, 0x10, 0x02};
    // 0x30 is in both lists. The register list sets it to 0x01, then the triple clears the high
    // half and adds 0x40, giving 0x41 at its first place. 0x20 is new and goes last.
    const int masks[] = {0x30, 0xF0, 0x40, 0x20, 0x0F, 0x05};
    chip.ApplyLists(regs, 4, masks, 6);
    ASSERT_EQ(chip.Flush(), 1);
    EXPECT_EQ(rec.WrittenStream(0x83), (Bytes{0x30, 0x41, 0x10, 0x02, 0x20, 0x05}));
}

TEST_F(AsicTest, ImmediateListsSendAMaskedRegisterInItsPairOnce)
{
    chip.SetCached(0x50, 0x77);  // a pending change stays pending
    const int regs[] = {0x10, 0xAA, 0x1C, 0xFF, 0x20, 0x01};
    // The triple for 0x1C is merged into the pair already in the register list, so 0xFF goes out
    // as 0xF9 and never as an intermediate value. 0x30 has no pair there and is appended.
    const int masks[] = {0x1C, 0x07, 0x01, 0x30, 0x0F, 0x05};
    ASSERT_EQ(chip.WriteLists(regs, 6, masks, 6), 1);
    auto writes = Writes();
    ASSERT_EQ(writes.size(), 1u);
    EXPECT_EQ(writes[0].data, (Bytes{0x10, 0xAA, 0x1C, 0xF9, 0x20, 0x01, 0x30, 0x05}));
    EXPECT_EQ(chip.GetCached(0x1C), 0xF9);
    // The listed registers are cached but not left dirty; the one remaining mark is the earlier
    // change to 0x50, which was not sent along.
    EXPECT_EQ(chip.GetDirtyCount(), 1);
    EXPECT_EQ(chip.OldestDirty(), 0x50);
}

TEST_F(AsicTest, ImmediateFormWithoutRegisterListAppendsEveryTriple)
{
    // Both triples hit 0x1C, and the second builds on the result of the first: 0x00 becomes 0x01,
    // then 0x21. Without a register list they are not merged, so two pairs come out.
    const int masks[] = {0x1C, 0x0F, 0x01, 0x1C, 0xF0, 0x20};
    BYTE out[6] = {};
    // The return value counts output bytes, not pairs: two pairs are 4.
    ASSERT_EQ(chip.BuildWriteList(nullptr, 0, masks, 6, out), 4);
    EXPECT_EQ(Bytes(out, out + 4), (Bytes{0x1C, 0x01, 0x1C, 0x21}));
    // With nothing in either list nothing is sent.
    EXPECT_EQ(chip.WriteLists(nullptr, 0, nullptr, 0), 1);
    EXPECT_TRUE(rec.Records().empty());
}

TEST_F(AsicTest, ReadsGoInChunksOf63WithTheMarker)
{
    Bytes all(176);
    // Fills in 1 to 176, so each position has its own value and a shifted chunk would be noticed.
    std::iota(all.begin(), all.end(), BYTE{1});
    // A 64-byte answer holds 63 registers and the marker, so 176 registers split into 63, 63 and
    // 50.
    rec.Reply(WithMarker(Bytes(all.begin(), all.begin() + 63)));
    rec.Reply(WithMarker(Bytes(all.begin() + 63, all.begin() + 126)));
    rec.Reply(WithMarker(Bytes(all.begin() + 126, all.end())));
    chip.SetCached(0x90, 0xEE);  // a read drops the pending write
    Bytes got(176);
    ASSERT_EQ(chip.ReadRegisterBlock(0, 176, got.data()), 1);
    auto reads = rec.Records(UsbRecord::ControlRead);
    ASSERT_EQ(reads.size(), 3u);
    // The last request asks for the 50 remaining registers plus the marker.
    const DWORD lengths[] = {64, 64, 51};
    // The high byte is the first register of the chunk, 0, 63 (0x3F) and 126 (0x7E); the low byte
    // 0x22 stays the same.
    const DWORD indexes[] = {0x0022, 0x3F22, 0x7E22};
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(reads[i].value, 0x8Eu);
        EXPECT_EQ(reads[i].length, lengths[i]);
        EXPECT_EQ(reads[i].index, indexes[i]);
    }
    EXPECT_EQ(got, all);
    // The read also fills the cache, including 0x90, where the device's value replaces the pending
    // 0xEE.
    EXPECT_EQ(chip.GetCached(0xAF), all[0xAF]);
    EXPECT_EQ(chip.GetCached(0x90), all[0x90]);
    EXPECT_EQ(chip.GetDirtyCount(), 0);
}

TEST_F(AsicTest, WrongOrMissingMarkerFailsTheRead)
{
    rec.Reply(WithMarker(Bytes(63, 0x11)));
    // The first chunk is good and the second ends in 0x54, so the read fails there and the third
    // chunk is not requested.
    rec.Reply(WithMarker(Bytes(63, 0x22), 0x54));
    Bytes got(176);
    EXPECT_EQ(chip.ReadRegs(got.data(), 0, 176), 0);
    EXPECT_EQ(rec.Records(UsbRecord::ControlRead).size(), 2u);  // stops at the bad chunk
    EXPECT_TRUE(usb.IsOpen());  // the transport itself did not fail

    // A device that answers short leaves the 0xAA placeholder where the marker belongs.
    rec.Reply({0x12});
    BYTE value = 0;
    EXPECT_EQ(chip.ReadRegister(0x05, &value), 0);
}

TEST_F(AsicTest, ReadStartWrapsAt256)
{
    rec.Reply(WithMarker(Bytes(63, 0)));
    rec.Reply(WithMarker(Bytes(7, 0)));
    Bytes got(70);
    ASSERT_EQ(chip.ReadRegs(got.data(), 0xE0, 70), 1);
    auto reads = rec.Records(UsbRecord::ControlRead);
    ASSERT_EQ(reads.size(), 2u);
    EXPECT_EQ(reads[0].index, 0xE022u);
    // The second chunk starts at 0xE0 + 63 = 0x11F, and the register number keeps the low 8 bits,
    // 0x1F.
    EXPECT_EQ(reads[1].index, 0x1F22u);
}

TEST_F(AsicTest, MultiByteValuesAreBigEndian)
{
    // The high byte goes to the lower register: 0x43 to 0x5B and 0xFC to 0x5C. Both are sent at
    // once, so nothing stays dirty.
    ASSERT_EQ(chip.WriteRegisterValue(0x5B, 2, 0x43FC), 1);
    EXPECT_EQ(rec.WrittenStream(0x83), (Bytes{0x5B, 0x43, 0x5C, 0xFC}));
    EXPECT_EQ(chip.GetDirtyCount(), 0);
    // Registers 0x29 to 0x2B in rising order; the first one read becomes the top byte of the
    // value.
    rec.Reply(WithMarker({0x01, 0x02, 0x03}));
    DWORD value = 0;
    ASSERT_EQ(chip.ReadRegisterValue(0x29, 3, &value), 1);
    EXPECT_EQ(value, 0x010203u);
}

TEST_F(AsicTest, SetClockSendsTheCommandAndTheClockCode)
{
    struct Case {
        // In register 0x0B only the top three bits take the clock code. From a cached 0xFF, code 3
        // for 48 gives 0x7F and code 4 for 60 gives 0x9F; the low five bits are kept.
        int system, rate;
        BYTE command;
        BYTE register0B;
        int reported;
    };
    const Case cases[] = {
        {48, 30, 0xB4, 0x7F, 48},
        {12, 12, 0x80, 0x1F, 24},  // code 0 reads back as 24
        {24, 24, 0x92, 0x1F, 24},
        {40, 48, 0xD6, 0x5F, 40},
        {60, 60, 0xC8, 0x9F, 60},
    };
    for (const Case& c : cases) {
        rec.ClearRecords();
        // All bits set, so the expected value shows which bits SetClock replaces and which it
        // leaves alone.
        chip.SetCached(0x0B, 0xFF);
        ASSERT_EQ(chip.SetClock(c.system, c.rate), 1) << c.system;
        auto writes = Writes();
        // The command goes out first and the register with the clock code after it.
        ASSERT_EQ(writes.size(), 2u);
        EXPECT_EQ(writes[0].value, 0x8Cu);
        EXPECT_EQ(writes[0].index, 0x10u);
        EXPECT_EQ(writes[0].data, Bytes{c.command}) << c.system;
        EXPECT_EQ(writes[1].data, (Bytes{0x0B, c.register0B})) << c.system;
        EXPECT_EQ(chip.GetSystemClock(), c.reported);
        EXPECT_FALSE(chip.IsDirty(0x0B));
    }
    rec.ClearRecords();
    // An unknown system clock or an unknown rate is refused before anything is sent, so the chip
    // is not left half switched.
    EXPECT_EQ(chip.SetClock(50, 30), 0);
    EXPECT_EQ(chip.SetClock(48, 31), 0);
    EXPECT_TRUE(rec.Records().empty());
}

TEST_F(AsicTest, BusModeFollowsTheLinkSpeedAskedOnce)
{
    struct Case {
        BYTE status;
        BYTE mode;
    };
    // The two answers are complements, so bit 3 alone decides: set gives mode 0x14, clear gives
    // 0x11.
    for (const Case& c : {Case{0x08, 0x14}, Case{0xF7, 0x11}}) {
        // Opening again forgets the known speed; otherwise the second case would reuse the answer
        // of the first.
        ASSERT_TRUE(chip.Open(&usb));
        rec.ClearRecords();
        rec.Reply({c.status});
        ASSERT_EQ(chip.SetBusMode(0), 1);
        ASSERT_EQ(chip.SetBusMode(0), 1);
        // A mode other than 0 is sent as it is, without regard to the speed.
        ASSERT_EQ(chip.SetBusMode(0x22), 1);
        EXPECT_EQ(rec.Records(UsbRecord::ControlRead).size(), 1u);
        EXPECT_EQ(rec.Records()[0].index, 0x0Bu);
        auto writes = Writes();
        ASSERT_EQ(writes.size(), 3u);
        EXPECT_EQ(writes[0].index, 0x0Fu);
        EXPECT_EQ(writes[0].data, Bytes{c.mode});
        EXPECT_EQ(writes[1].data, Bytes{c.mode});
        EXPECT_EQ(writes[2].data, Bytes{0x22});
    }
}

TEST_F(AsicTest, FailedSpeedQueryStaysUnknown)
{
    CUsbRecorder other{"speed"};
    CUsb otherUsb;
    ASSERT_TRUE(otherUsb.Open(other.Path().c_str()));
    CAsic asic;  // the generic chip asks at open
    other.Fail();
    // Opening succeeds even though the speed query fails; the speed simply remains unknown.
    ASSERT_EQ(asic.Open(&otherUsb), 1);
    EXPECT_EQ(asic.GetCount(), 256);
    // The failed query closed the device, so it is opened again before the next question.
    ASSERT_TRUE(otherUsb.Open(other.Path().c_str()));
    other.Reply({0x00});
    EXPECT_EQ(asic.IsHighSpeed(), 1);  // asked again
    // One query failed at open and one was answered now: a failure is not remembered as an answer.
    EXPECT_EQ(other.Records(UsbRecord::ControlRead).size(), 2u);
}

TEST_F(AsicTest, BulkWritesGoThroughTheDataRegisterInBlocks)
{
    // Two full blocks and a rest of 10 bytes, so both the full length and a short last block are
    // covered.
    Bytes data(2 * 65472 + 10);
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<BYTE>(i * 7);
    ASSERT_EQ(chip.WriteMemoryData(data.data(), static_cast<DWORD>(data.size())), 1);
    const auto& records = rec.Records();
    // One write selects the data register, then each of the three blocks takes a header and a bulk
    // transfer: 1 + 3 * 2 = 7.
    ASSERT_EQ(records.size(), 7u);
    EXPECT_EQ(records[0].value, 0x83u);
    EXPECT_EQ(records[0].data, Bytes{0x28});
    const DWORD blocks[] = {65472, 65472, 10};
    Bytes sent;
    for (int i = 0; i < 3; ++i) {
        const UsbRecord& header = records[1 + 2 * i];
        EXPECT_EQ(header.value, 0x82u);
        // The block length is stored low byte first: 65472 is 0xFFC0 and appears as 0xC0, 0xFF, 0,
        // 0.
        Bytes expected{0x01, 0x00, 0x82, 0x00, static_cast<BYTE>(blocks[i]), static_cast<BYTE>(blocks[i] >> 8), 0, 0};
        EXPECT_EQ(header.data, expected);
        const UsbRecord& bulk = records[2 + 2 * i];
        EXPECT_EQ(bulk.kind, UsbRecord::BulkWrite);
        EXPECT_EQ(bulk.length, blocks[i]);
        sent.insert(sent.end(), bulk.data.begin(), bulk.data.end());
    }
    // The joined blocks must equal the source, so no byte is lost or sent twice at a block border.
    EXPECT_EQ(sent, data);

    rec.ClearRecords();
    // Without data the register is still selected, 0x3C here where memory data uses 0x28, but no
    // header or block follows.
    ASSERT_EQ(chip.WriteShadingData(nullptr, 0), 1);
    ASSERT_EQ(rec.Records().size(), 1u);
    EXPECT_EQ(rec.Records()[0].data, Bytes{0x3C});
}

TEST_F(AsicTest, BulkWriteStopsAtTheFirstFailure)
{
    // One byte more than a full block, so a second block would be due if the failure did not stop
    // the loop.
    Bytes data(65472 + 1);
    rec.Reply({});  // register byte
    rec.Reply({});  // header
    rec.Fail();     // first block
    EXPECT_EQ(chip.WriteShadingData(data.data(), static_cast<DWORD>(data.size())), 0);
    EXPECT_EQ(rec.Records(UsbRecord::BulkWrite).size(), 1u);
    EXPECT_EQ(rec.Records(UsbRecord::ControlWrite).size(), 2u);
}

// A transfer that moves fewer bytes than the chip expects leaves it out of step: a failure.
TEST_F(AsicTest, ShortTransfersFail)
{
    Bytes data(100);
    rec.Reply({});  // register byte
    rec.Reply({});  // header
    UsbAnswer shortWrite;
    // The transfer reports one byte less than asked, with no error from the transport, so the chip
    // code must compare the lengths itself.
    shortWrite.shortBy = 1;
    rec.Script(shortWrite);
    EXPECT_EQ(chip.WriteMemoryData(data.data(), 100), 0);

    rec.Reply({});          // header
    rec.Reply(Bytes(99));   // one byte short
    EXPECT_EQ(chip.ReadMemoryData(data.data(), 100), 0);
}

TEST_F(AsicTest, ImageReadAccounting)
{
    // Nothing expected: no request.
    ASSERT_EQ(chip.EndImageRead(), 1);
    BYTE ring[4096];
    EXPECT_EQ(chip.StartImageRead(ring, sizeof ring), 0);
    EXPECT_TRUE(rec.Records().empty());

    ASSERT_EQ(chip.BeginImageRead(1000, CAsic::kHeaderImageRead), 1);
    // The last four bytes are the length, low byte first: 1000 is 0x03E8. The fourth byte, 0x45,
    // is the kind passed in.
    EXPECT_EQ(rec.Records()[0].data, (Bytes{0x00, 0x00, 0x82, 0x45, 0xE8, 0x03, 0x00, 0x00}));
    // The answer has 400 of the 1000 bytes and is held back for one poll, so the first poll
    // reports success with 0 bytes.
    rec.Script({USB_OK, Bytes(400, 1), 1});
    ASSERT_EQ(chip.StartImageRead(ring, sizeof ring), 1);
    // The ring has room for 4096 bytes, but the request is cut to the 1000 still expected.
    EXPECT_EQ(rec.Records(UsbRecord::AsyncStart)[0].length, 1000u);  // no more than expected
    DWORD received = 0;
    ASSERT_EQ(chip.PollImageRead(&received, 60000), 1);
    EXPECT_EQ(received, 0u);
    ASSERT_EQ(chip.PollImageRead(&received, 60000), 1);
    EXPECT_EQ(received, 400u);
    // What a finished poll delivers is taken off the expected amount: 1000 - 400 = 600.
    EXPECT_EQ(chip.GetImageBytesExpected(), 600u);
    rec.Reply(Bytes(600, 2));
    // This transfer is started but not polled, so 600 bytes are still expected and EndImageRead
    // has something to stop.
    ASSERT_EQ(chip.StartImageRead(ring, sizeof ring), 1);
    EXPECT_EQ(rec.Records(UsbRecord::AsyncStart)[1].length, 600u);

    // Stopped early: the chip is told once.
    ASSERT_EQ(chip.EndImageRead(), 1);
    auto ends = rec.Records(UsbRecord::ControlWrite);
    ASSERT_EQ(ends.size(), 2u);
    EXPECT_EQ(ends[1].value, 0x8Du);
    EXPECT_EQ(ends[1].data, Bytes{0x00});
    // The first end cleared the expected amount, so a second call is harmless and sends nothing.
    ASSERT_EQ(chip.EndImageRead(), 1);
    EXPECT_EQ(rec.Records(UsbRecord::ControlWrite).size(), 2u);
}

TEST_F(AsicTest, FullyReadImageNeedsNoStop)
{
    ASSERT_EQ(chip.BeginImageRead(8, 0x45), 1);
    rec.Reply(Bytes(8, 3));
    BYTE ring[8];
    // The ring is exactly as large as the image, so one transfer brings the expected amount to 0
    // and no stop is due.
    ASSERT_EQ(chip.StartImageRead(ring, 8), 1);
    DWORD received = 0;
    ASSERT_EQ(chip.PollImageRead(&received, 1000), 1);
    EXPECT_EQ(received, 8u);
    ASSERT_EQ(chip.EndImageRead(), 1);
    EXPECT_EQ(rec.Records(UsbRecord::ControlWrite).size(), 1u);  // the header only
}

TEST_F(AsicTest, ReadAreaDropsTheTwoLeadingBytes)
{
    rec.Reply({});  // address
    rec.Reply({});  // header
    // Two bytes precede the area's content and must not reach the caller, whose buffer has room
    // for 8.
    rec.Reply({0xEE, 0xEE, 1, 2, 3, 4, 5, 6, 7, 8});
    BYTE area[8] = {};
    ASSERT_EQ(chip.ReadArea(1, 8, area), 1);
    const auto& records = rec.Records();
    ASSERT_EQ(records.size(), 4u);
    EXPECT_EQ(records[0].data, (Bytes{0x5B, 0x43, 0x5C, 0xFC}));
    // The length in the header is 8 + 2 = 10, because the two leading bytes are part of the
    // transfer.
    EXPECT_EQ(records[1].data, (Bytes{0x00, 0x00, 0x82, 0x4E, 10, 0, 0, 0}));
    EXPECT_EQ(records[2].kind, UsbRecord::BulkRead);
    EXPECT_EQ(records[2].length, 10u);
    // The address is set back to 0 after the read.
    EXPECT_EQ(records[3].data, (Bytes{0x5B, 0x00, 0x5C, 0x00}));
    EXPECT_EQ(Bytes(area, area + 8), (Bytes{1, 2, 3, 4, 5, 6, 7, 8}));
}

TEST_F(AsicTest, AreaAddresses)
{
    // Areas 1 to 5 have an address. The numbers on either side give 0, which ReadArea takes as a
    // refusal before any request.
    const DWORD expected[] = {0, 0x43FC, 0x4BFC, 0x50FF, 0x5BFC, 0x60FF, 0};
    for (int area = 0; area <= 6; ++area)
        EXPECT_EQ(CGL122::AreaAddress(area), expected[area]) << area;
    BYTE bytes[2];
    EXPECT_EQ(chip.ReadArea(6, 2, bytes), 0);
    EXPECT_TRUE(rec.Records().empty());
}

TEST_F(AsicTest, IsAreaBlankLooksForTheSignature)
{
    struct Case {
        Bytes answer;
        int blank;
    };
    // After the two leading bytes the signature must read 0x55, 0xAA in that order. Swapped bytes,
    // zeros and a failed read all count as blank.
    const Case cases[] = {
        {{0, 0, 0x55, 0xAA}, 0},
        {{0, 0, 0xAA, 0x55}, 1},
        {{0, 0, 0x00, 0x00}, 1},
        {{0, 0, 0x55}, 1},  // short read
    };
    for (const Case& c : cases) {
        // Each case begins with an open device, whatever the previous one left behind.
        ASSERT_TRUE(usb.Open(rec.Path().c_str()));
        rec.Reply({});
        rec.Reply({});
        rec.Reply(c.answer);
        EXPECT_EQ(chip.IsAreaBlank(), c.blank);
    }
}

TEST_F(AsicTest, InitAreasWritesSignatureThenZeroedAreas)
{
    rec.Reply({0x00});  // high speed
    ASSERT_EQ(chip.InitAreas(), 1);
    auto writes = Writes();
    EXPECT_EQ(writes[0].value, 0x8Cu);
    // Mode 0x11 follows from the speed answer 0x00, whose bit 3 is clear.
    EXPECT_EQ(writes[0].data, Bytes{0x11});
    // Per area: address, data register, header, address 0.
    const DWORD addresses[] = {0x60FF, 0x5BFC, 0x50FF, 0x4BFC, 0x43FC};
    auto bulks = rec.Records(UsbRecord::BulkWrite);
    // One bus mode write and four control writes for each of five areas make 21; the data itself
    // goes by bulk transfer.
    ASSERT_EQ(writes.size(), 1u + 5 * 4);
    ASSERT_EQ(bulks.size(), 5u);
    for (int i = 0; i < 5; ++i) {
        // Skips the bus mode write and steps by four, so area 5 starts at 1 and area 1 at 17.
        const UsbRecord& address = writes[1 + 4 * i];
        EXPECT_EQ(address.data, (Bytes{0x5B, static_cast<BYTE>(addresses[i] >> 8), 0x5C,
                                       static_cast<BYTE>(addresses[i])}));
        EXPECT_EQ(writes[2 + 4 * i].data, Bytes{0x28});
    }
    // Area 5 comes first and takes the two signature bytes that IsAreaBlank looks for; the others
    // are filled with zeros.
    EXPECT_EQ(bulks[0].data, (Bytes{0x55, 0xAA}));
    EXPECT_EQ(bulks[1].data, Bytes(8, 0));
    EXPECT_EQ(bulks[2].data, Bytes(2, 0));
    EXPECT_EQ(bulks[3].data, Bytes(8, 0));
    EXPECT_EQ(bulks[4].data, Bytes(8, 0));
}

TEST_F(AsicTest, InitAreasStopsAtTheFirstFailure)
{
    rec.Reply({0x00});  // speed
    for (int i = 0; i < 4; ++i)
        rec.Reply({});  // bus mode, address, data register, header
    // The sixth request is the first bulk transfer, so the other four areas must not be touched.
    rec.Fail();         // area 5's data
    EXPECT_EQ(chip.InitAreas(), 0);
    EXPECT_EQ(rec.Records(UsbRecord::BulkWrite).size(), 1u);
    EXPECT_FALSE(usb.IsOpen());
}

// Flags as the chip answers them while it comes up.
TEST_F(AsicTest, WaitReadyPollsBothFlagsThenTheStatus)
{
    // The first flag is awaited until it is 0, the second until it is set, so the two answer lists
    // run in opposite directions.
    for (BYTE busy : {0x01, 0x01, 0x00})
        rec.Reply({busy});  // first flag
    for (BYTE set : {0x00, 0x01})
        rec.Reply({set});  // second flag
    // Unlike the flags, the status is an ordinary register read and needs the marker.
    rec.Reply(WithMarker({0x09}));  // status: bit 0 still set
    rec.Reply(WithMarker({0x08}));
    DWORD start = rec.Clock().GetTickCount();
    ASSERT_EQ(chip.WaitReady(1, 6000), 1);
    auto reads = rec.Records(UsbRecord::ControlRead);
    ASSERT_EQ(reads.size(), 7u);
    // Three reads of the first flag, two of the second and two of the status. 0x4122 is register
    // 0x41 in the high byte with the register read code 0x22.
    const DWORD indexes[] = {0x1D, 0x1D, 0x1D, 0x23, 0x23, 0x4122, 0x4122};
    for (int i = 0; i < 7; ++i)
        EXPECT_EQ(reads[i].index, indexes[i]) << i;
    // Two busy polls, a settle, one unset poll, a settle, one status poll: 100 ms each.
    EXPECT_EQ(rec.Clock().GetTickCount() - start, 600u);
}

TEST_F(AsicTest, WaitReadyModesTestDifferentStatusBits)
{
    struct Case {
        int mode;
        BYTE status;
        int ready;
    };
    // Both modes need bit 0 clear, and mode 1 also needs bit 3 set. So 0x00 is ready in mode 0 but
    // not in mode 1, and 0x09 fails because of bit 0.
    const Case cases[] = {{0, 0x00, 1}, {1, 0x00, 0}, {1, 0x08, 1}, {0, 0x01, 0}, {1, 0x09, 0}};
    for (const Case& c : cases) {
        ASSERT_TRUE(usb.Open(rec.Path().c_str()));
        rec.Reply({0x00});
        rec.Reply({0x01});
        // With 100 ms between polls, ten answers outlast the 500 ms limit, so a case that never
        // gets ready ends by timeout and not for want of answers.
        for (int i = 0; i < 10; ++i)
            rec.Reply(WithMarker({c.status}));
        EXPECT_EQ(chip.WaitReady(c.mode, 500), c.ready) << c.mode << " " << int(c.status);
        // A case that is ready at once leaves answers over, which the next case would otherwise
        // read as its flags.
        rec.ClearScript();
    }
}

TEST_F(AsicTest, WaitReadyGivesUpPastTheLimit)
{
    // More busy answers than the limit allows polls, so the wait can end only by time.
    for (int i = 0; i < 100; ++i)
        rec.Reply({0x01});
    DWORD start = rec.Clock().GetTickCount();
    EXPECT_EQ(chip.WaitReady(0, 1000), 0);
    DWORD elapsed = rec.Clock().GetTickCount() - start;
    // The limit must be passed, not just reached, and by no more than one 100 ms step.
    EXPECT_GT(elapsed, 1000u);
    EXPECT_LE(elapsed, 1100u);
    EXPECT_TRUE(usb.IsOpen());  // a timeout is not a transport failure

    rec.ClearScript();
    // A failed request ends the wait as well, and here the device is closed, which tells this case
    // from a timeout.
    rec.Fail();
    EXPECT_EQ(chip.WaitReady(0, 1000), 0);
    EXPECT_FALSE(usb.IsOpen());
}

}  // namespace
