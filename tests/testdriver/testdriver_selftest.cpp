// Proves qeltestnfc.sys answers the radio state request the way tests of the
// system rely on, opening and calling it exactly as the system does. Needs a
// Wine prefix with the driver installed (qeltestnfc-install); fails otherwise.
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "testdriver_client.h"

namespace {

// Limit for waits that are expected to succeed: a signalled event ends the wait at once, so the
// full 5 seconds pass only on a failure. kStillPendingMs is the reverse case, where the timeout is
// the wanted result and its whole length is spent.
constexpr DWORD kWaitLimitMs = 5000;
// NTSTATUS values as the driver logs them, signed like the log's status field; the casts are there
// because 0xC0000010 and its like do not fit a positive int32_t. The calls under test report the
// Win32 translation instead, so the tests check both sides: 0xC00000A3 in the log is
// ERROR_NOT_READY to the caller.
constexpr std::int32_t kStatusSuccess = 0;
constexpr std::int32_t kStatusPending = 0x00000103;
constexpr std::int32_t kStatusInvalidDeviceRequest = static_cast<std::int32_t>(0xC0000010);
constexpr std::int32_t kStatusCancelled = static_cast<std::int32_t>(0xC0000120);
constexpr std::int32_t kStatusIoDeviceError = static_cast<std::int32_t>(0xC0000185);
constexpr std::int32_t kStatusDeviceNotReady = static_cast<std::int32_t>(0xC00000A3);
constexpr std::int32_t kStatusInvalidParameter = static_cast<std::int32_t>(0xC000000D);
// How long a request that nothing completes is watched before the test takes it as pending.
constexpr DWORD kStillPendingMs = 300;

// An open of Windows.Simple as the system makes it, with one OVERLAPPED and its auto-reset event.
struct simple_handle {
    // CreateFileW fails with INVALID_HANDLE_VALUE, not null, so one test in close() covers a
    // handle never opened, one that failed to open and one already closed.
    HANDLE file = INVALID_HANDLE_VALUE;
    // Outlives file on purpose: close() leaves it, so a test can still wait for a request that the
    // close, or a later release, completes.
    HANDLE event = nullptr;
    // The system writes the final status here while a request is pending, so the object must stay
    // at its address until the event is signalled. There is one per handle, hence one request in
    // flight at a time.
    OVERLAPPED overlapped{};

    simple_handle() = default;
    // A copy would close the same two handles a second time, and a pending request would still
    // point at the first object's OVERLAPPED.
    simple_handle(const simple_handle&) = delete;
    simple_handle& operator=(const simple_handle&) = delete;
    ~simple_handle()
    {
        // The file goes first, because closing it can complete a pending request, and that
        // completion signals the event.
        close();
        if (event)
            CloseHandle(event);
    }

