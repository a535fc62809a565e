// The scan methods through the module: parameters written back, buffer geometry, refusals, and the
// read sizes of an infrared request.
#include <cstring>
#include <string>
#include <vector>

#include "scan_test_params.h"
#include "scanner_fixture.h"

namespace comtest {
namespace {

// Uses one resolution for both axes; a test that needs them to differ changes the fields
// afterwards.
SCANNER_PARAMETERS Params(DWORD mode, BYTE bits, WORD resolution, DWORD width, DWORD length, DWORD options = 0)
{
    return ScanParams(mode, bits, resolution, resolution, width, length, options);
}

// Each test opens a simulated scanner: a session without one has no scan.
class ScanParamsTest : public ScannerTest {
protected:
    // The constructor runs before gtest calls SetUp, so the path is already set when the fixture
    // prepares the test.
    ScanParamsTest() { m_devicePath = "sim:"; }
};

TEST_F(ScanParamsTest, BlackAndWhiteWidthIsWrittenBackToTheCaller)
{
    Open("sim:flatbed");
    // Black and white packs eight pixels into a byte, so a width of 100 is rounded up to the next
    // multiple of 8: 104 pixels, or 13 bytes per line.
    SCANNER_PARAMETERS p = Params(SCAN_MODE_BW, 8, 300, 100, 20, SCAN_OPTION_PIXEL_COORDINATES);
    // A value that success must overwrite with 0, so an untouched error variable is noticed.
    ULONG error = 99;
    ASSERT_EQ(m_scanner->SetScannerParameters(m_session, &p, &error), S_OK);
    EXPECT_EQ(error, 0u);
    EXPECT_EQ(p.dwWidth, 104u);
    EXPECT_NE(LogText().find("<< SCANNER PARAMETERS >>>"), std::string::npos);
    // The session's request shows in the geometry call's log line: 104 pixels, 20 lines.
    BUFFER_INFO info{};
    ASSERT_EQ(m_scanner->GetBufferInfo(m_session, &p, &info, &error), S_OK);
    EXPECT_EQ(info.dwPixelWidth, 104u);
    EXPECT_EQ(info.dwBytesPerLine, 13u);
    // The numbers after "fit" are the stored request, here the rounded width and the 20 lines
    // accepted by SetScannerParameters.
    EXPECT_NE(LogText().find("xRes=300,yRes=300,xStart=0,yStart=0,width=104,nHeight=20,fit104,20"),
              std::string::npos);
}

TEST_F(ScanParamsTest, BufferInfoOfThreeInchesInColourStoresNothing)
{
    Open("sim:flatbed");
    // A width of 900 at 300 dpi is three inches; with three bytes per pixel a line takes 2700
    // bytes.
    SCANNER_PARAMETERS p = Params(SCAN_MODE_COLOR, 8, 300, 900, 600);
    // The copy shows that GetBufferInfo leaves the caller's structure alone, unlike
    // SetScannerParameters, which may write the width back.
    const SCANNER_PARAMETERS before = p;
    BUFFER_INFO info{};
    ULONG error = 99;
    ASSERT_EQ(m_scanner->GetBufferInfo(m_session, &p, &info, &error), S_OK);
    EXPECT_EQ(error, 0u);
    EXPECT_EQ(info.dwPixelWidth, 900u);
    EXPECT_EQ(info.dwBytesPerLine, 2700u);
    EXPECT_EQ(info.dwPixelHeight, 600u);
    EXPECT_EQ(std::memcmp(&p, &before, sizeof(p)), 0);
    EXPECT_NE(LogText().find("<< BUFFER_INFO >>>"), std::string::npos);
    EXPECT_NE(LogText().find("width=900,nHeight=600,fit0,0"), std::string::npos);  // no request yet
}

TEST_F(ScanParamsTest, RefusedArguments)
{
    Open("sim:flatbed");
    ULONG error = 0;
    // Mode 32 is not an accepted scan mode; the other values are ordinary ones, so the mode alone
    // causes the refusal.
    SCANNER_PARAMETERS p = Params(32, 8, 300, 300, 300);
    ASSERT_EQ(m_scanner->SetScannerParameters(m_session, &p, &error), E_FAIL);
    EXPECT_EQ(error, static_cast<ULONG>(DERR_INVALID_PARAMETER));
    // This refusal's exit line keeps result 0, as it always has.
    EXPECT_NE(LogText().find(ExitLine("SetScannerParameters") + " Returned 0x0"), std::string::npos);

    // Each pass leaves exactly one axis at zero: x = 0 gives 0 by 300, and x = 300 gives 300 by 0.
    // Both the setter and the geometry call must refuse either one.
    for (WORD x : {0, 300}) {
        SCANNER_PARAMETERS zero = Params(SCAN_MODE_COLOR, 8, 300, 300, 300);
        zero.wXResolution = x;
        zero.wYResolution = static_cast<WORD>(300 - x);
        BUFFER_INFO info{};
        error = 0;
        EXPECT_EQ(m_scanner->SetScannerParameters(m_session, &zero, &error), E_FAIL);
        EXPECT_EQ(error, static_cast<ULONG>(DERR_INVALID_PARAMETER));
        // Cleared again so that the next check proves that GetBufferInfo set the code itself and
        // did not inherit it from the call before.
        error = 0;
        EXPECT_EQ(m_scanner->GetBufferInfo(m_session, &zero, &info, &error), E_FAIL);
        EXPECT_EQ(error, static_cast<ULONG>(DERR_INVALID_PARAMETER));
    }

    // The accepted table size is 0x20000 = 131072, the full length of this buffer. Half of it,
    // 65536, is refused, and with the right size a single null table gives E_POINTER.
    std::vector<unsigned char> table(0x20000);
    error = 0;
    EXPECT_EQ(m_scanner->SetGammaTable(m_session, 65536, table.data(), table.data(), table.data(), &error), E_FAIL);
    EXPECT_EQ(error, static_cast<ULONG>(DERR_INVALID_PARAMETER));
    EXPECT_EQ(m_scanner->SetGammaTable(m_session, 0x20000, table.data(), nullptr, table.data(), &error), E_POINTER);
    EXPECT_EQ(m_scanner->SetGammaTable(m_session, 0x20000, table.data(), table.data(), table.data(), &error), S_OK);

    // No parameters accepted yet: there is no line to read.
    unsigned char buffer[64];
    // The count starts at 7 to show that a refused read sets it to 0, so a caller never takes an
    // old count for data.
    ULONG read = 7;
    error = 0;
    EXPECT_EQ(m_scanner->ReadScanEx(m_session, buffer, 64, &read, &error), E_FAIL);
    EXPECT_EQ(error, static_cast<ULONG>(DERR_INVALID_PARAMETER));
    EXPECT_EQ(read, 0u);
    // Missing output or parameter pointers are reported as E_POINTER by the return value, unlike
    // the bad values above, which give E_FAIL and an error code.
    EXPECT_EQ(m_scanner->ReadScanEx(m_session, buffer, 64, nullptr, &error), E_POINTER);
    EXPECT_EQ(m_scanner->GetBufferInfo(m_session, &p, nullptr, &error), E_POINTER);
    EXPECT_EQ(m_scanner->SetScannerParameters(m_session, nullptr, &error), E_POINTER);
}

TEST_F(ScanParamsTest, EveryMethodNeedsTheLock)
{
    Open("sim:flatbed");
    ULONG error = 0;
    // Open leaves the session locked, so the lock has to be given back before the refusals can be
    // seen.
    ASSERT_EQ(m_scanner->UnlockScanner(m_session, &error), S_OK);
    ClearLog();
    SCANNER_PARAMETERS p = Params(SCAN_MODE_COLOR, 8, 300, 300, 300);
    BUFFER_INFO info{};
    unsigned char buffer[16];
    ULONG read = 0;
    // A braced list is evaluated from left to right, so the calls run in the order written. They
    // share one error variable, which in the end holds only StopScan's code; the log count below
    // covers the others.
    const HRESULT results[] = {
        m_scanner->SetScannerParameters(m_session, &p, &error), m_scanner->GetBufferInfo(m_session, &p, &info, &error),
        m_scanner->StartScan(m_session, &error),      m_scanner->ReadScanEx(m_session, buffer, 16, &read, &error),
        m_scanner->ReadScan(m_session, buffer, 16, &error), m_scanner->StopScan(m_session, &error)};
    for (HRESULT hr : results)
        EXPECT_EQ(hr, E_FAIL);
    EXPECT_EQ(error, static_cast<ULONG>(DERR_SCANNER_NOT_LOCKED));
    EXPECT_EQ(CountInLog("DaxelError=DERR_SCANNER_NOT_LOCKED"), 6 + 1);  // ReadScan's inner call too
}

TEST_F(ScanParamsTest, InfraredReadSizes)
{
    Open("sim:senior");
    struct Case {
        DWORD mode;
        BYTE bits;
        ULONG lineBytes;  // of the request; 0: no infrared read at this depth
        ULONG readBytes;
    };
    // With infrared, each pixel gains one 16-bit sample: a colour line of 30 pixels grows from 180
    // to 240 bytes and a greyscale line from 60 to 120. The black and white line is 30 bits
    // rounded up to 4 bytes.
    const Case cases[] = {
        {SCAN_MODE_COLOR, 16, 30 * 6, 30 * 8},
        {SCAN_MODE_GREYSCALE, 16, 30 * 2, 30 * 4},
        {SCAN_MODE_COLOR, 8, 30 * 3, 0},
        {SCAN_MODE_GREYSCALE, 8, 30, 0},
        {SCAN_MODE_BW, 8, 4, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "mode " << c.mode << " bits " << int(c.bits));
        // The parameters are built anew for each case, since SetScannerParameters may write a
        // changed width back into them.
        SCANNER_PARAMETERS p = Params(c.mode, c.bits, 300, 32, 10, SCAN_OPTION_PIXEL_COORDINATES | SCAN_OPTION_IR);
        p.dwWidth = 30;
        p.wScanMethod = SCAN_METHOD_XPA_NEGATIVE;
        ULONG error = 0;
        ASSERT_EQ(m_scanner->SetScannerParameters(m_session, &p, &error), S_OK);
        // Holds eleven lines of the widest infrared case, 11 * 240 = 2640 bytes, so even the
        // oversized request below stays within the buffer.
        std::vector<unsigned char> buffer(30 * 8 * 11);
        ULONG read = 0;
        // One line of the request's size is never a whole infrared line.
        EXPECT_EQ(m_scanner->ReadScanEx(m_session, buffer.data(), c.lineBytes, &read, &error), E_FAIL);
        EXPECT_EQ(error, static_cast<ULONG>(DERR_INVALID_PARAMETER));
        // At these depths no infrared line size exists, so the refusal above is all there is to
        // check.
        if (c.readBytes == 0)
            continue;
        // Eleven lines are more than the image holds.
        EXPECT_EQ(m_scanner->ReadScanEx(m_session, buffer.data(), 11 * c.readBytes, &read, &error), E_FAIL);
        // The image has 10 lines, so asking for 11 whole ones passes the line size check and fails
        // at the end of the page instead.
        EXPECT_EQ(error, static_cast<ULONG>(DERR_SCANNER_END_OF_PAGE));
        // Cleared so that the line found below can only come from the next read.
        ClearLog();
        // Whole infrared lines reach the pass file, which no scan has written.
        EXPECT_EQ(m_scanner->ReadScanEx(m_session, buffer.data(), 2 * c.readBytes, &read, &error), E_FAIL);
        // For 16-bit colour this reads "Bytes Requested: 480 (2 lines) at 240 bytes per line",
        // which shows that the request was divided by the infrared line size and not by the 180
        // bytes of the plain one.
        EXPECT_NE(LogText().find("Bytes Requested: " + std::to_string(2 * c.readBytes) + " (2 lines) at " +
                                 std::to_string(c.readBytes) + " bytes per line"),
                  std::string::npos);
        // The read got past both argument checks and failed only for want of data, hence a
        // different code from the two refusals above; the count still reports nothing read.
        EXPECT_EQ(error, static_cast<ULONG>(DERR_SCANNER_COMMUNICATION_FAILED));
        EXPECT_EQ(read, 0u);
    }
}

TEST_F(ScanParamsTest, MultiPassScansAreRefusedHonestly)
{
    Open("sim:senior");
    struct Case {
        DWORD mode;
        DWORD options;
        WORD resolution;
    };
    // The cases cover the S3L colour mode alone, infrared alone and both together, the last at a
    // higher resolution.
    for (const Case& c : {Case{SCAN_MODE_COLOR_S3L, 0, 1200}, Case{SCAN_MODE_COLOR, SCAN_OPTION_IR, 1200},
                          Case{SCAN_MODE_COLOR_S3L, SCAN_OPTION_IR, 4800}}) {
        SCANNER_PARAMETERS p = Params(c.mode, 16, c.resolution, 30, 30, SCAN_OPTION_PIXEL_COORDINATES | c.options);
        p.wScanMethod = SCAN_METHOD_XPA_NEGATIVE;
        ULONG error = 0;
        // The parameters themselves are accepted; it is StartScan that refuses, with a code that
        // tells an unsupported scan from a bad argument.
        ASSERT_EQ(m_scanner->SetScannerParameters(m_session, &p, &error), S_OK);
        EXPECT_EQ(m_scanner->StartScan(m_session, &error), E_FAIL);
        EXPECT_EQ(error, static_cast<ULONG>(DERR_NOT_IMPLEMENTED));
    }
}

}  // namespace
}  // namespace comtest
