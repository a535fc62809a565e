// Every capability record through the interface, with the session copies and the record dumps.
#include <cstring>
#include <string>

#include "scanner_fixture.h"

namespace comtest {
namespace {

// The capabilities of a scanner without adapters: a session opened without a device name has
// both adapter flags clear, as the flatbed model does.
class CapabilitiesTest : public ScannerTest {
protected:
    // A fatal assertion in the base SetUp only returns from that function, so the failure has to
    // be checked before the session is locked.
    void SetUp() override
    {
        ScannerTest::SetUp();
        if (!HasFatalFailure())
            LockSession();
    }

    // Fills a record with a pattern, so that clearing shows.
    template <class Record>
    static void Scribble(Record* record)
    {
        // Every byte becomes non-zero, padding included, so any byte the call leaves untouched is
        // visible to IsZero.
        std::memset(record, 0xA5, sizeof *record);
    }

    // Compares raw bytes rather than fields, so it holds only if the record was cleared as a
    // block, with its padding and reserved parts.
    template <class Record>
    static bool IsZero(const Record& record)
    {
        const auto* bytes = reinterpret_cast<const unsigned char*>(&record);
        for (size_t i = 0; i < sizeof record; ++i)
            if (bytes[i] != 0)
                return false;
        return true;
    }
};

// Pins the full scanner record of a session without adapters, then the padding and the log lines
// of the call.
TEST_F(CapabilitiesTest, ScannerCapabilities)
{
    SCANNER_CAPABILITIES caps;
    Scribble(&caps);
    // Starts at a value the call should not return, so the later check for 0 proves that the call
    // wrote it.
    ULONG error = 99;
    ASSERT_EQ(m_scanner->GetScannerCapabilities(m_session, &caps, &error), S_OK);
    EXPECT_EQ(error, 0u);
    // The byte array is compared as a C string, so the model number must also be terminated inside
    // it.
    EXPECT_STREQ(reinterpret_cast<const char*>(caps.byModelNumber), "R7731");
    EXPECT_EQ(caps.wLampWarmupTime, 0);
    EXPECT_EQ(caps.wOpticalResolution, 9600);
    EXPECT_EQ(caps.wMaximumXResolution, 4800);
    EXPECT_EQ(caps.wMaximumYResolution, 9600);
    EXPECT_EQ(caps.wMinimumResolution, 200);
    EXPECT_EQ(caps.dwMaximumWidth, 2574u);
    EXPECT_EQ(caps.dwMinimumWidth, 10u);
    EXPECT_EQ(caps.dwMaximumHeight, 3696u);
    EXPECT_EQ(caps.dwMinimumHeight, 10u);
    EXPECT_EQ(caps.wRawPixelOrder, 1);
    EXPECT_EQ(caps.wPixelPacking, 1);
    EXPECT_EQ(caps.dwScanModesSupported, 0x0Fu);
    EXPECT_EQ(caps.dwScanOptionsSupported, 0x03u);
    EXPECT_EQ(caps.wGreyChannelsSupported, 0x0F);
    EXPECT_EQ(caps.wPaperPath, 0);
    EXPECT_EQ(caps.wGammaTableSize, 0);
    // The depths are a list filled from the front: 8 and 16, then zeros. All eight places are
    // compared, so a stray third depth would fail.
    const unsigned char bits[8] = {8, 16, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(std::memcmp(caps.byColorBitsPerChannel, bits, 8), 0);
    EXPECT_EQ(std::memcmp(caps.byGreyBitsPerChannel, bits, 8), 0);
    // The three gamma values belong together: 65536 entries, each up to 0xFFFF and so two bytes
    // wide.
    EXPECT_EQ(caps.dwGammaEntriesPerChannel, 65536u);
    EXPECT_EQ(caps.dwGammaMaxEntryValue, 0xFFFFu);
    EXPECT_EQ(caps.dwGammaBytesPerEntry, 2);
    EXPECT_EQ(caps.wMaxGreyCCDResolution, 600);
    for (USHORT reserved : caps.wReserved)
        EXPECT_EQ(reserved, 0);
    // The padding is cleared too: the whole record was zeroed before it was filled.
    const auto* bytes = reinterpret_cast<const unsigned char*>(&caps);
    // The OR is 0 only if all four bytes are. The offsets are tied to the record's layout and must
    // move with it if a field is added or resized.
    EXPECT_EQ(bytes[26] | bytes[27] | bytes[78] | bytes[79], 0);
    EXPECT_NE(LogText().find(" <<< SCANNER CAPABILITIES >>> "), std::string::npos);
    // Log text is matched letter by letter, so the spelling in this string has to stay in step
    // with the line the driver writes.
    EXPECT_NE(LogText().find("+++daxel::GetScannerCababilities : SessionID=" + Hex(m_session)), std::string::npos);
}

// Without an adapter the calls still succeed. Presence, model number and maximum size are empty,
// while resolutions, depths and minimum size keep their values.
TEST_F(CapabilitiesTest, AdapterCapabilitiesWithoutAnAdapter)
{
    CRef<IXPA4> xpa = As<IXPA4>(IID_IXPA3);
    ASSERT_TRUE(xpa);
    XPA_CAPABILITIES caps;
    Scribble(&caps);
    ULONG error = 99;
    ASSERT_EQ(xpa->GetXPACapabilities(m_session, &caps, &error), S_OK);
    EXPECT_EQ(caps.byHasXPA, 0);
    EXPECT_EQ(caps.byModelNumber[0], 0);
    EXPECT_EQ(caps.dwMaximumWidth, 0u);
    EXPECT_EQ(caps.dwMaximumHeight, 0u);
    EXPECT_EQ(caps.dwMinimumWidth, 30u);
    EXPECT_EQ(caps.dwMinimumHeight, 30u);
    EXPECT_EQ(caps.dwScanModesSupported, 0x07u);
    EXPECT_EQ(caps.dwScanOptionsSupported, 0x02u);
    EXPECT_EQ(caps.wOpticalResolution, 9600);
    EXPECT_EQ(caps.wMaximumXResolution, 4800);
    EXPECT_EQ(caps.wMaximumYResolution, 9600);
    EXPECT_EQ(caps.wMinimumResolution, 200);
    EXPECT_EQ(caps.wGreyChannelsSupported, 0x0F);
    // Just one depth is listed here, 16, where the scanner record lists 8 and 16.
    EXPECT_EQ(caps.byColorBitsPerChannel[0], 16);
    EXPECT_EQ(caps.byColorBitsPerChannel[1], 0);
    EXPECT_EQ(caps.byGreyBitsPerChannel[0], 16);
    EXPECT_EQ(caps.byGreyBitsPerChannel[1], 0);
    EXPECT_EQ(caps.dwGammaEntriesPerChannel, 65536u);
    EXPECT_EQ(caps.dwGammaMaxEntryValue, 0xFFFFu);
    EXPECT_EQ(caps.dwGammaBytesPerEntry, 2);
    EXPECT_EQ(caps.wRotation, 0);
    EXPECT_EQ(caps.wMaxGreyCCDResolution, 600);

    XPA3_CAPABILITIES caps3;
    Scribble(&caps3);
    ASSERT_EQ(xpa->GetXPA3Capabilities(m_session, &caps3, &error), S_OK);
    EXPECT_EQ(caps3.byHasXPA, 0);
    EXPECT_EQ(caps3.byModelNumber[0], 0);
    EXPECT_EQ(caps3.wLampWarmupTime, 0);
    EXPECT_EQ(caps3.byCanDetectTemplate, 0);
    // The template count is reported even without an adapter, although the template query itself
    // fails in that state, as the next test shows.
    EXPECT_EQ(caps3.wNumTemplates, 4);

    // 7 is neither ready nor not ready, so the 0 below must come from the call. Not being ready is
    // reported through this byte and is no error: the call returns S_OK.
    unsigned char ready = 7;
    ASSERT_EQ(xpa->XPAIsReady(m_session, &ready, &error), S_OK);
    EXPECT_EQ(ready, 0);
    const std::string log = LogText();
    EXPECT_NE(log.find("---daxel::XPAIsReady : SessionID=" + Hex(m_session)), std::string::npos);
    // Exact counts, so a dump that is missing or written twice fails.
    EXPECT_EQ(CountInLog(" << XPA CAPABILITIES >>> "), 1);
    EXPECT_EQ(CountInLog(" << XPA3_CAPABILITIES >>> "), 1);
}

TEST_F(CapabilitiesTest, TemplateCapabilitiesWithoutAnAdapterFailButStillDump)
{
    CRef<IXPA4> xpa = As<IXPA4>(IID_IXPA4);
    // Takes the lowest number, an ordinary one and 4, the reported template count; all three fail
    // alike because there is no adapter.
    for (USHORT index : {0, 1, 4}) {
        TEMPLATE_CAPABILITIES caps;
        Scribble(&caps);
        // Starts at 0, the success value, so the error code checked below must have been set by
        // this very call.
        ULONG error = 0;
        EXPECT_EQ(xpa->GetTemplateCapabilities(m_session, index, &caps, &error), E_FAIL);
        EXPECT_EQ(error, DERR_INVALID_PARAMETER);
        EXPECT_TRUE(IsZero(caps));
    }
    // No adapter is not a refused template number: the line and the cleared record's dump come.
    EXPECT_EQ(CountInLog("Template #: 4"), 1);
    // One dump for each of the three failed calls.
    EXPECT_EQ(CountInLog(" << TEMPLATE CAPABILITIES >>> "), 3);
}

// Media 2 and 3 give the same values; the other numbers tried are refused with a cleared record.
TEST_F(CapabilitiesTest, MediaCapabilities)
{
    CRef<IXPA4> xpa = As<IXPA4>(IID_IXPA4);
    for (USHORT media : {2, 3}) {
        MEDIA_CAPABILITIES caps;
        Scribble(&caps);
        ULONG error = 99;
        ASSERT_EQ(xpa->GetMediaCapabilities(m_session, media, &caps, &error), S_OK) << media;
        EXPECT_EQ(caps.wOpticalResolution, 9600);
        EXPECT_EQ(caps.wMaximumXResolution, 4800);
        EXPECT_EQ(caps.wMaximumYResolution, 9600);
        EXPECT_EQ(caps.wMinimumResolution, 200);
        EXPECT_EQ(caps.wMaxGreyCCDResolution, 600);
        EXPECT_EQ(caps.dwScanModesSupported, 0x07u);
        EXPECT_EQ(caps.dwScanOptionsSupported, 0x02u);
        EXPECT_EQ(caps.wGreyChannelsSupported, 0x0F);
        EXPECT_EQ(caps.byColorBitsPerChannel[0], 16);
        EXPECT_EQ(caps.byGreyBitsPerChannel[0], 16);
        EXPECT_EQ(caps.dwGammaEntriesPerChannel, 65536u);
        EXPECT_EQ(caps.dwGammaMaxEntryValue, 0xFFFFu);
        EXPECT_EQ(caps.dwGammaBytesPerEntry, 2);
    }
    // One line each shows that the two numbers are logged as different media.
    EXPECT_EQ(CountInLog("Requested media: POSITIVE"), 1);
    EXPECT_EQ(CountInLog("Requested media: NEGATIVE"), 1);
    // Counted before the refused calls below, so it covers the two successful ones alone.
    EXPECT_EQ(CountInLog(" << MEDIA CAPABILITIES >>> "), 2);
    // The values next to the accepted pair on both sides, and 0.
    for (USHORT media : {0, 1, 4}) {
        MEDIA_CAPABILITIES caps;
        Scribble(&caps);
        ULONG error = 0;
        EXPECT_EQ(xpa->GetMediaCapabilities(m_session, media, &caps, &error), E_FAIL);
        EXPECT_EQ(error, DERR_INVALID_PARAMETER);
        EXPECT_TRUE(IsZero(caps));
    }
}

TEST_F(CapabilitiesTest, ResolutionTableIsTheSameForEveryScanMethod)
{
    CRef<IResCCD> res = As<IResCCD>(IID_IResCCD);
    ASSERT_TRUE(res);
    // Each row is X resolution, Y resolution and number of CCDs. The last two rows differ in Y
    // alone, 4800 and 9600, so comparing X would not tell them apart.
    const RESCCD_DISCRETE_RES expected[] = {
        {200, 200, 1}, {300, 300, 1}, {600, 600, 1}, {1200, 1200, 1}, {2400, 2400, 2}, {4800, 4800, 4}, {4800, 9600, 4},
    };
    // The method is not range-checked: even 0xFFFF must succeed and return the same table.
    for (USHORT method : {0, 1, 2, 3, 7, 0xFFFF}) {
        RESCCD_CAPABILITIES caps;
        Scribble(&caps);
        ULONG error = 99;
        ASSERT_EQ(res->GetResCCDCapabilities(m_session, method, &caps, &error), S_OK) << method;
        EXPECT_EQ(caps.wDiscreteResCount, 7);
        EXPECT_EQ(caps.wContinuousResCount, 0);
        for (int i = 0; i < 7; ++i) {
            EXPECT_EQ(caps.wDiscreteRes[i].wXRes, expected[i].wXRes) << i;
            EXPECT_EQ(caps.wDiscreteRes[i].wYRes, expected[i].wYRes) << i;
            EXPECT_EQ(caps.wDiscreteRes[i].byNumCCD, expected[i].byNumCCD) << i;
        }
        // The place right after the seven used rows must be zero, which shows that the scribbled
        // pattern was cleared beyond the filled part.
        EXPECT_EQ(caps.wDiscreteRes[7].wXRes, 0);
        EXPECT_EQ(caps.wContinuousRes[0].wMaxXRes, 0);
        EXPECT_EQ(caps.dwXMagCorrectDiscrete, 0u);
    }
    // One dump for each of the six methods tried above.
    EXPECT_EQ(CountInLog(" << RESCCD_CAPABILITIES >>> "), 6);
}

// Reads four records from four interfaces in one session; the log count at the end depends on no
// other dump being written in this test.
TEST_F(CapabilitiesTest, ExposureEventAndNvramRecords)
{
    CRef<IExposure> exposure = As<IExposure>(IID_IExposure);
    EXPOSURE_CAPABILITIES exp;
    Scribble(&exp);
    ULONG error = 99;
    ASSERT_EQ(exposure->GetExposureCapabilities(m_session, &exp, &error), S_OK);
    EXPECT_EQ(exp.byCanAdjustExposureFactor, 1);
    EXPECT_EQ(exp.dwExposureFactorScanMethods, 3u);
    EXPECT_EQ(exp.byCanAdjustExposureRatios, 1);
    EXPECT_EQ(exp.dwExposureRatioScanMethods, 3u);
    EXPECT_EQ(exp.dwMinExposureFactor, 0u);
    EXPECT_EQ(exp.dwMaxExposureFactor, 1000000u);
    EXPECT_EQ(exp.dwMinExposureRatio, 0u);
    EXPECT_EQ(exp.dwMaxExposureRatio, 500u);
    // A reserved element far into the array, checked to show that clearing reaches beyond the
    // named fields; the event record gets the same check below.
    EXPECT_EQ(exp.dwReserved[19], 0u);

    CRef<IEventNotify> events = As<IEventNotify>(IID_IEventNotify);
    EVENT_CAPABILITIES ev;
    Scribble(&ev);
    ASSERT_EQ(events->GetEventCapabilities(m_session, &ev, &error), S_OK);
    EXPECT_EQ(ev.dwAppEventsSupported, 0x01u);
    // The two masks do not overlap: application events use bit 0, driver events bits 1 to 6.
    EXPECT_EQ(ev.dwDriverEventsSupported, 0x7Eu);
    EXPECT_EQ(ev.dwReserved[9], 0u);

    CRef<INVRAM> nvram = As<INVRAM>(IID_INVRAM);
    NVRAM_CAPABILITIES nv;
    Scribble(&nv);
    ASSERT_EQ(nvram->GetNVRAMCapabilities(m_session, &nv, &error), S_OK);
    EXPECT_EQ(nv.wNVRAMSize, 128);
    EXPECT_EQ(nv.dwReserved[0], 0u);

    CRef<INVRAMWrapper> wrapper = As<INVRAMWrapper>(IID_INVRAMWrapper);
    NVRAMWrapper_CAPABILITIES wr;
    Scribble(&wr);
    ASSERT_EQ(wrapper->GetNVRAMWrapperCapabilities(m_session, &wr, &error), S_OK);
    EXPECT_EQ(wr.wNVRAMSize, 128);
    EXPECT_EQ(wr.dwNVRAMSupportedValues, 0x3Fu);
    EXPECT_EQ(wr.dwNVRAMSupportedStrings, 0x01u);

    // Of these four only the event record is dumped.
    const std::string log = LogText();
    // Searches for the ending that the dump headings share, so a dump of any of the other three
    // records would raise the count above 1.
    EXPECT_EQ(CountInLog(" >>> "), 1);
}

// Every method that clears before the session check leaves the caller's record cleared when the
// check fails; the exposure record is cleared only after it.
TEST_F(CapabilitiesTest, RecordsAreClearedEvenWhenTheSessionCheckFails)
{
    // Differs from the locked session's number, so each call below fails at the session check and
    // not on its other arguments.
    const ULONG bogus = m_session + 1;
    CRef<IXPA4> xpa = As<IXPA4>(IID_IXPA4);
    CRef<IResCCD> res = As<IResCCD>(IID_IResCCD);
    CRef<IEventNotify> events = As<IEventNotify>(IID_IEventNotify);
    CRef<INVRAM> nvram = As<INVRAM>(IID_INVRAM);
    CRef<INVRAMWrapper> wrapper = As<INVRAMWrapper>(IID_INVRAMWrapper);
    CRef<IExposure> exposure = As<IExposure>(IID_IExposure);
    ULONG error = 0;

    SCANNER_CAPABILITIES s;
    XPA_CAPABILITIES x;
    XPA3_CAPABILITIES x3;
    TEMPLATE_CAPABILITIES t;
    MEDIA_CAPABILITIES m;
    RESCCD_CAPABILITIES r;
    EVENT_CAPABILITIES e;
    NVRAM_CAPABILITIES n;
    NVRAMWrapper_CAPABILITIES w;
    EXPOSURE_CAPABILITIES ex;
    // All ten records get the pattern, so a zero record afterwards can only come from the call
    // that received it.
    Scribble(&s), Scribble(&x), Scribble(&x3), Scribble(&t), Scribble(&m), Scribble(&r), Scribble(&e);
    Scribble(&n), Scribble(&w), Scribble(&ex);
    EXPECT_EQ(m_scanner->GetScannerCapabilities(bogus, &s, &error), E_FAIL);
    EXPECT_EQ(xpa->GetXPACapabilities(bogus, &x, &error), E_FAIL);
    EXPECT_EQ(xpa->GetXPA3Capabilities(bogus, &x3, &error), E_FAIL);
    // The template and media numbers are ones used in the tests above, which leaves the session as
    // what is wrong with these calls.
    EXPECT_EQ(xpa->GetTemplateCapabilities(bogus, 1, &t, &error), E_FAIL);
    EXPECT_EQ(xpa->GetMediaCapabilities(bogus, 2, &m, &error), E_FAIL);
    EXPECT_EQ(res->GetResCCDCapabilities(bogus, 0, &r, &error), E_FAIL);
    EXPECT_EQ(events->GetEventCapabilities(bogus, &e, &error), E_FAIL);
    EXPECT_EQ(nvram->GetNVRAMCapabilities(bogus, &n, &error), E_FAIL);
    EXPECT_EQ(wrapper->GetNVRAMWrapperCapabilities(bogus, &w, &error), E_FAIL);
    EXPECT_EQ(exposure->GetExposureCapabilities(bogus, &ex, &error), E_FAIL);
    // The calls share one variable, so this reads the code left after the last of them.
    EXPECT_EQ(error, DERR_INVALID_SESSION);
    EXPECT_TRUE(IsZero(s));
    EXPECT_TRUE(IsZero(x));
    EXPECT_TRUE(IsZero(x3));
    EXPECT_TRUE(IsZero(t));
    EXPECT_TRUE(IsZero(m));
    EXPECT_TRUE(IsZero(r));
    EXPECT_TRUE(IsZero(e));
    EXPECT_TRUE(IsZero(n));
    EXPECT_TRUE(IsZero(w));
    // The pattern survives here, which pins the different order: the session check comes before
    // the clearing. Moving the clearing forward in that method would break this line.
    EXPECT_EQ(ex.byCanAdjustExposureFactor, 0xA5);
}

// The session is valid throughout, so E_POINTER can only be due to the null argument.
TEST_F(CapabilitiesTest, NullRecordsGiveEPointer)
{
    ULONG error = 0;
    CRef<IXPA4> xpa = As<IXPA4>(IID_IXPA4);
    CRef<IResCCD> res = As<IResCCD>(IID_IResCCD);
    EXPECT_EQ(m_scanner->GetScannerCapabilities(m_session, nullptr, &error), E_POINTER);
    EXPECT_EQ(xpa->GetXPACapabilities(m_session, nullptr, &error), E_POINTER);
    // Template 0 gives E_FAIL when a record is passed, as tested above, so the null check must
    // come before that refusal.
    EXPECT_EQ(xpa->GetTemplateCapabilities(m_session, 0, nullptr, &error), E_POINTER);
    EXPECT_EQ(res->GetResCCDCapabilities(m_session, 0, nullptr, &error), E_POINTER);
    // Left unfilled because its contents are not examined; here the missing error pointer is what
    // gets refused, although the record is there.
    SCANNER_CAPABILITIES caps;
    EXPECT_EQ(m_scanner->GetScannerCapabilities(m_session, &caps, nullptr), E_POINTER);
}

}  // namespace
}  // namespace comtest
