// Driver error codes (the value written through pdwErrorCode) and their names for the trace.
#pragma once

#include "platform/types.h"

// (code, constant, name) in table order. The order is part of the contract: 130-132 come before
// 120 and 121, and 320-323 before 301, so lookups search the whole table.
#define DAXEL_DRIVER_ERRORS(X)                                                     \
    X(0, DERR_NONE, "none")                                                        \
    X(1, DERR_INVALID_SESSION, "DERR_INVALID_SESSION")                             \
    X(2, DERR_INVALID_PARAMETER, "DERR_INVALID_PARAMETER")                         \
    X(3, DERR_SCANNER_NOT_FOUND, "DERR_SCANNER_NOT_FOUND")                         \
    X(4, DERR_SCANNER_NOT_LOCKED, "DERR_SCANNER_NOT_LOCKED")                       \
    X(5, DERR_SCANNER_LOCK_FAILED, "DERR_SCANNER_LOCK_FAILED")                     \
    X(6, DERR_SCANNER_LAMP_OFF, "DERR_SCANNER_LAMP_OFF")                           \
    X(7, DERR_CALIBRATION_FAILED, "DERR_CALIBRATION_FAILED")                       \
    X(8, DERR_OUT_OF_MEMORY, "DERR_OUT_OF_MEMORY")                                 \
    X(9, DERR_UNKNOWN, "DERR_UNKNOWN")                                             \
    X(10, DERR_NOT_IMPLEMENTED, "DERR_NOT_IMPLEMENTED")                            \
    X(11, DERR_SCANNER_HOME_FAILED, "DERR_SCANNER_HOME_FAILED")                    \
    X(12, DERR_SCANNER_COMMUNICATION_FAILED, "DERR_SCANNER_COMMUNICATION_FAILED")  \
    X(13, DERR_INVALID_TOOLKIT, "DERR_INVALID_TOOLKIT")                            \
    X(14, DERR_INVALID_PROPERTY, "DERR_INVALID_PROPERTY")                          \
    X(15, DERR_SCANNER_END_OF_PAGE, "DERR_SCANNER_END_OF_PAGE")                    \
    X(16, DERR_CANCEL_PRESSED, "DERR_CANCEL_PRESSED")                              \
    X(17, DERR_SCANNER_LAMP_FAILED, "DERR_SCANNER_LAMP_FAILED")                    \
    X(100, DERR_ADF_JAMMED, "DERR_ADF_JAMMED")                                     \
    X(101, DERR_ADF_EMPTY, "DERR_ADF_EMPTY")                                       \
    X(102, DERR_ADF_END_OF_PAGE, "DERR_ADF_END_OF_PAGE")                           \
    X(103, DERR_ADF_HATCH_OPEN, "DERR_ADF_HATCH_OPEN")                             \
    X(104, DERR_APF_GENERAL_ERROR, "DERR_APF_GENERAL_ERROR")                       \
    X(105, DERR_APF_JAMMED, "DERR_APF_JAMMED")                                     \
    X(106, DDERR_ADF_DUPLEX_PAGE_TOO_SHORT, "DDERR_ADF_DUPLEX_PAGE_TOO_SHORT")     \
    X(107, DDERR_ADF_DUPLEX_PAGE_TOO_LONG, "DDERR_ADF_DUPLEX_PAGE_TOO_LONG")       \
    X(108, DERR_ADF_PICK_FAILED, "DERR_ADF_PICK_FAILED")                           \
    X(109, DERR_ADF_DPD, "DERR_ADF_DPD")                                           \
    X(130, DERR_JAM_INPUT_TRAY, "DERR_JAM_INPUT_TRAY")                             \
    X(131, DERR_JAM_OUTPUT_TRAY, "DERR_JAM_OUTPUT_TRAY")                           \
    X(132, DERR_JAM_CLEANOUT, "DERR_JAM_CLEANOUT")                                 \
    X(120, DERR_DIAG_NO_ADF, "DERR_DIAG_NO_ADF")                                   \
    X(121, DERR_DIAG_MOVE_FAILED, "DERR_DIAG_MOVE_FAILED")                         \
    X(200, DERR_STRINGTABLE_NO_RESDLL, "DERR_STRINGTABLE_NO_RESDLL")               \
    X(201, DERR_STRINGTABLE_NO_STRINGS, "DERR_STRINGTABLE_NO_STRINGS")             \
    X(300, DERR_XPA_LAMP_FAILED, "DERR_XPA_LAMP_FAILED")                           \
    X(320, DERR_BACKING_NOT_REMOVED, "DERR_BACKING_NOT_REMOVED (TMA)")             \
    X(321, DERR_TEMPLATE, "DERR_TEMPLATE (TMA)")                                   \
    X(322, DERR_UNPLUGGED, "DERR_UNPLUGGED (TMA)")                                 \
    X(323, DERR_BUSY, "DERR_BUSY (TMA)")                                           \
    X(301, DERR_XPA_ALIGN_FAILED, "DERR_XPA_ALIGN_FAILED")                         \
    X(400, DERR_RESERVE_BUSY, "DERR_RESERVE_BUSY")                                 \
    X(401, DERR_RESERVE_FAILED, "DERR_RESERVE_FAILED")                             \
    X(500, DERR_SPF_NOT_SUPPORTED, "DERR_SPF_NOT_SUPPORTED")                       \
    X(600, DERR_NO_DESTINATIONS, "DERR_NO_DESTINATIONS")