    // Returns the Win32 error of CreateFileW, 0 on success.
    DWORD open(const std::wstring& interface_path)
    {
        // Auto-reset and initially unsignalled: a successful wait consumes the signal, so the same
        // handle can send again without a stale one. A wait that times out consumes nothing.
        event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
        if (!event)
            return GetLastError();
        // FILE_FLAG_OVERLAPPED lets a pended request return ERROR_IO_PENDING. Without it, send()
        // would block in the hold modes, and the same thread could never reach the release.
        file = CreateFileW(testdriver::simple_path(interface_path).c_str(), GENERIC_READ | GENERIC_WRITE,
                           FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
        return file == INVALID_HANDLE_VALUE ? GetLastError() : ERROR_SUCCESS;
    }

    // Can be called repeatedly; the destructor calls it again after a test's own close. It leaves
    // event and overlapped alone.
    void close()
    {
        if (file != INVALID_HANDLE_VALUE)
            CloseHandle(file);
        file = INVALID_HANDLE_VALUE;
    }

    // Sends the radio state request; returns DeviceIoControl's result, error receives GetLastError() on FALSE.
    BOOL send(std::uint32_t state, DWORD& error, DWORD code = QELTESTNFC_IOCTL_RADIO_STATE)
    {
        // Least significant byte first, whatever the host's order: state 3 becomes 03 00 00 00,
        // the bytes the log is compared with. The array ends with this call even if the request
        // pends, which relies on the control code being buffered: the input is copied before the
        // call returns.
        std::uint8_t input[4] = {static_cast<std::uint8_t>(state), static_cast<std::uint8_t>(state >> 8),
                                 static_cast<std::uint8_t>(state >> 16), static_cast<std::uint8_t>(state >> 24)};
        return send_bytes(input, sizeof(input), error, code);
    }

    // Sends size bytes of input (none: a null buffer) with the radio state code.
    BOOL send_bytes(const void* input, DWORD size, DWORD& error, DWORD code = QELTESTNFC_IOCTL_RADIO_STATE)
    {
        // Wipes the previous request's status, so the previous request must have finished before
        // the next send. The wipe also drops hEvent, which is why it is set again each time.
        overlapped = OVERLAPPED{};
        overlapped.hEvent = event;
        // The byte count pointer may be null only because an OVERLAPPED is passed; result()
        // fetches the count later.
        BOOL ok = DeviceIoControl(file, code, const_cast<void*>(input), size, nullptr, 0, nullptr, &overlapped);
        // FALSE alone is not a failure: a pended request gives FALSE with ERROR_IO_PENDING, so
        // callers have to look at both values.
        error = ok ? ERROR_SUCCESS : GetLastError();
        return ok;
    }

    // Waits for the event within the limit; WAIT_OBJECT_0 when signalled.
    DWORD wait() { return WaitForSingleObject(event, kWaitLimitMs); }

    // GetOverlappedResult without waiting; error receives GetLastError() on FALSE.
    BOOL result(DWORD& bytes, DWORD& error)
    {
        // A start value that cannot be mistaken for the 0 bytes a request without output reports.
        bytes = 0xFFFFFFFF;
        // Does not block: for a request still pending it fails with ERROR_IO_INCOMPLETE, so
        // callers wait for the event first.
        BOOL ok = GetOverlappedResult(file, &overlapped, &bytes, FALSE);
        error = ok ? ERROR_SUCCESS : GetLastError();
        return ok;
    }
};

// One line per entry, made for SCOPED_TRACE, so that a failed check on the log prints the whole
// log with it.
std::string dump(const std::vector<testdriver::log_entry>& log)
{
    std::string text;
    for (const auto& e : log)
        text += testdriver::to_string(e) + "\n";
    return text;
}

// Keeps the log's order, so index 0 is the oldest match. Entries about the Control endpoint are
// dropped; otherwise the tests' own control handles would spoil the exact counts of opens and
// closes.
std::vector<testdriver::log_entry> only(const std::vector<testdriver::log_entry>& log, std::uint32_t event)
{
    std::vector<testdriver::log_entry> out;
    std::copy_if(log.begin(), log.end(), std::back_inserter(out), [&](const auto& e) {
        return e.event == event && e.endpoint == QELTESTNFC_ENDPOINT_SIMPLE;
    });
    return out;
}

// The driver's mode, rules, log and held requests outlive a handle and a test, so the fixture
// resets them on both sides of each test. The tests count log entries exactly and depend on that
// clean start; two of them running at once in one prefix would disturb each other.
class TestDriver : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::vector<std::wstring> paths = testdriver::interface_paths();
        // A fatal failure here skips the test body, but googletest still runs TearDown.
        ASSERT_EQ(1u, paths.size()) << "the prefix must hold exactly the test driver's interface (qeltestnfc-install)";
        m_path = testdriver::interface_path();
        ASSERT_EQ(paths[0], m_path);
        ASSERT_TRUE(testdriver::is_test_driver_interface(m_path));
        ASSERT_EQ(0u, m_control.open(m_path));
        // Completes requests still held from earlier, restores the default mode and rules and
        // empties the log. Sequence numbers go on, so tests compare them with each other and never
        // with fixed values.
        ASSERT_EQ(0u, m_control.reset());
    }

