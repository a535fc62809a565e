// A transport backend for tests: records every request with its bytes and answers from a script.
#pragma once

#include <cstddef>
#include <deque>
#include <string>
#include <vector>

#include "hardware/usb_backend.h"
#include "platform/clock.h"
#include "platform/types.h"

struct UsbRecord {
    enum Kind { Open, Close, ControlRead, ControlWrite, BulkRead, BulkWrite, AsyncStart, AsyncPoll, AsyncCancel };
    Kind kind;
    DWORD value = 0;
    DWORD index = 0;
    DWORD length = 0;     // bytes asked for or sent
    DWORD timeoutMs = 0;  // bulk transfers
    std::vector<BYTE> data;  // the bytes written, or the bytes answered
    int result = USB_OK;
};

// The answer to one request. Control and bulk requests and async starts each take the next
// answer of the script; without one they succeed and move nothing (a read then leaves the
// buffer as it was and a bulk read reports 0 bytes).
struct UsbAnswer {
    int result = USB_OK;     // of the request (of the start, for an async read)
    std::vector<BYTE> data;  // what a read delivers
    int pendingPolls = 0;    // async: polls that answer "pending" before it completes
    int completion = USB_OK; // async: how it completes
    DWORD elapseMs = 0;      // virtual time the request takes
    DWORD shortBy = 0;       // bulk write: bytes it leaves unwritten
};

// Serves the path "rec:<name>" while it exists. Its clock is virtual.
class CUsbRecorder {
public:
    explicit CUsbRecorder(std::string name = "test");
    ~CUsbRecorder();
    CUsbRecorder(const CUsbRecorder&) = delete;
    CUsbRecorder& operator=(const CUsbRecorder&) = delete;

    std::string Path() const { return "rec:" + m_name; }

    void SetOpenResult(int result) { m_openResult = result; }
    void SetDescriptor(const UsbDeviceDescriptor& descriptor) { m_descriptor = descriptor; }

    void Script(UsbAnswer answer) { m_script.push_back(std::move(answer)); }
    void Reply(std::vector<BYTE> data) { Script({USB_OK, std::move(data)}); }
    void Fail(int result = USB_ERROR_IO) { Script({result, {}}); }
    size_t ScriptLeft() const { return m_script.size(); }
    void ClearScript() { m_script.clear(); }

    const std::vector<UsbRecord>& Records() const { return m_records; }
    // Only the records of one kind, in order.
    std::vector<UsbRecord> Records(UsbRecord::Kind kind) const;
    // The control writes' bytes joined in order: the stream the controller applies.
    std::vector<BYTE> WrittenStream(DWORD value) const;
    void ClearRecords() { m_records.clear(); }

    bool IsOpen() const { return m_open; }
    platform::CVirtualClock& Clock() { return m_clock; }

    // The backend, registered with the registry on first construction.
    static const UsbBackend* Backend();

private:
    friend struct RecorderOps;
    UsbAnswer Next();

    std::string m_name;
    int m_openResult = USB_OK;
    UsbDeviceDescriptor m_descriptor{0x1234, 0x5678, 0x0100, 0x0409};
    std::deque<UsbAnswer> m_script;
    std::vector<UsbRecord> m_records;
    bool m_open = false;
    platform::CVirtualClock m_clock;
    // The outstanding async read.
    bool m_asyncOutstanding = false;
    BYTE* m_asyncBuffer = nullptr;
    DWORD m_asyncLength = 0;
    UsbAnswer m_asyncAnswer;
};
