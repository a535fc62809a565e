// Every interface record at the size and field offsets that callers compile against.
#include <cstddef>
#include <type_traits>

#include <gtest/gtest.h>

#include "daxel/driver.h"

namespace {

// Pins the binary layout of the driver's interface records by comparing what the compiler produces
// with numbers written out by hand. Two tables are filled at build time through macros, one with
// field offsets and one with whole sizes and alignments, and a test walks each table and names the
// entries that differ. A last test measures single fields directly, for properties that the tables
// show only indirectly or not at all, such as signedness. The expected numbers are the contract,
// so a layout change has to be made in the header and here together.
struct FieldOffset {
    // Printed when a check fails. The loop compares bare numbers, so this is what tells which
    // record and field moved.
    const char* name;
    size_t actual;
    size_t expected;
};

// Adjacent string literals join, so FIELD(BUFFER_INFO, dwPixelHeight, 4) becomes
// {"BUFFER_INFO.dwPixelHeight", offsetof(BUFFER_INFO, dwPixelHeight), 4}. A field that is renamed
// or removed stops the build instead of failing a test.
#define FIELD(record, field, offset) {#record "." #field, offsetof(record, field), offset}

// Offsets include alignment padding, so they are not just running sums of the widths. In
// SCANNER_CAPABILITIES, wMinimumResolution starts at 24 while the 4-byte dwMaximumWidth starts at
// 28, because 26 is not a multiple of 4. Within a record the rows follow ascending offsets, which
// makes a missing row easier to spot.
const FieldOffset kFieldOffsets[] = {
    FIELD(SCANNER_CAPABILITIES, byModelNumber, 0),
    FIELD(SCANNER_CAPABILITIES, wLampWarmupTime, 16),
    FIELD(SCANNER_CAPABILITIES, wOpticalResolution, 18),
    FIELD(SCANNER_CAPABILITIES, wMaximumXResolution, 20),
    FIELD(SCANNER_CAPABILITIES, wMaximumYResolution, 22),
    FIELD(SCANNER_CAPABILITIES, wMinimumResolution, 24),
    FIELD(SCANNER_CAPABILITIES, dwMaximumWidth, 28),
    FIELD(SCANNER_CAPABILITIES, dwMinimumWidth, 32),
    FIELD(SCANNER_CAPABILITIES, dwMaximumHeight, 36),
    FIELD(SCANNER_CAPABILITIES, dwMinimumHeight, 40),
    FIELD(SCANNER_CAPABILITIES, wRawPixelOrder, 44),
    FIELD(SCANNER_CAPABILITIES, wPixelPacking, 46),
    FIELD(SCANNER_CAPABILITIES, dwScanModesSupported, 48),
    FIELD(SCANNER_CAPABILITIES, dwScanOptionsSupported, 52),
    FIELD(SCANNER_CAPABILITIES, wGreyChannelsSupported, 56),
    FIELD(SCANNER_CAPABILITIES, wPaperPath, 58),
    FIELD(SCANNER_CAPABILITIES, wGammaTableSize, 60),
    FIELD(SCANNER_CAPABILITIES, byColorBitsPerChannel, 62),
    FIELD(SCANNER_CAPABILITIES, byGreyBitsPerChannel, 70),
    FIELD(SCANNER_CAPABILITIES, dwGammaEntriesPerChannel, 80),
    FIELD(SCANNER_CAPABILITIES, dwGammaMaxEntryValue, 84),
    FIELD(SCANNER_CAPABILITIES, dwGammaBytesPerEntry, 88),
    FIELD(SCANNER_CAPABILITIES, wMaxGreyCCDResolution, 90),
    FIELD(SCANNER_CAPABILITIES, wReserved, 92),

    FIELD(SCANNER_PARAMETERS, dwLeft, 0),
    FIELD(SCANNER_PARAMETERS, dwTop, 4),
    FIELD(SCANNER_PARAMETERS, dwWidth, 8),
    FIELD(SCANNER_PARAMETERS, dwLength, 12),
    FIELD(SCANNER_PARAMETERS, dwScanMode, 16),
    FIELD(SCANNER_PARAMETERS, dwScanOptions, 20),
    FIELD(SCANNER_PARAMETERS, byBitsPerChannel, 24),
    FIELD(SCANNER_PARAMETERS, wXResolution, 26),
    FIELD(SCANNER_PARAMETERS, wYResolution, 28),
    FIELD(SCANNER_PARAMETERS, wGreyChannel, 30),
    FIELD(SCANNER_PARAMETERS, wScanMethod, 32),
    FIELD(SCANNER_PARAMETERS, dwReserved, 36),

    FIELD(BUFFER_INFO, dwPixelWidth, 0),
    FIELD(BUFFER_INFO, dwPixelHeight, 4),
    FIELD(BUFFER_INFO, dwBytesPerLine, 8),
    FIELD(BUFFER_INFO, dwReserved, 12),

    FIELD(XPA_CAPABILITIES, byHasXPA, 0),
    FIELD(XPA_CAPABILITIES, byModelNumber, 1),
    FIELD(XPA_CAPABILITIES, wLampWarmupTime, 18),
    FIELD(XPA_CAPABILITIES, wOpticalResolution, 20),
    FIELD(XPA_CAPABILITIES, wMaximumXResolution, 22),
    FIELD(XPA_CAPABILITIES, wMaximumYResolution, 24),
    FIELD(XPA_CAPABILITIES, wMinimumResolution, 26),
    FIELD(XPA_CAPABILITIES, dwMaximumWidth, 28),
    FIELD(XPA_CAPABILITIES, dwMinimumWidth, 32),
    FIELD(XPA_CAPABILITIES, dwMaximumHeight, 36),
    FIELD(XPA_CAPABILITIES, dwMinimumHeight, 40),
    FIELD(XPA_CAPABILITIES, dwScanModesSupported, 44),
    FIELD(XPA_CAPABILITIES, dwScanOptionsSupported, 48),
    FIELD(XPA_CAPABILITIES, wGreyChannelsSupported, 52),
    FIELD(XPA_CAPABILITIES, wGammaTableSize, 54),
    FIELD(XPA_CAPABILITIES, byColorBitsPerChannel, 56),
    FIELD(XPA_CAPABILITIES, byGreyBitsPerChannel, 64),
    FIELD(XPA_CAPABILITIES, dwGammaEntriesPerChannel, 72),
    FIELD(XPA_CAPABILITIES, dwGammaMaxEntryValue, 76),
    FIELD(XPA_CAPABILITIES, dwGammaBytesPerEntry, 80),
    FIELD(XPA_CAPABILITIES, wRotation, 82),
    FIELD(XPA_CAPABILITIES, wMaxGreyCCDResolution, 84),
    FIELD(XPA_CAPABILITIES, wReserved, 86),

    FIELD(XPA3_CAPABILITIES, byHasXPA, 0),
    FIELD(XPA3_CAPABILITIES, byModelNumber, 1),
    FIELD(XPA3_CAPABILITIES, wLampWarmupTime, 18),
    FIELD(XPA3_CAPABILITIES, byCanDetectTemplate, 20),
    FIELD(XPA3_CAPABILITIES, wNumTemplates, 22),
    FIELD(XPA3_CAPABILITIES, wReserved, 24),

    FIELD(TEMPLATE_CAPABILITIES, byDefaultMediaType, 0),
    FIELD(TEMPLATE_CAPABILITIES, dwMaximumWidth, 4),
    FIELD(TEMPLATE_CAPABILITIES, dwMinimumWidth, 8),
    FIELD(TEMPLATE_CAPABILITIES, dwMaximumHeight, 12),
    FIELD(TEMPLATE_CAPABILITIES, dwMinimumHeight, 16),
    FIELD(TEMPLATE_CAPABILITIES, wRotation, 20),
    FIELD(TEMPLATE_CAPABILITIES, byMirror, 22),
    FIELD(TEMPLATE_CAPABILITIES, wTemplateType, 24),
    FIELD(TEMPLATE_CAPABILITIES, wReserved, 26),

    FIELD(MEDIA_CAPABILITIES, wOpticalResolution, 0),
    FIELD(MEDIA_CAPABILITIES, wMaximumXResolution, 2),
    FIELD(MEDIA_CAPABILITIES, wMaximumYResolution, 4),
    FIELD(MEDIA_CAPABILITIES, wMinimumResolution, 6),
    FIELD(MEDIA_CAPABILITIES, wMaxGreyCCDResolution, 8),
    FIELD(MEDIA_CAPABILITIES, dwScanModesSupported, 12),
    FIELD(MEDIA_CAPABILITIES, dwScanOptionsSupported, 16),
    FIELD(MEDIA_CAPABILITIES, wGreyChannelsSupported, 20),
    FIELD(MEDIA_CAPABILITIES, byColorBitsPerChannel, 22),
    FIELD(MEDIA_CAPABILITIES, byGreyBitsPerChannel, 30),
    FIELD(MEDIA_CAPABILITIES, dwGammaEntriesPerChannel, 40),
    FIELD(MEDIA_CAPABILITIES, dwGammaMaxEntryValue, 44),
    FIELD(MEDIA_CAPABILITIES, dwGammaBytesPerEntry, 48),
    FIELD(MEDIA_CAPABILITIES, wReserved, 50),

    FIELD(NVRAM_CAPABILITIES, wNVRAMSize, 0),
    FIELD(NVRAM_CAPABILITIES, dwReserved, 4),

    FIELD(NVRAMWrapper_CAPABILITIES, wNVRAMSize, 0),
    FIELD(NVRAMWrapper_CAPABILITIES, dwNVRAMSupportedValues, 4),
    FIELD(NVRAMWrapper_CAPABILITIES, dwNVRAMSupportedStrings, 8),

    FIELD(RESCCD_CAPABILITIES, wDiscreteResCount, 0),
    FIELD(RESCCD_CAPABILITIES, wContinuousResCount, 2),
    FIELD(RESCCD_CAPABILITIES, wDiscreteRes, 4),
    FIELD(RESCCD_CAPABILITIES, wContinuousRes, 184),
    FIELD(RESCCD_CAPABILITIES, dwXMagCorrectDiscrete, 484),
    FIELD(RESCCD_CAPABILITIES, dwReserved, 488),
    FIELD(RESCCD_DISCRETE_RES, wXRes, 0),
    FIELD(RESCCD_DISCRETE_RES, wYRes, 2),
    FIELD(RESCCD_DISCRETE_RES, byNumCCD, 4),
    FIELD(RESCCD_CONTINUOUS_RES, wMinXRes, 0),
    FIELD(RESCCD_CONTINUOUS_RES, wMaxXRes, 2),
    FIELD(RESCCD_CONTINUOUS_RES, wMinYRes, 4),
    FIELD(RESCCD_CONTINUOUS_RES, wMaxYRes, 6),
    FIELD(RESCCD_CONTINUOUS_RES, byNumCCD, 8),
    FIELD(RESCCD_CONTINUOUS_RES, bXYSame, 9),

    FIELD(EVENT_CAPABILITIES, dwAppEventsSupported, 0),
    FIELD(EVENT_CAPABILITIES, dwDriverEventsSupported, 4),
    FIELD(EVENT_CAPABILITIES, dwReserved, 8),

    FIELD(EXPOSURE_CAPABILITIES, byCanAdjustExposureFactor, 0),
    FIELD(EXPOSURE_CAPABILITIES, dwExposureFactorScanMethods, 4),
    FIELD(EXPOSURE_CAPABILITIES, byCanAdjustExposureRatios, 8),
    FIELD(EXPOSURE_CAPABILITIES, dwExposureRatioScanMethods, 12),
    FIELD(EXPOSURE_CAPABILITIES, dwMinExposureFactor, 16),
    FIELD(EXPOSURE_CAPABILITIES, dwMaxExposureFactor, 20),
    FIELD(EXPOSURE_CAPABILITIES, dwMinExposureRatio, 24),
    FIELD(EXPOSURE_CAPABILITIES, dwMaxExposureRatio, 28),
    FIELD(EXPOSURE_CAPABILITIES, dwReserved, 32),
};

#undef FIELD

TEST(RecordLayout, EveryFieldAtItsContractOffset)
{
    // EXPECT_EQ lets the loop go on after a mismatch. A field inserted in the middle of a record
    // usually shifts the ones behind it, and the first name reported for that record then shows
    // where the shift begins.
    for (const FieldOffset& field : kFieldOffsets)
        EXPECT_EQ(field.actual, field.expected) << field.name;
}

// One row per record, with the two measured numbers before the two expected ones. The rows are
// filled by position and all four numbers are size_t, so a changed member order would still
// compile; RECORD has to follow the order given here.
struct RecordShape {
    const char* name;
    size_t size;
    size_t alignment;
    size_t expectedSize;
    size_t expectedAlignment;
};

// RECORD(RESCCD_DISCRETE_RES, 6, 2) yields its name, sizeof, alignof, then 6 and 2. The size
// contains tail padding: it must be a multiple of the alignment, or the second element of an array
// would be misaligned.
#define RECORD(record, size, alignment) {#record, sizeof(record), alignof(record), size, alignment}

// Sizes and alignments together: an array of these records (e.g. the RESCCD tables) has no gaps
// other than the contract's.
const RecordShape kRecordShapes[] = {
    RECORD(SCANNER_CAPABILITIES, 124, 4),   RECORD(SCANNER_PARAMETERS, 84, 4),
    RECORD(BUFFER_INFO, 52, 4),             RECORD(XPA_CAPABILITIES, 116, 4),
    RECORD(XPA3_CAPABILITIES, 64, 2),       RECORD(TEMPLATE_CAPABILITIES, 64, 4),
    RECORD(MEDIA_CAPABILITIES, 92, 4),      RECORD(NVRAM_CAPABILITIES, 44, 4),
    RECORD(NVRAMWrapper_CAPABILITIES, 12, 4), RECORD(RESCCD_CAPABILITIES, 524, 4),
    RECORD(RESCCD_DISCRETE_RES, 6, 2),      RECORD(RESCCD_CONTINUOUS_RES, 10, 2),
    RECORD(EVENT_CAPABILITIES, 48, 4),      RECORD(EXPOSURE_CAPABILITIES, 112, 4),
};

#undef RECORD

// Complements the offset test, which cannot see where the last field ends. In
// SCANNER_CAPABILITIES, wReserved starts at 92 and the record is 124 bytes long, which leaves 32
// bytes from there to the end. Shortening that field would move no offset, but it would change the
// size.
TEST(RecordLayout, SizesAndAlignments)
{
    for (const RecordShape& record : kRecordShapes) {
        EXPECT_EQ(record.size, record.expectedSize) << record.name;
        // The size alone does not settle the alignment. XPA3_CAPABILITIES has 64 bytes and
        // alignment 2, and 64 would fit alignment 4 just as well, yet the record could then land
        // elsewhere inside an enclosing struct.
        EXPECT_EQ(record.alignment, record.expectedAlignment) << record.name;
    }
}

// Field widths the names do not tell: dwGammaBytesPerEntry is 16 bits, the model strings are
// 16 bytes, and DWORD-like fields are 32 bits even where long is 64 bits.
TEST(RecordLayout, FieldWidths)
{
    // sizeof on a qualified member name needs no object. The width agrees with the offset table:
    // the field starts at 88 and wMaxGreyCCDResolution follows at 90, where a 4-byte field would
    // reach 92.
    EXPECT_EQ(sizeof(SCANNER_CAPABILITIES::dwGammaBytesPerEntry), 2u);
    EXPECT_EQ(sizeof(XPA_CAPABILITIES::dwGammaBytesPerEntry), 2u);
    EXPECT_EQ(sizeof(MEDIA_CAPABILITIES::dwGammaBytesPerEntry), 2u);
    // In SCANNER_CAPABILITIES these 16 bytes end exactly where wLampWarmupTime begins. In
    // XPA_CAPABILITIES the string starts at 1, so 16 bytes would end at 17 and one padding byte
    // comes before offset 18.
    EXPECT_EQ(sizeof(SCANNER_CAPABILITIES::byModelNumber), 16u);
    EXPECT_EQ(sizeof(SCANNER_CAPABILITIES::dwMaximumWidth), 4u);
    // 180 bytes are 30 entries of the 6-byte RESCCD_DISCRETE_RES. Starting at 4, the table ends at
    // 184, where wContinuousRes begins.
    EXPECT_EQ(sizeof(RESCCD_CAPABILITIES::wDiscreteRes), 180u);
    // 300 bytes are 30 entries of the 10-byte RESCCD_CONTINUOUS_RES, and 184 + 300 = 484 is the
    // offset of dwXMagCorrectDiscrete.
    EXPECT_EQ(sizeof(RESCCD_CAPABILITIES::wContinuousRes), 300u);
    // DAXEL_EVENT has no row in either table, so its size is checked here alone.
    EXPECT_EQ(sizeof(DAXEL_EVENT), 4u);
    // Neither offset nor size reveals signedness, yet it changes what callers read: one byte 0xFF
    // is -1 when signed and 255 when unsigned.
    EXPECT_TRUE(std::is_signed_v<decltype(RESCCD_CONTINUOUS_RES::bXYSame)>);
}

}  // namespace