    void TearDown() override
    {
        // SetUp may have stopped before the control handle was opened; there is nothing to restore
        // then.
        if (!m_control.is_open())
            return;
        // Comes before the wait: a stuck request ends only by release or reset, so waiting first
        // would run into the limit.
        EXPECT_EQ(0u, m_control.reset());
        EXPECT_EQ(0u, m_control.wait_idle(kWaitLimitMs));
        QELTESTNFC_STATE s{};
        EXPECT_EQ(0u, m_control.state(s));
        // The test body's local handles are destroyed before TearDown runs, so the driver must
        // count none.
        EXPECT_EQ(0u, s.open_simple) << "a Windows.Simple handle was left open";
    }

    std::vector<testdriver::log_entry> log()
    {
        // Sequence numbers start at 1, so asking for entries after 0 returns all that the log
        // holds. The 99 makes the check fail if the count is never written. A ring that wrapped
        // would have lost its oldest entries and made every count below meaningless.
        std::vector<testdriver::log_entry> entries;
        std::uint32_t overwritten = 99;
        EXPECT_EQ(0u, m_control.log(entries, 0, &overwritten));
        EXPECT_EQ(0u, overwritten) << "the ring lost entries";
        return entries;
    }

    std::wstring m_path;
    testdriver::control m_control;
};

TEST_F(TestDriver, ImmediateSuccessSignalsEventAndLogsTheRequest)
{
    {
        // The inner block destroys the handle before the log is read, so that the CLOSE entry is
        // already in it.
        simple_handle h;
        ASSERT_EQ(0u, h.open(m_path));
        DWORD error = 0;
        BOOL ok = h.send(3, error);
        // Either answer is accepted, since the event is signalled at completion in both cases and
        // the wait below covers them alike.
        ASSERT_TRUE(ok || error == ERROR_IO_PENDING) << "error " << error;
        ASSERT_EQ(WAIT_OBJECT_0, h.wait());
        DWORD bytes = 0;
        EXPECT_TRUE(h.result(bytes, error)) << "error " << error;
        EXPECT_EQ(0u, bytes);
    }

    std::vector<testdriver::log_entry> entries = log();
    SCOPED_TRACE(dump(entries));
    auto opens = only(entries, QELTESTNFC_EVENT_OPEN);
    auto ioctls = only(entries, QELTESTNFC_EVENT_IOCTL);
    auto closes = only(entries, QELTESTNFC_EVENT_CLOSE);
    ASSERT_EQ(1u, opens.size());
    ASSERT_EQ(1u, ioctls.size());
    ASSERT_EQ(1u, closes.size());
    EXPECT_EQ(kStatusSuccess, opens[0].status);
    const auto& io = ioctls[0];
    EXPECT_EQ(opens[0].handle_id, io.handle_id);
    EXPECT_EQ(QELTESTNFC_IOCTL_RADIO_STATE, io.code);
    EXPECT_EQ(4u, io.input_length);
    EXPECT_EQ(0u, io.output_length);
    EXPECT_EQ((std::vector<std::uint8_t>{3, 0, 0, 0}), io.input);
    EXPECT_EQ(kStatusSuccess, io.status);
    EXPECT_EQ(opens[0].handle_id, closes[0].handle_id);
    EXPECT_LT(opens[0].seq, io.seq);
    EXPECT_LT(io.seq, closes[0].seq);
    // COMPLETE entries belong to pended requests; one completed in the dispatch has its final
    // status in the IOCTL entry.
    EXPECT_TRUE(only(entries, QELTESTNFC_EVENT_COMPLETE).empty());

    // Reading from a sequence number returns only what came after it.
    std::vector<testdriver::log_entry> newer;
    // The bound is exclusive: with open, request and close numbered 5, 6 and 7, asking after 6
    // starts at 7.
    ASSERT_EQ(0u, m_control.log(newer, io.seq));
    ASSERT_FALSE(newer.empty());
    EXPECT_EQ(closes[0].seq, newer.front().seq);
}