// Turns one row into a constant and ignores its text: the row for 7 becomes
// DERR_CALIBRATION_FAILED = 7. The inline keyword lets many source files include this header and
// still share one definition. A constant listed twice fails to compile, but a code listed twice
// does not.
#define DAXEL_ERROR_CONSTANT(code, id, name) inline constexpr DWORD id = code;
// The constants land in the global namespace, outside daxel. They come from the same list as the
// name table, so a row added there updates both.
DAXEL_DRIVER_ERRORS(DAXEL_ERROR_CONSTANT)
#undef DAXEL_ERROR_CONSTANT

// Ends the name table; never a driver error of its own.
inline constexpr DWORD DERR_TABLE_END = 0xFFFF;

namespace daxel {

// A plain aggregate, which lets the whole table be built at compile time.
struct DriverErrorName {
    // No listed code may equal DERR_TABLE_END, because a search would stop at that row and miss
    // the ones after it.
    DWORD dwCode;
    // Points to a string literal, so it stays valid for the life of the program and must not be
    // freed. It is null only in the end entry. The text can differ from the constant's name: code
    // 0 reads "none" and code 320 carries a "(TMA)" suffix.
    const char* pszName;
};

// The trailing comma belongs to the macro, which is why the end entry can follow the expanded list
// directly.
#define DAXEL_ERROR_ENTRY(code, id, name) {code, name},
// Rows keep the order of the list, and the array's size follows from their number.
inline constexpr DriverErrorName kDriverErrorNames[] = {
    DAXEL_DRIVER_ERRORS(DAXEL_ERROR_ENTRY){DERR_TABLE_END, nullptr},
};
#undef DAXEL_ERROR_ENTRY

// The name of a driver error code: the first equal code searching from the start up to the end
// mark; null when the code is not in the table (the caller prints its own text then).
inline const char* LookupDriverErrorName(DWORD code)
{
    // A linear scan that cannot stop at the first larger code: 120 is found only after passing
    // 130, 131 and 132. The end mark is tested before the comparison, so looking up 0xFFFF itself
    // gives null.
    for (const DriverErrorName* entry = kDriverErrorNames; entry->dwCode != DERR_TABLE_END; ++entry)
        if (entry->dwCode == code)
            return entry->pszName;
    // Reached for gaps in the numbering such as 18 or 110. Code 0 does not come here, as it has a
    // name of its own.
    return nullptr;
}

}  // namespace daxel
