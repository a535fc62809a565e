// Adapter detection on the three simulated models and the choice of film sections.
#include "device_fixture.h"

using devtest::OpenSession;

namespace {

TEST(Adapter, DetectionOnEachModelLeavesTheOutputsHigh)
{
    struct Case {
        const char* model;
        int senior, junior;
    } cases[] = {{"flatbed", 0, 0}, {"senior", 1, 0}, {"junior", 0, 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.model);
        // A new device and a fresh path for each model keep register values and detection results
        // from carrying over between rows.
        CDevice device;
        ASSERT_TRUE(OpenSession(device, devtest::FreshTapPath(c.model)));
        // In the order of the session open.
        EXPECT_EQ(device.GetJunior(), c.junior);
        EXPECT_EQ(device.GetSenior(), c.senior);
        // Bit 0x08 of register 0xA7 is the one the SetSenior list drives low or high, as the last
        // test in this file traces. Both output bits must read high after detection, whichever
        // adapter answered.
        EXPECT_EQ(device.GetRegister(0xA7, 1) & 0x08, 0x08);
        EXPECT_EQ(device.GetRegister(0x6E, 1) & 0x80, 0x80);
        // Asked again, with the outputs already high, the answer is the same.
        EXPECT_EQ(device.GetSenior(), c.senior);
        EXPECT_EQ(device.GetRegister(0xA7, 1) & 0x08, 0x08);
        devtest::CloseSession(device);
    }
}

TEST(Adapter, MissingDetectionKeysMeanNoAdapter)
{
    // The simulated model does have the large adapter and answers 1 with the usual settings. With
    // the GetSenior entries taken out there is nothing to compare, so CompareSettingList gives 0
    // and GetSenior reports no adapter instead of failing.
    const std::string text = devtest::EditedSettings("GetSenior");
    CDevice device;
    ASSERT_TRUE(OpenSession(device, devtest::FreshTapPath("senior"), &text));
    EXPECT_EQ(device.CompareSettingList("TmaControl", "GetSenior"), 0);
    EXPECT_EQ(device.GetSenior(), 0);
    devtest::CloseSession(device);
}

// With DefTMA 0 the detected adapter decides: junior moves a film source to its second section. A
// value of 1 keeps the first section even on junior, and 2 takes the second even on senior. In
// these rows the adapter carriage flag is dropped exactly when the source changes.
TEST(Adapter, FilmSectionsFollowDefTmaAndTheSmallAdapter)
{
    struct Case {
        const char* model;
        const char* defTma;  // null: the compiled-in 0
        DWORD source, expectedSource;
        bool carriageKept;
    } cases[] = {
        {"senior", nullptr, kSourcePositive, kSourcePositive, true},
        {"junior", nullptr, kSourcePositive, kSourcePositive2, false},
        {"junior", nullptr, kSourceNegative, kSourceNegative2, false},
        {"flatbed", nullptr, kSourcePositive, kSourcePositive, true},  // neither answers
        {"senior", "2", kSourcePositive, kSourcePositive2, false},
        {"junior", "1", kSourceNegative, kSourceNegative, true},
        {"junior", nullptr, kSourceFlatbed, kSourceFlatbed, true},     // not a film source
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.model << " DefTMA " << (c.defTma ? c.defTma : "0") << " source "
                                        << c.source);
        std::string text;
        if (c.defTma != nullptr) {
            // DefTMA lives in [TmaControl]; rewrite it there.
            text = devtest::EditedSettings("DefTMA");
            const size_t at = text.find("[TmaControl]\n");
            ASSERT_NE(at, std::string::npos);
            // 13 is the length of the section header with its line break, so the new line lands
            // directly below it and belongs to that section.
            text.insert(at + 13, std::string("DefTMA=") + c.defTma + "\n");
        }
        CDevice device;
        ASSERT_TRUE(OpenSession(device, devtest::FreshTapPath(c.model), c.defTma != nullptr ? &text : nullptr));
        DeviceScanRequest request = {};
        request.dwSource = c.source;
        // All three flags start set, so the checks below show that only the adapter carriage flag
        // can be cleared and the other two survive.
        request.dwFlags = kScanAdapterLamps | kScanFlatbedCarriage | kScanAdapterCarriage;
        device.ChooseAdapterSections(&request);
        EXPECT_EQ(request.dwSource, c.expectedSource);
        EXPECT_EQ((request.dwFlags & kScanAdapterCarriage) != 0, c.carriageKept);
        EXPECT_EQ(request.dwFlags & (kScanAdapterLamps | kScanFlatbedCarriage), kScanAdapterLamps | kScanFlatbedCarriage);
        devtest::CloseSession(device);
    }
}

TEST(SettingLists, InvertWritesTheComplementWithinTheMask)
{
    CDevice device;
    ASSERT_TRUE(OpenSession(device, devtest::FreshTapPath()));
    // SetSenior is a7,08,00: set drives bit 3 low, the inverse drives it high; other bits stay.
    ASSERT_EQ(device.ModifyRegister(0xA7, 0xFF, 0x51, 1), 1);
    // The last argument 1 asks for the inverse: the complement of 00 within mask 08 is 08, so 0x51
    // becomes 0x59. Applying the list with 0 clears the bit again and gives 0x51.
    ASSERT_EQ(device.ApplySettingList("TmaControl", "SetSenior", 1), 1);
    EXPECT_EQ(device.GetRegister(0xA7, 0), 0x59);
    EXPECT_TRUE(device.GetAsic()->IsDirty(0xA7)) << "applied to the cache, sent by the next Flush";
    ASSERT_EQ(device.GetAsic()->Flush(), 1);
    EXPECT_EQ(device.GetRegister(0xA7, 1), 0x59);
    ASSERT_EQ(device.ApplySettingList("TmaControl", "SetSenior", 0), 1);
    ASSERT_EQ(device.GetAsic()->Flush(), 1);
    EXPECT_EQ(device.GetRegister(0xA7, 1), 0x51);
    // An unknown key is reported by 0, where an applied list returns 1.
    EXPECT_EQ(device.ApplySettingList("TmaControl", "NoSuchKey", 0), 0);
    devtest::CloseSession(device);
}

}  // namespace