TEST_F(TestDriver, ImmediateErrorFailsTheCallWithoutPending)
{
    // Not the default error status, so the check shows that the chosen one is passed through.
    ASSERT_EQ(0u, m_control.set_mode(testdriver::mode::immediate_error, kStatusDeviceNotReady));
    simple_handle h;
    ASSERT_EQ(0u, h.open(m_path));
    DWORD error = 0;
    // The error comes from the call itself, so there is no wait and no result() here.
    EXPECT_FALSE(h.send(1, error));
    EXPECT_NE(static_cast<DWORD>(ERROR_IO_PENDING), error);
    EXPECT_EQ(static_cast<DWORD>(ERROR_NOT_READY), error);

    auto ioctls = only(log(), QELTESTNFC_EVENT_IOCTL);
    ASSERT_EQ(1u, ioctls.size());
    EXPECT_EQ(kStatusDeviceNotReady, ioctls[0].status);
    EXPECT_EQ(static_cast<std::uint32_t>(QELTESTNFC_MODE_IMMEDIATE_ERROR), ioctls[0].mode);
}

TEST_F(TestDriver, PendedRequestsCompleteLaterWithSuccessOrError)
{
    struct round {
        testdriver::mode mode;
        std::int32_t final_status;
        DWORD win32;
    };
    // No status is given to set_mode, so the error round expects the driver's default 0xC0000185,
    // which Win32 reports as ERROR_IO_DEVICE.
    const round rounds[] = {{testdriver::mode::pended_success, kStatusSuccess, ERROR_SUCCESS},
                            {testdriver::mode::pended_error, kStatusIoDeviceError, ERROR_IO_DEVICE}};
    for (const round& r : rounds) {
        SCOPED_TRACE(static_cast<int>(r.mode));
        // Empties the log between rounds; without it the second round would find two requests
        // instead of one.
        ASSERT_EQ(0u, m_control.reset());
        ASSERT_EQ(0u, m_control.set_mode(r.mode));
        simple_handle h;
        ASSERT_EQ(0u, h.open(m_path));
        DWORD error = 0;
        ASSERT_FALSE(h.send(2, error));
        ASSERT_EQ(static_cast<DWORD>(ERROR_IO_PENDING), error);
        ASSERT_EQ(WAIT_OBJECT_0, h.wait());
        DWORD bytes = 0;
        EXPECT_EQ(r.win32 == ERROR_SUCCESS, h.result(bytes, error) != FALSE);
        EXPECT_EQ(r.win32, error);

        // Read right after the event fired, so the driver has to log the completion before it
        // completes the request; the other order would make this check a race.
        std::vector<testdriver::log_entry> entries = log();
        SCOPED_TRACE(dump(entries));
        auto ioctls = only(entries, QELTESTNFC_EVENT_IOCTL);
        auto completes = only(entries, QELTESTNFC_EVENT_COMPLETE);
        ASSERT_EQ(1u, ioctls.size());
        ASSERT_EQ(1u, completes.size());
        // A pended request leaves two entries: the dispatch's answer, which is pending, and the
        // completion with the final status, tied together by request_id.
        EXPECT_EQ(kStatusPending, ioctls[0].status);
        EXPECT_EQ(ioctls[0].request_id, completes[0].request_id);
        EXPECT_EQ(r.final_status, completes[0].status);
    }
}

