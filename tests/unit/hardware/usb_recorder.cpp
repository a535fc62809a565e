// The recording backend: a registry of named recorders behind one backend table.
#include "usb_recorder.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <mutex>

#include "hardware/usb_backend_entry.h"

namespace {

// Serves device paths starting with "rec:" from scripted recorders that log what is asked of them.
// A recorder enters itself in a locked map by name when constructed; Open looks it up there and
// hands the recorder itself out as the device, so later calls reach it without the map. Control,
// bulk and asynchronous start requests each take one answer through Next, which also moves the
// recorder's clock, while polls work on the answer stored at the start. The lock covers the map
// but not a recorder's own state, and a recorder has to outlive any device opened on it.
std::mutex& RecordersLock()
{
    // Created on first use, so a recorder constructed during static initialisation finds it ready.
    static std::mutex lock;
    return lock;
}

// Callers must hold RecordersLock while they use the map. It does not own the recorders; the
// destructor takes each one out.
std::map<std::string, CUsbRecorder*>& Recorders()
{
    static std::map<std::string, CUsbRecorder*> recorders;
    return recorders;
}

// Makes a record for events without request arguments; everything but the kind keeps its default
// value.
UsbRecord Bare(UsbRecord::Kind kind)
{
    UsbRecord record{};
    record.kind = kind;
    return record;
}

}  // namespace

struct RecorderOps {
    // A null path is turned down before the comparison, which looks at the first four characters
    // only.
    static bool Claims(const char* path) { return path && std::strncmp(path, "rec:", 4) == 0; }

    static int Open(const char* path, UsbBackendDevice** device, UsbDeviceDescriptor* descriptor)
    {
        CUsbRecorder* recorder = nullptr;
        {
            // The lock is held for the lookup alone and let go before the recorder is touched.
            std::lock_guard<std::mutex> guard(RecordersLock());
            // Skipping four characters relies on Claims having accepted the path: "rec:a" looks up
            // "a". An unknown name fails without leaving a record, as there is no recorder to hold
            // it.
            auto found = Recorders().find(path + 4);
            if (found == Recorders().end())
                return USB_ERROR_NO_DEVICE;
            recorder = found->second;
        }
        // Recorded before the result is checked, so refused opens show up too. They leave m_open
        // and both output parameters unchanged.
        recorder->m_records.push_back({UsbRecord::Open, 0, 0, 0, 0, {}, recorder->m_openResult});
        if (recorder->m_openResult != USB_OK)
            return recorder->m_openResult;
        recorder->m_open = true;
        *descriptor = recorder->m_descriptor;
        *device = ToBackendDevice(recorder);
        return USB_OK;
    }

    static void Close(CUsbRecorder* recorder)
    {
        recorder->m_records.push_back(Bare(UsbRecord::Close));
        // An outstanding read is dropped here without an AsyncCancel record, so such a record
        // always stems from an explicit cancel.
        recorder->m_asyncOutstanding = false;
        recorder->m_open = false;
    }

    static int ControlRead(CUsbRecorder* recorder, DWORD value, DWORD index, BYTE* data, DWORD length)
    {
        UsbAnswer answer = recorder->Next();
        // Copies the smaller of what was asked and what was scripted: with 4 bytes asked and 2
        // scripted, 2 are copied and the rest of the buffer stays as it was. The record keeps 4 as
        // its length but holds 2 data bytes. This happens even if the scripted result is a
        // failure.
        DWORD n = std::min<DWORD>(length, static_cast<DWORD>(answer.data.size()));
        std::copy(answer.data.begin(), answer.data.begin() + n, data);
        recorder->m_records.push_back({UsbRecord::ControlRead, value, index, length, 0,
                                       std::vector<BYTE>(answer.data.begin(), answer.data.begin() + n),
                                       answer.result});
        return answer.result;
    }

    static int ControlWrite(CUsbRecorder* recorder, DWORD value, DWORD index, const BYTE* data, DWORD length)
    {
        UsbAnswer answer = recorder->Next();
        recorder->m_records.push_back(
            {UsbRecord::ControlWrite, value, index, length, 0, std::vector<BYTE>(data, data + length), answer.result});
        return answer.result;
    }

    static int BulkRead(CUsbRecorder* recorder, BYTE* data, DWORD* length, DWORD timeoutMs)
    {
        UsbAnswer answer = recorder->Next();
        DWORD asked = *length;
        DWORD n = std::min<DWORD>(asked, static_cast<DWORD>(answer.data.size()));
        std::copy(answer.data.begin(), answer.data.begin() + n, data);
        recorder->m_records.push_back({UsbRecord::BulkRead, 0, 0, asked, timeoutMs,
                                       std::vector<BYTE>(answer.data.begin(), answer.data.begin() + n),
                                       answer.result});
        // The caller's length changes only on success; after a failure it still holds the number
        // asked for.
        if (answer.result == USB_OK)
            *length = n;
        return answer.result;
    }

