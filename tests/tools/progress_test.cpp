// The progress output drawn from the driver's events, and the Ctrl-C path to SendAppEvent.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <mutex>
#include <thread>

#include "cancel.h"
#include "progress.h"

using namespace daxelscan;

namespace {

// Feeds the events in order to a new CProgress that writes to a temporary file, then returns what
// the file holds.
std::string Draw(bool quiet, const std::vector<std::pair<DAXEL_EVENT, int>>& events)
{
    std::FILE* file = std::tmpfile();
    {
        // The inner block destroys the progress object before the file is read, so text written as
        // late as its destruction is compared too.
        CProgress progress(quiet, file);
        for (const auto& [event, data] : events) {
            // Starts at a value other than 0, so the check below shows that the callback itself
            // stored the 0.
            ULONG code = 99;
            EXPECT_EQ(progress.EventCallback(7, event, data, &code), S_OK);
            EXPECT_EQ(code, 0u);
        }
    }
    std::string text;
    std::rewind(file);
    // c is an int because EOF must stay distinct from every byte value.
    for (int c; (c = std::fgetc(file)) != EOF;)
        text += static_cast<char>(c);
    std::fclose(file);
    return text;
}

// Builds the expected bar: a carriage return, 40 cells and a percentage padded to three places.
// Bar(20, 50) has 20 marks and 20 spaces, as 50 x 40 / 100 = 20. filled must be 0 to 40, since a
// negative count of spaces would turn into a huge string length.
std::string Bar(int filled, int percent)
{
    char text[80];
    std::snprintf(text, sizeof text, "\r[%s%s] %3d%% scanning", std::string(filled, '#').c_str(),
                  std::string(40 - filled, ' ').c_str(), percent);
    return text;
}

}  // namespace

TEST(Progress, PhasesOnTheirOwnLinesThenOneBarThatEndsTheLine)
{
    const std::string text = Draw(false, {{D_EVENT_LAMP_WARMUP, 0},
                                          {D_EVENT_LAMP_WARMUP, 0},  // announced twice: one line
                                          {D_EVENT_CALIBRATION, 0},
                                          {D_EVENT_SCAN, 0},
                                          {D_EVENT_PERCENT_COMPLETE, 0},
                                          {D_EVENT_PERCENT_COMPLETE, 0},  // no redraw for the same value
                                          {D_EVENT_PERCENT_COMPLETE, 50},
                                          {D_EVENT_PERCENT_COMPLETE, 250},  // out of range: clamped
                                          {D_EVENT_PERCENT_COMPLETE, 100}});
    // The 250 is drawn as 100, so the 100 that follows is a repeat and adds no fourth bar, only
    // the closing line feed.
    EXPECT_EQ(text, "warming up the lamp\ncalibrating\nscanning\n" + Bar(0, 0) + Bar(20, 50) + Bar(40, 100) + "\n");
}

TEST(Progress, PassEventsNameThePassAndQuietDrawsNothing)
{
    // The cancel event adds no text.
    EXPECT_EQ(Draw(false, {{D_EVENT_SCAN_IR, 0}, {D_EVENT_SCAN_S3L, 0}, {D_EVENT_SW_CANCEL, 0}}),
              "scanning the infrared pass\nscanning a two-exposure pass\n");
    EXPECT_EQ(Draw(true, {{D_EVENT_LAMP_WARMUP, 0}, {D_EVENT_SCAN, 0}, {D_EVENT_PERCENT_COMPLETE, 40}}), "");
}

TEST(Progress, IsAnEventCallbackForTheDriver)
{
    CProgress progress(true);
    void* p = nullptr;
    ASSERT_EQ(progress.QueryInterface(IID_IEventCallback, &p), S_OK);
    EXPECT_EQ(p, static_cast<IEventCallback*>(&progress));
    ASSERT_EQ(progress.QueryInterface(IID_IUnknown, &p), S_OK);
    // p still holds the pointer from the query before, so the null check proves that a refused
    // query clears it.
    EXPECT_EQ(progress.QueryInterface(IID_IScanner, &p), E_NOINTERFACE);
    EXPECT_EQ(p, nullptr);
    // The two successful queries account for the two references released here. The object is on
    // the stack, so reaching 0 must not delete it.
    EXPECT_EQ(progress.Release(), 1u);
    EXPECT_EQ(progress.Release(), 0u);
}

namespace {

// Records the cancel requests; the rest of the interface is not used by the watcher.
class CRecordingNotify : public IEventNotify {
public:
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID, void**) override { return E_NOINTERFACE; }
    // The object lives on the test's stack, so references are not counted.
    ULONG STDMETHODCALLTYPE AddRef() override { return 1; }
    ULONG STDMETHODCALLTYPE Release() override { return 1; }
    HRESULT STDMETHODCALLTYPE GetEventCapabilities(ULONG, EVENT_CAPABILITIES*, ULONG*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE SendAppEvent(ULONG session, DAXEL_EVENT event, ULONG* code) override
    {
        std::lock_guard<std::mutex> hold(m_lock);
        // The thread id is kept so that the test can tell who made the call.
        m_calls.push_back({session, event, std::this_thread::get_id()});
        *code = 16;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE SubscribeDriverEvents(ULONG, IEventCallback*, DAXEL_EVENT, ULONG*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE UnsubscribeDriverEvents(ULONG, DAXEL_EVENT, ULONG*) override { return E_NOTIMPL; }

    struct Call {
        ULONG session;
        DAXEL_EVENT event;
        std::thread::id thread;
    };
    // Returns a copy made under the lock, because the watcher's thread may append while the test
    // looks at the list.
    std::vector<Call> Calls()
    {
        std::lock_guard<std::mutex> hold(m_lock);
        return m_calls;
    }

private:
    std::mutex m_lock;
    std::vector<Call> m_calls;
};

}  // namespace

// The one test of this program that raises SIGINT: the flag stays set for the process.
TEST(CancelWatcher, CtrlCBecomesOneCancelRequestFromAnotherThread)
{
    // Must come before the raise, as the default action of SIGINT ends the process.
    InstallInterruptHandler();
    CRecordingNotify notify;
    {
        // Declared after notify and in an inner block, so the watcher is gone before notify is.
        CCancelWatcher watcher(&notify, 0x1234);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        EXPECT_TRUE(notify.Calls().empty()) << "a cancel request without Ctrl-C";
        EXPECT_FALSE(Interrupted());
        // raise returns only after the handler has run, so the flag can be checked at once.
        std::raise(SIGINT);
        EXPECT_TRUE(Interrupted());
        // Waits up to 200 x 10 ms, about 2 seconds, and stops as soon as the request is out.
        for (int i = 0; i < 200 && !watcher.Sent(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        EXPECT_TRUE(watcher.Sent());
        // Leaves time for a wrong second request to show up in the count below.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    const auto calls = notify.Calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].session, 0x1234u);
    EXPECT_EQ(calls[0].event, D_EVENT_SW_CANCEL);
    // The handler ran on this thread, so a different id shows that the request was not sent from
    // inside it.
    EXPECT_NE(calls[0].thread, std::this_thread::get_id());
    // A second Ctrl-C would end the program at once: the handler is gone.
    EXPECT_EQ(std::signal(SIGINT, SIG_DFL), SIG_DFL);
}