TEST_F(TestDriver, HeldRequestsWaitForReleaseWithTheChosenStatus)
{
    ASSERT_EQ(0u, m_control.set_mode(testdriver::mode::hold));
    simple_handle h;
    ASSERT_EQ(0u, h.open(m_path));
    // Both rounds use the same handle, which also shows that a handle can send again after a
    // completed request, even a failed one.
    for (std::int32_t status : {kStatusSuccess, kStatusIoDeviceError}) {
        SCOPED_TRACE(status);
        DWORD error = 0;
        ASSERT_FALSE(h.send(0, error));
        ASSERT_EQ(static_cast<DWORD>(ERROR_IO_PENDING), error);
        // Makes sure the driver counts the request as held, so that the release cannot come too
        // early and find nothing.
        ASSERT_EQ(0u, m_control.wait_held(1, kWaitLimitMs));
        // A zero timeout only polls, and an unsignalled event is left as it was for the real wait
        // below.
        EXPECT_EQ(static_cast<DWORD>(WAIT_TIMEOUT), WaitForSingleObject(h.event, 0)) << "signalled while held";
        std::uint32_t released = 0;
        ASSERT_EQ(0u, m_control.release_held(status, &released));
        EXPECT_EQ(1u, released);
        ASSERT_EQ(WAIT_OBJECT_0, h.wait());
        DWORD bytes = 0;
        EXPECT_EQ(status == kStatusSuccess, h.result(bytes, error) != FALSE);
        EXPECT_EQ(status == kStatusSuccess ? DWORD(ERROR_SUCCESS) : DWORD(ERROR_IO_DEVICE), error);
    }
    std::uint32_t held = 99;
    ASSERT_EQ(0u, m_control.held_count(held));
    EXPECT_EQ(0u, held);
}

TEST_F(TestDriver, ClosingOrCancellingEndsAHeldRequest)
{
    ASSERT_EQ(0u, m_control.set_mode(testdriver::mode::hold));
    {
        simple_handle h;
        ASSERT_EQ(0u, h.open(m_path));
        DWORD error = 0;
        ASSERT_FALSE(h.send(1, error));
        ASSERT_EQ(static_cast<DWORD>(ERROR_IO_PENDING), error);
        ASSERT_EQ(0u, m_control.wait_held(1, kWaitLimitMs));
        // Names the OVERLAPPED, so only this request is cancelled. The driver completes it with
        // STATUS_CANCELLED, which the caller sees as ERROR_OPERATION_ABORTED.
        ASSERT_TRUE(CancelIoEx(h.file, &h.overlapped));
        ASSERT_EQ(WAIT_OBJECT_0, h.wait());
        DWORD bytes = 0;
        EXPECT_FALSE(h.result(bytes, error));
        EXPECT_EQ(static_cast<DWORD>(ERROR_OPERATION_ABORTED), error);
        // The count must be back at 0 before the next send, or the wait for 1 below could be met
        // by the old request.
        EXPECT_EQ(0u, m_control.wait_held(0, kWaitLimitMs));

        ASSERT_FALSE(h.send(1, error));
        ASSERT_EQ(static_cast<DWORD>(ERROR_IO_PENDING), error);
        ASSERT_EQ(0u, m_control.wait_held(1, kWaitLimitMs));
        h.close();
        // The close completes the request; its event tells when the OVERLAPPED is free again.
        EXPECT_EQ(WAIT_OBJECT_0, h.wait());
    }
    EXPECT_EQ(0u, m_control.wait_held(0, kWaitLimitMs));

    std::vector<testdriver::log_entry> entries = log();
    SCOPED_TRACE(dump(entries));
    auto completes = only(entries, QELTESTNFC_EVENT_COMPLETE);
    ASSERT_EQ(2u, completes.size());
    // The second request's status can be checked only in the log, because result() needs the file
    // handle that was just closed.
    EXPECT_EQ(kStatusCancelled, completes[0].status);
    EXPECT_EQ(kStatusCancelled, completes[1].status);
    auto closes = only(entries, QELTESTNFC_EVENT_CLOSE);
    ASSERT_EQ(1u, closes.size());
    // The held request has to end before the handle's CLOSE entry is written.
    EXPECT_LT(completes[1].seq, closes[0].seq);
}

