// Progress events: the percentage by phase, repeat suppression, the mask and the sink's references.
#include <gtest/gtest.h>

#include <vector>

#include "daxel/driver.h"
#include "device/device.h"

namespace {

// Checks what a CDevice passes on to an event sink: which events get through, with what value, and
// how many references the device holds. The recording sink keeps each callback in order, and the
// tests fire events and then read that list or the reference count. Where progress is tested, the
// subscription comes first, then BeginPhases, then one NextPhase per phase, because a value is
// scaled by the phase that is current when it is fired.
class CRecordingSink : public IEventCallback {
public:
    struct Call {
        ULONG session;
        DAXEL_EVENT event;
        int value;
    };
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID, void** out) override
    {
        *out = nullptr;
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ++references; }
    ULONG STDMETHODCALLTYPE Release() override { return --references; }
    HRESULT STDMETHODCALLTYPE EventCallback(ULONG session, DAXEL_EVENT event, int value, ULONG* error) override
    {
        calls.push_back({session, event, value});
        if (error != nullptr)
            *error = 0;
        return S_OK;
    }
    // Starts at 1 for the test's own reference. Release only counts and never deletes, since the
    // sinks live on the stack.
    ULONG references = 1;
    std::vector<Call> calls;
};

TEST(Events, ProgressIsPlacedInItsPhaseAndNotRepeated)
{
    // Declared before the device, so it is destroyed after it and the device's last Release still
    // reaches a live object.
    CRecordingSink sink;
    CDevice device;
    ASSERT_EQ(device.SubscribeEvents(0x1234, &sink, 0x66), 1);
    device.BeginPhases(3);
    device.NextPhase();
    device.NextPhase();  // phase 2 of 3
    EXPECT_EQ(device.FireEvent(2, 40), 1);
    EXPECT_EQ(device.FireEvent(2, 40), 1);
    ASSERT_EQ(sink.calls.size(), 1u);
    EXPECT_EQ(sink.calls[0].value, 46);  // 33 + 13
    EXPECT_EQ(sink.calls[0].session, 0x1234u);
    EXPECT_EQ(sink.calls[0].event, 2);
    // Other events are sent even when their value repeats.
    device.FireEvent(4, 100);
    device.FireEvent(4, 100);
    EXPECT_EQ(sink.calls.size(), 3u);
    // Value 100 in phase 2 of 3 ends that phase: 33 + 33 = 66.
    EXPECT_EQ(sink.calls[2].value, 66);
}

TEST(Events, PercentTable)
{
    struct Case {
        DWORD phases, phase, value;
        int percent;
    } cases[] = {
        {1, 1, 0, 0}, {1, 1, 100, 100}, {2, 2, 50, 75}, {0, 1, 30, 30},  // 0 phases count as 1
        {4, 3, 99, 74}, {3, 0, 80, 0},  // before the first phase: 0
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.phases << " phases, phase " << c.phase << ", value " << c.value);
        CRecordingSink sink;
        CDevice device;
        device.SubscribeEvents(1, &sink, 0x40);
        device.BeginPhases(c.phases);
        // For {2, 2, 50, 75} two calls reach phase 2, so the result is 50 + 25 = 75.
        for (DWORD i = 0; i < c.phase; ++i)
            device.NextPhase();
        device.FireEvent(0x40, c.value);
        ASSERT_EQ(sink.calls.size(), 1u);
        EXPECT_EQ(sink.calls[0].value, c.percent);
    }
}

TEST(Events, MaskAndMissingSinkSendNothing)
{
    CDevice idle;
    EXPECT_EQ(idle.FireEvent(2, 10), 1);  // no sink: nothing, and success

    CRecordingSink sink;
    CDevice device;
    // 0x22 is 0x20 plus 0x02, so 0x40 is filtered out, and removing 0x02 later leaves 0x20.
    device.SubscribeEvents(7, &sink, 0x22);
    device.BeginPhases(1);
    device.NextPhase();
    device.FireEvent(0x40, 10);
    EXPECT_TRUE(sink.calls.empty());
    device.UnsubscribeEvents(0x02);
    device.FireEvent(0x02, 10);
    EXPECT_TRUE(sink.calls.empty());
    device.FireEvent(0x20, 10);
    EXPECT_EQ(sink.calls.size(), 1u);
}

TEST(Events, OneReferenceHeldPerSinkAndReleasedWithTheDevice)
{
    CRecordingSink first, second;
    {
        CDevice device;
        device.SubscribeEvents(1, &first, 2);
        device.SubscribeEvents(2, &first, 4);  // the same sink: no second reference
        EXPECT_EQ(first.references, 2u);
        device.SubscribeEvents(3, &second, 4);
        // Taking a new sink releases the old one, so first drops from 2 to 1.
        EXPECT_EQ(first.references, 1u);
        EXPECT_EQ(second.references, 2u);
        device.UnsubscribeEvents(4);
        EXPECT_EQ(second.references, 2u) << "unsubscribing keeps the sink";
    }
    EXPECT_EQ(second.references, 1u);
}

}  // namespace
