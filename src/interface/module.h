// The module's lock count: live objects and server locks; DllCanUnloadNow reads it.
#pragma once

#include "platform/types.h"

void ModuleLock();
void ModuleUnlock();
LONG ModuleLockCount();

// The cached class object for CLSID_scanner (DllGetClassObject's class table).
HRESULT GetScannerClassObject(REFCLSID rclsid, REFIID riid, void** ppv);