TEST_F(TestDriver, TwoHandlesEachCarryTheirOwnRequest)
{
    ASSERT_EQ(0u, m_control.set_mode(testdriver::mode::hold));
    simple_handle a, b;
    ASSERT_EQ(0u, a.open(m_path));
    ASSERT_EQ(0u, b.open(m_path));
    DWORD error = 0;
    ASSERT_FALSE(a.send(1, error));
    ASSERT_EQ(static_cast<DWORD>(ERROR_IO_PENDING), error);
    ASSERT_FALSE(b.send(2, error));
    ASSERT_EQ(static_cast<DWORD>(ERROR_IO_PENDING), error);
    // Both requests are held at once, so the single release below must complete the two of them.
    ASSERT_EQ(0u, m_control.wait_held(2, kWaitLimitMs));
    std::uint32_t released = 0;
    ASSERT_EQ(0u, m_control.release_held(kStatusSuccess, &released));
    EXPECT_EQ(2u, released);
    DWORD bytes = 0;
    ASSERT_EQ(WAIT_OBJECT_0, a.wait());
    EXPECT_TRUE(a.result(bytes, error)) << error;
    ASSERT_EQ(WAIT_OBJECT_0, b.wait());
    EXPECT_TRUE(b.result(bytes, error)) << error;
    // Closed by hand because the destructors would run only after the log is read, and the two
    // CLOSE entries would be absent.
    a.close();
    b.close();

    std::vector<testdriver::log_entry> entries = log();
    SCOPED_TRACE(dump(entries));
    auto opens = only(entries, QELTESTNFC_EVENT_OPEN);
    auto ioctls = only(entries, QELTESTNFC_EVENT_IOCTL);
    ASSERT_EQ(2u, opens.size());
    ASSERT_EQ(2u, ioctls.size());
    EXPECT_NE(opens[0].handle_id, opens[1].handle_id);
    // Handles and inputs are matched in send order: the first open carries state 1 and the second
    // state 2, so requests swapped between handles would show here.
    EXPECT_EQ(opens[0].handle_id, ioctls[0].handle_id);
    EXPECT_EQ(opens[1].handle_id, ioctls[1].handle_id);
    EXPECT_EQ((std::vector<std::uint8_t>{1, 0, 0, 0}), ioctls[0].input);
    EXPECT_EQ((std::vector<std::uint8_t>{2, 0, 0, 0}), ioctls[1].input);
    EXPECT_EQ(2u, only(entries, QELTESTNFC_EVENT_CLOSE).size());
}

TEST_F(TestDriver, OtherCodesAreRefusedAndLogged)
{
    simple_handle h;
    ASSERT_EQ(0u, h.open(m_path));
    DWORD error = 0;
    // The radio state's code with the next function number: any other code is refused.
    const DWORD other = QELTESTNFC_IOCTL_RADIO_STATE ^ 4u;
    EXPECT_FALSE(h.send(1, error, other));
    // The caller's view of STATUS_INVALID_DEVICE_REQUEST, which the log entry below must hold.
    EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_FUNCTION), error);
    auto ioctls = only(log(), QELTESTNFC_EVENT_IOCTL);
    ASSERT_EQ(1u, ioctls.size());
    EXPECT_EQ(other, ioctls[0].code);
    EXPECT_EQ(kStatusInvalidDeviceRequest, ioctls[0].status);
}

