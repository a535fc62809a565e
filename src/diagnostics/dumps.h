// Record dumps: one log entry showing an interface record exactly as the driver reported or received it.
#pragma once

#include "daxel/driver.h"
#include "platform/types.h"

class CLog;

// Each writes one entry at categories | kLogDump (with info severity), unindented; nothing when
// that level is off or the record pointer is null. Callers pass 0 as categories.
//     DumpScannerCapabilities(m_log, pScannerCapabilities, 0);
void DumpScannerCapabilities(CLog& log, const SCANNER_CAPABILITIES* caps, DWORD categories);
void DumpBufferInfo(CLog& log, const BUFFER_INFO* info, DWORD categories);
void DumpScannerParameters(CLog& log, const SCANNER_PARAMETERS* params, DWORD categories);
void DumpXpaCapabilities(CLog& log, const XPA_CAPABILITIES* caps, DWORD categories);
void DumpXpa3Capabilities(CLog& log, const XPA3_CAPABILITIES* caps, DWORD categories);
void DumpTemplateCapabilities(CLog& log, const TEMPLATE_CAPABILITIES* caps, DWORD categories);
void DumpMediaCapabilities(CLog& log, const MEDIA_CAPABILITIES* caps, DWORD categories);
// scanMethod: the method the caller asked about; it only labels the dump.
void DumpResCcdCapabilities(CLog& log, const RESCCD_CAPABILITIES* caps, DWORD scanMethod, DWORD categories);
void DumpEventCapabilities(CLog& log, const EVENT_CAPABILITIES* caps, DWORD categories);
