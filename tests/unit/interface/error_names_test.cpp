// The driver error-name table: listed, unlisted and out-of-order codes, and the end mark.
#include <cstring>

#include <gtest/gtest.h>

#include "daxel/errors.h"

namespace {

struct NameCase {
    DWORD code;
    const char* name;  // null: not in the table
};

const NameCase kNameCases[] = {
    {0, "none"},
    {DERR_INVALID_SESSION, "DERR_INVALID_SESSION"},
    {DERR_SCANNER_LAMP_FAILED, "DERR_SCANNER_LAMP_FAILED"},
    {106, "DDERR_ADF_DUPLEX_PAGE_TOO_SHORT"},
    // Listed out of order: 130-132 before 120 and 121, 320-323 before 301.
    {130, "DERR_JAM_INPUT_TRAY"},
    {132, "DERR_JAM_CLEANOUT"},
    {120, "DERR_DIAG_NO_ADF"},
    {121, "DERR_DIAG_MOVE_FAILED"},
    {320, "DERR_BACKING_NOT_REMOVED (TMA)"},
    {323, "DERR_BUSY (TMA)"},
    {301, "DERR_XPA_ALIGN_FAILED"},
    {600, "DERR_NO_DESTINATIONS"},
    // Not listed, including the gaps between listed codes and the end mark itself.
    {18, nullptr},
    {110, nullptr},
    {122, nullptr},
    {302, nullptr},
    {0xFFFF, nullptr},
    {0x80004005, nullptr},
};

TEST(DriverErrorNames, Lookup)
{
    for (const NameCase& c : kNameCases) {
        const char* name = daxel::LookupDriverErrorName(c.code);
        if (c.name == nullptr)
            EXPECT_EQ(name, nullptr) << "code " << c.code;
        else
            EXPECT_STREQ(name, c.name) << "code " << c.code;
    }
}

// The table keeps the contract order, with the end mark last and no code listed twice.
TEST(DriverErrorNames, TableOrder)
{
    const DWORD order[] = {0,   1,   2,   3,   4,   5,   6,   7,   8,   9,   10,  11,  12,  13,  14,
                           15,  16,  17,  100, 101, 102, 103, 104, 105, 106, 107, 108, 109, 130, 131,
                           132, 120, 121, 200, 201, 300, 320, 321, 322, 323, 301, 400, 401, 500, 600};
    const size_t count = sizeof(order) / sizeof(order[0]);
    ASSERT_EQ(sizeof(daxel::kDriverErrorNames) / sizeof(daxel::kDriverErrorNames[0]), count + 1);
    for (size_t i = 0; i < count; ++i)
        EXPECT_EQ(daxel::kDriverErrorNames[i].dwCode, order[i]) << "entry " << i;
    EXPECT_EQ(daxel::kDriverErrorNames[count].dwCode, DERR_TABLE_END);
}

}  // namespace