TEST_F(TestDriver, AHeldRequestThatIgnoresTheCancelEndsOnlyByReleaseOrClose)
{
    ASSERT_EQ(0u, m_control.set_mode(testdriver::mode::hold_ignore_cancel));
    simple_handle h;
    ASSERT_EQ(0u, h.open(m_path));
    DWORD error = 0, bytes = 0;
    ASSERT_FALSE(h.send(1, error));
    ASSERT_EQ(static_cast<DWORD>(ERROR_IO_PENDING), error);
    ASSERT_EQ(0u, m_control.wait_held(1, kWaitLimitMs));
    // The result is not checked; what counts is that the event stays unsignalled and the held
    // count stays at 1.
    CancelIoEx(h.file, &h.overlapped);
    EXPECT_EQ(static_cast<DWORD>(WAIT_TIMEOUT), WaitForSingleObject(h.event, kStillPendingMs)) << "the cancel completed it";
    std::uint32_t held = 0;
    ASSERT_EQ(0u, m_control.held_count(held));
    EXPECT_EQ(1u, held);
    // A release still completes it, with the status asked for.
    std::uint32_t released = 0;
    ASSERT_EQ(0u, m_control.release_held(kStatusSuccess, &released));
    EXPECT_EQ(1u, released);
    ASSERT_EQ(WAIT_OBJECT_0, h.wait());
    EXPECT_TRUE(h.result(bytes, error)) << error;

    // So does the handle's close, after a cancel that did nothing.
    ASSERT_FALSE(h.send(0, error));
    ASSERT_EQ(static_cast<DWORD>(ERROR_IO_PENDING), error);
    ASSERT_EQ(0u, m_control.wait_held(1, kWaitLimitMs));
    CancelIoEx(h.file, &h.overlapped);
    EXPECT_EQ(static_cast<DWORD>(WAIT_TIMEOUT), WaitForSingleObject(h.event, kStillPendingMs));
    h.close();
    ASSERT_EQ(WAIT_OBJECT_0, h.wait());
    EXPECT_EQ(0u, m_control.wait_held(0, kWaitLimitMs));

    auto completes = only(log(), QELTESTNFC_EVENT_COMPLETE);
    ASSERT_EQ(2u, completes.size());
    // The release passes on the status it was given, while the close ends the request as
    // cancelled.
    EXPECT_EQ(kStatusSuccess, completes[0].status);
    EXPECT_EQ(kStatusCancelled, completes[1].status);
}

TEST_F(TestDriver, AStuckRequestOutlivesItsHandleUntilReleased)
{
    ASSERT_EQ(0u, m_control.set_mode(testdriver::mode::hold_stuck));
    simple_handle h;
    ASSERT_EQ(0u, h.open(m_path));
    DWORD error = 0;
    ASSERT_FALSE(h.send(1, error));
    ASSERT_EQ(static_cast<DWORD>(ERROR_IO_PENDING), error);
    ASSERT_EQ(0u, m_control.wait_held(1, kWaitLimitMs));
    CancelIoEx(h.file, &h.overlapped);
    // The driver still holds the request after this, so h, with its event and OVERLAPPED, must
    // live until the release has completed it.
    h.close();
    EXPECT_EQ(static_cast<DWORD>(WAIT_TIMEOUT), WaitForSingleObject(h.event, kStillPendingMs)) << "cancel or close completed it";
    QELTESTNFC_STATE s{};
    ASSERT_EQ(0u, m_control.state(s));
    EXPECT_EQ(1u, s.held_count);
    EXPECT_EQ(0u, s.open_simple) << "the close did not reach the driver";

    std::uint32_t released = 0;
    ASSERT_EQ(0u, m_control.release_held(kStatusIoDeviceError, &released));
    EXPECT_EQ(1u, released);
    // The handle is gone: the result is read from the OVERLAPPED itself.
    ASSERT_EQ(WAIT_OBJECT_0, h.wait());
    // Internal holds the NTSTATUS in a pointer-sized field. The step through uint32_t keeps the
    // upper half zero: converted directly on 64-bit, the negative status would become
    // 0xFFFFFFFFC0000185 and not match.
    EXPECT_EQ(static_cast<ULONG_PTR>(static_cast<std::uint32_t>(kStatusIoDeviceError)), h.overlapped.Internal);
    auto completes = only(log(), QELTESTNFC_EVENT_COMPLETE);
    ASSERT_EQ(1u, completes.size());
    EXPECT_EQ(kStatusIoDeviceError, completes[0].status);
}

