// Diagnostic image dumps: WriteToBMP and the names of the dumps, and the analysis-log switch.
#pragma once

#include <string>

#include "device/scan_request.h"
#include "platform/types.h"

class CLog;

// Dump names (the first part of each dump's file name).
inline constexpr const char* kDumpAfeLineShading = "AFE_LineShading";
inline constexpr const char* kDumpDarkShading = "DarkShading";
inline constexpr const char* kDumpWhiteShading = "WhiteShading";
inline constexpr const char* kDumpRefMarkNormal = "RefMark_Normal";
inline constexpr const char* kDumpRefMarkS3L = "RefMark_S3L";
inline constexpr const char* kDumpNormal = "Normal";
inline constexpr const char* kDumpS3L = "S3L";
inline constexpr const char* kDumpS3LCombine = "S3LCombine";
inline constexpr const char* kDumpVisPriRef = "VisPriRef";
inline constexpr const char* kDumpVisSecRef = "VisSecRef";
inline constexpr const char* kDumpIRRef = "IRRef";
inline constexpr const char* kDumpPriFinal = "PriFinal";
inline constexpr const char* kDumpIRfinal = "IRfinal";
inline constexpr const char* kDumpSecFinal = "SecFinal";

// Writes one dump into the temporary-files directory as "<name>_<w>x<h>_<xres>ppi_<n>.bmp" (or
// ".raw"), n the first number whose file does not exist yet; the file is created exclusively,
// so dumps never overwrite each other. `source` is the whole image in memory or, with
// fromFile, the path (const char*) of a raw image file; `record` describes it (width, lines,
// bytes per line, bits per pixel 8, 16, 24 or 48, x resolution, left, top). markBox (image
// pixels) and selection (scan coordinates) are optional (left, top, right, bottom)
// rectangles, drawn on bitmaps of 16- and 48-bit images only. Best effort: any failure ends
// the dump silently. `log` (may be null) receives the file name. Returns the path written, or
// an empty string when no dump was made (for the caller's tests; the design gives no result).
std::string WriteToBMP(CLog* log, const void* source, bool fromFile, const DeviceScanRequest& record, const char* name,
                       const LONG* markBox, const LONG* selection, bool raw);

// The analysis-log switch: HKEY_LOCAL_MACHINE "Software\Norvale\Pictora\AnalysisLog\" value
// "ImageAlignLog", 0 when missing. When it is set, the stale alignment log file is removed.
DWORD ReadAnalysisLogSwitch();