    static int BulkWrite(CUsbRecorder* recorder, const BYTE* data, DWORD* length, DWORD timeoutMs)
    {
        UsbAnswer answer = recorder->Next();
        recorder->m_records.push_back(
            {UsbRecord::BulkWrite, 0, 0, *length, timeoutMs, std::vector<BYTE>(data, data + *length), answer.result});
        if (answer.result == USB_OK)
            *length -= std::min(*length, answer.shortBy);
        return answer.result;
    }

    static int StartAsyncRead(CUsbRecorder* recorder, BYTE* data, DWORD length)
    {
        UsbAnswer answer = recorder->Next();
        recorder->m_records.push_back({UsbRecord::AsyncStart, 0, 0, length, 0, {}, answer.result});
        if (answer.result != USB_OK)
            return answer.result;
        // Only a successful start stores the read. The buffer pointer is kept, not its contents,
        // so the caller's buffer must stay valid until the read completes or is dropped.
        recorder->m_asyncOutstanding = true;
        recorder->m_asyncBuffer = data;
        recorder->m_asyncLength = length;
        recorder->m_asyncAnswer = std::move(answer);
        return USB_OK;
    }

    static int PollAsyncRead(CUsbRecorder* recorder, DWORD* received)
    {
        UsbRecord record = Bare(UsbRecord::AsyncPoll);
        // Polling with no read outstanding is an error, and received is left alone. With
        // pendingPolls at 2, two polls report pending and the third completes.
        if (!recorder->m_asyncOutstanding) {
            record.result = USB_ERROR_NOT_FOUND;
        } else if (recorder->m_asyncAnswer.pendingPolls > 0) {
            --recorder->m_asyncAnswer.pendingPolls;
            record.result = USB_ERROR_PENDING;
        } else {
            const UsbAnswer& answer = recorder->m_asyncAnswer;
            DWORD n = std::min<DWORD>(recorder->m_asyncLength, static_cast<DWORD>(answer.data.size()));
            std::copy(answer.data.begin(), answer.data.begin() + n, recorder->m_asyncBuffer);
            record.length = n;
            record.data.assign(answer.data.begin(), answer.data.begin() + n);
            // The start result and the completion result are scripted separately, so a read can
            // start well and fail later. Either way it is finished and a further poll finds
            // nothing outstanding.
            record.result = answer.completion;
            recorder->m_asyncOutstanding = false;
            if (answer.completion == USB_OK)
                *received = n;
        }
        recorder->m_records.push_back(record);
        return record.result;
    }

    static void CancelAsyncRead(CUsbRecorder* recorder)
    {
        recorder->m_records.push_back(Bare(UsbRecord::AsyncCancel));
        recorder->m_asyncOutstanding = false;
    }

    // Hands out the recorder's own clock, so time passes by script and not by waiting.
    static platform::IClock* Clock(CUsbRecorder* recorder) { return &recorder->m_clock; }
};

const UsbBackend* CUsbRecorder::Backend()
{
    using Ops = RecorderOps;
    static const UsbBackend backend =
        MakeUsbBackend<&Ops::Close, &Ops::ControlRead, &Ops::ControlWrite, &Ops::BulkRead, &Ops::BulkWrite,
                       &Ops::StartAsyncRead, &Ops::PollAsyncRead, &Ops::CancelAsyncRead, &Ops::Clock>(
            "rec", Ops::Claims, Ops::Open);
    return &backend;
}

CUsbRecorder::CUsbRecorder(std::string name) : m_name(std::move(name))
{
    UsbRegisterBackend(Backend());
    std::lock_guard<std::mutex> guard(RecordersLock());
    // A second recorder of the same name replaces the first in the map.
    Recorders()[m_name] = this;
}

CUsbRecorder::~CUsbRecorder()
{
    std::lock_guard<std::mutex> guard(RecordersLock());
    auto found = Recorders().find(m_name);
    // Checks identity as well as name, so a recorder that was replaced does not remove its
    // successor when it is destroyed.
    if (found != Recorders().end() && found->second == this)
        Recorders().erase(found);
}

UsbAnswer CUsbRecorder::Next()
{
    // An exhausted script yields default answers and leaves the clock where it is.
    if (m_script.empty())
        return {};
    UsbAnswer answer = std::move(m_script.front());
    m_script.pop_front();
    // An elapseMs of 5 advances the clock by 5000. Widening before the multiplication keeps large
    // values from overflowing a 32-bit product.
    m_clock.Advance(static_cast<uint64_t>(answer.elapseMs) * 1000);
    return answer;
}

std::vector<UsbRecord> CUsbRecorder::Records(UsbRecord::Kind kind) const
{
    std::vector<UsbRecord> result;
    std::copy_if(m_records.begin(), m_records.end(), std::back_inserter(result),
                 [&](const UsbRecord& record) { return record.kind == kind; });
    return result;
}

// Joins the payloads of all control writes to one value in the order they were made: {1, 2} and
// then {3} give 1, 2, 3. Writes answered with a failure are included.
std::vector<BYTE> CUsbRecorder::WrittenStream(DWORD value) const
{
    std::vector<BYTE> stream;
    for (const UsbRecord& record : m_records)
        if (record.kind == UsbRecord::ControlWrite && record.value == value)
            stream.insert(stream.end(), record.data.begin(), record.data.end());
    return stream;
}