TEST_F(TestDriver, RulesHideTheEndpointOrRefuseMalformedInput)
{
    QELTESTNFC_RULES rules{};
    ASSERT_EQ(0u, m_control.get_rules(rules));
    EXPECT_EQ(0u, rules.no_simple);
    EXPECT_EQ(0u, rules.check_input);

    // Opened before the rule is set, to show that the rule affects new opens alone.
    simple_handle before;
    ASSERT_EQ(0u, before.open(m_path));
    ASSERT_EQ(0u, m_control.set_rules({1, 0}));
    ASSERT_EQ(0u, m_control.get_rules(rules));
    EXPECT_EQ(1u, rules.no_simple);
    {
        simple_handle refused;
        EXPECT_EQ(static_cast<DWORD>(ERROR_PATH_NOT_FOUND), refused.open(m_path));
        // The control endpoint still opens below the same path.
        testdriver::control second;
        EXPECT_EQ(0u, second.open(m_path));
    }
    // A handle opened before keeps working.
    DWORD error = 0;
    EXPECT_TRUE(before.send(1, error)) << error;
    before.close();
    auto opens = only(log(), QELTESTNFC_EVENT_OPEN);
    // The one entry is that of the handle opened before the rule.
    EXPECT_EQ(1u, opens.size()) << "the refused open reached the driver";

    // A flag other than 0 and 1 is no rule.
    EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_PARAMETER), m_control.set_rules({2, 0}));
    EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_PARAMETER), m_control.set_rules({0, 2}));

    // Input checks refuse at once what the system never sends, before the mode is asked.
    ASSERT_EQ(0u, m_control.reset());
    // Hold mode tells the two paths apart: an immediate error can only come from the input check,
    // and a pending answer shows that the request got through to the mode.
    ASSERT_EQ(0u, m_control.set_mode(testdriver::mode::hold));
    ASSERT_EQ(0u, m_control.set_rules({0, 1}));
    simple_handle h;
    ASSERT_EQ(0u, h.open(m_path)) << "reset left the endpoint hidden";
    const std::uint8_t two[2] = {1, 0};
    const std::uint32_t five = 5, three = 3;
    struct input_case {
        const char* what;
        const void* bytes;
        DWORD size;
    };
    // A wrong length, no input at all, and the right length with a value above 3.
    for (const input_case& c : {input_case{"2 bytes", two, 2}, input_case{"none", nullptr, 0},
                                input_case{"state 5", &five, 4}}) {
        SCOPED_TRACE(c.what);
        EXPECT_FALSE(h.send_bytes(c.bytes, c.size, error));
        EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_PARAMETER), error);
    }
    ASSERT_FALSE(h.send_bytes(&three, 4, error));
    ASSERT_EQ(static_cast<DWORD>(ERROR_IO_PENDING), error) << "a state of 0 to 3 goes to the mode";
    ASSERT_EQ(0u, m_control.wait_held(1, kWaitLimitMs));
    ASSERT_EQ(0u, m_control.release_held(kStatusSuccess));
    ASSERT_EQ(WAIT_OBJECT_0, h.wait());

    auto ioctls = only(log(), QELTESTNFC_EVENT_IOCTL);
    // The reset above cleared the log, so the earlier request on the other handle is not counted:
    // three refused and one accepted remain.
    ASSERT_EQ(4u, ioctls.size());
    for (size_t i = 0; i < 3; ++i)
        EXPECT_EQ(kStatusInvalidParameter, ioctls[i].status) << i;
    // Refused requests are logged too, with the length the caller gave.
    EXPECT_EQ(2u, ioctls[0].input_length);
    EXPECT_EQ(0u, ioctls[1].input_length);
    EXPECT_EQ(kStatusPending, ioctls[3].status);
}

}  // namespace
