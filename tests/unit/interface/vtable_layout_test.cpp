// Every interface method in its vtable slot (after IUnknown's three), read from the C layout.
// CINTERFACE makes the generated header declare each vtable as a plain struct of pointers.
#define CINTERFACE

#include <cstddef>

#include <gtest/gtest.h>

#include "daxel/driver.h"

namespace {

// Checks the order and number of methods in the driver's COM interfaces, since a compiled caller
// reaches a method by its position in the vtable and not by its name. One table holds the slot of
// single methods, the other the total slot count of whole vtables, and both use the same row type.
// Together they catch methods that were swapped, moved, inserted or appended. A new method in the
// contract therefore needs a row in the first table and a higher count in the second.
struct MethodSlot {
    const char* name;
    // The measured number: a zero-based slot index in kMethodSlots, but a count of slots in
    // kVtableSizes.
    size_t slot;
    size_t expected;
};

// Dividing the byte offset by the pointer size makes the index the same for 32-bit and 64-bit
// builds: IScanner's LampOn lies at byte 32 or 64, and 32 / 4 = 64 / 8 = 8. This holds because the
// vtable struct consists of pointers only.
#define SLOT(iface, method, index) {#iface "::" #method, offsetof(iface##Vtbl, method) / sizeof(void*), index}

// IXPA2 to IXPA4 extend IXPA in turn, so one IXPA4 vtable serves all four.
const MethodSlot kMethodSlots[] = {
    SLOT(IScanner, QueryInterface, 0),
    SLOT(IScanner, AddRef, 1),
    SLOT(IScanner, Release, 2),
    SLOT(IEventCallback, EventCallback, 3),

    SLOT(IScanner, OpenScannerSession, 3),
    SLOT(IScanner, CloseScannerSession, 4),
    SLOT(IScanner, LockScanner, 5),
    SLOT(IScanner, UnlockScanner, 6),
    SLOT(IScanner, GetLampStatus, 7),
    SLOT(IScanner, LampOn, 8),
    SLOT(IScanner, LampOff, 9),
    SLOT(IScanner, GetScannerCapabilities, 10),
    SLOT(IScanner, GetBufferInfo, 11),
    SLOT(IScanner, InitializeScanner, 12),
    SLOT(IScanner, ResetScanner, 13),
    SLOT(IScanner, SetScannerParameters, 14),
    SLOT(IScanner, SetGammaTable, 15),
    SLOT(IScanner, StartScan, 16),
    SLOT(IScanner, StopScan, 17),
    SLOT(IScanner, ReadScan, 18),
    SLOT(IScanner, ReadScanEx, 19),

    SLOT(IButton, GetButtonCount, 3),
    SLOT(IButton, GetButtonState, 4),
    SLOT(IButton, GetButtonStateEx, 5),
    SLOT(IButton, ResetButton, 6),
    SLOT(IButton, ResetButtonsEx, 7),

    SLOT(IXPA, GetXPACapabilities, 3),
    SLOT(IXPA, XPAIsReady, 4),
    SLOT(IXPA, XPALampOn, 5),
    SLOT(IXPA, XPALampOff, 6),

    SLOT(IXPA2, GetXPACapabilities, 3),
    SLOT(IXPA2, XPAIsReady, 4),
    SLOT(IXPA2, XPALampOn, 5),
    SLOT(IXPA2, XPALampOff, 6),
    SLOT(IXPA2, GetXPALampStatus, 7),

    SLOT(IXPA3, GetXPACapabilities, 3),
    SLOT(IXPA3, XPAIsReady, 4),
    SLOT(IXPA3, XPALampOn, 5),
    SLOT(IXPA3, XPALampOff, 6),
    SLOT(IXPA3, GetXPALampStatus, 7),
    SLOT(IXPA3, GetXPA3Capabilities, 8),
    SLOT(IXPA3, GetTemplateCapabilities, 9),
    SLOT(IXPA3, GetMediaCapabilities, 10),
    SLOT(IXPA3, TemplateDetect, 11),

    SLOT(IXPA4, GetXPACapabilities, 3),
    SLOT(IXPA4, XPAIsReady, 4),
    SLOT(IXPA4, XPALampOn, 5),
    SLOT(IXPA4, XPALampOff, 6),
    SLOT(IXPA4, GetXPALampStatus, 7),
    SLOT(IXPA4, GetXPA3Capabilities, 8),
    SLOT(IXPA4, GetTemplateCapabilities, 9),
    SLOT(IXPA4, GetMediaCapabilities, 10),
    SLOT(IXPA4, TemplateDetect, 11),
    SLOT(IXPA4, SetTemplate, 12),

    SLOT(INVRAM, GetNVRAMCapabilities, 3),
    SLOT(INVRAM, WriteNVRAM, 4),
    SLOT(INVRAM, ReadNVRAM, 5),

    SLOT(INVRAMWrapper, GetNVRAMWrapperCapabilities, 3),
    SLOT(INVRAMWrapper, GetNVRAMValue, 4),
    SLOT(INVRAMWrapper, SetNVRAMValue, 5),
    SLOT(INVRAMWrapper, GetNVRAMString, 6),
    SLOT(INVRAMWrapper, SetNVRAMString, 7),
    SLOT(INVRAMWrapper, RAWWriteNVRAM, 8),
    SLOT(INVRAMWrapper, RAWReadNVRAM, 9),

    SLOT(ILog, LogString, 3),
    SLOT(ILog, IsEnabled, 4),

    SLOT(ILampTimer, SetLampTimer, 3),

    SLOT(IHWProperty, GetHWPropString, 3),
    SLOT(IHWProperty, GetHWPropValue, 4),

    SLOT(ILampInstantWarmup, GetLampInstantWarmupState, 3),
    SLOT(ILampInstantWarmup, SetLampInstantWarmupState, 4),

    SLOT(IResCCD, GetResCCDCapabilities, 3),

    SLOT(IEventNotify, GetEventCapabilities, 3),
    SLOT(IEventNotify, SendAppEvent, 4),
    SLOT(IEventNotify, SubscribeDriverEvents, 5),
    SLOT(IEventNotify, UnsubscribeDriverEvents, 6),

    SLOT(IExposure, GetExposureCapabilities, 3),
    SLOT(IExposure, SetExposureFactor, 4),
    SLOT(IExposure, SetExposureRatios, 5),
};

#undef SLOT

// The IXPA2, IXPA3 and IXPA4 rows repeat the inherited methods on purpose. A caller that knows
// only IXPA must find XPALampOff in slot 6 of the longest vtable too, so extensions may only
// append.
TEST(VtableLayout, EveryMethodInItsSlot)
{
    for (const MethodSlot& method : kMethodSlots)
        EXPECT_EQ(method.slot, method.expected) << method.name;
}

// The count includes IUnknown's three slots, so it is one more than the last index: IXPA4 ends
// with SetTemplate in slot 12 and has 13 slots.
#define SLOTS(iface, count) {#iface, sizeof(iface##Vtbl) / sizeof(void*), count}

// Whole vtables: nothing added after the last method of the contract.
const MethodSlot kVtableSizes[] = {
    SLOTS(IEventCallback, 4), SLOTS(IScanner, 20),     SLOTS(IButton, 8),
    SLOTS(IXPA, 7),           SLOTS(IXPA2, 8),         SLOTS(IXPA3, 12),
    SLOTS(IXPA4, 13),         SLOTS(INVRAM, 6),        SLOTS(INVRAMWrapper, 10),
    SLOTS(ILog, 5),           SLOTS(ILampTimer, 4),    SLOTS(IHWProperty, 5),
    SLOTS(ILampInstantWarmup, 5), SLOTS(IResCCD, 4),   SLOTS(IEventNotify, 7),
    SLOTS(IExposure, 6),
};

#undef SLOTS

// A method appended at the end leaves the earlier slots where they were, so the slot test would
// still pass. Only the total size shows it.
TEST(VtableLayout, NoMethodsBeyondTheContract)
{
    // Here slot and expected are counts. A difference of 1 means one method too many or too few in
    // that interface.
    for (const MethodSlot& vtable : kVtableSizes)
        EXPECT_EQ(vtable.slot, vtable.expected) << vtable.name;
}

}  // namespace
