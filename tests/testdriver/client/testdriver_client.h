// Test-side client of qeltestnfc.sys: finds its proximity interface and steers
// it through the Control endpoint. The driver's state is global to the Wine
// prefix, so tests using it must run one at a time. Every call that talks to
// the driver returns a Win32 error code (0 = success) and leaves its
// out-parameters untouched on failure.
#pragma once

#include <windows.h>

#include <cstdint>
#include <string>
#include <vector>

#include "../qeltestnfc_ctl.h"

namespace testdriver {

// Proximity device interface class, as the system under test enumerates it.
inline constexpr GUID kInterfaceClass = QELTESTNFC_INTERFACE_GUID_INIT;

// How the driver answers the radio state request; values of QELTESTNFC_MODE_*.
enum class mode : std::uint32_t {
    immediate_success = QELTESTNFC_MODE_IMMEDIATE_SUCCESS,
    immediate_error = QELTESTNFC_MODE_IMMEDIATE_ERROR,
    pended_success = QELTESTNFC_MODE_PENDED_SUCCESS,
    pended_error = QELTESTNFC_MODE_PENDED_ERROR,
    hold = QELTESTNFC_MODE_HOLD,
    hold_ignore_cancel = QELTESTNFC_MODE_HOLD_IGNORE_CANCEL,
    hold_stuck = QELTESTNFC_MODE_HOLD_STUCK,
};

// One driver log event; fields as in QELTESTNFC_LOG_ENTRY, input and name trimmed to their real size.
struct log_entry {
    std::uint32_t seq = 0;
    std::uint32_t event = 0;
    std::uint32_t endpoint = 0;
    std::uint32_t handle_id = 0;
    std::uint32_t request_id = 0;
    std::uint32_t code = 0;
    std::uint32_t input_length = 0;
    std::uint32_t output_length = 0;
    std::int32_t status = 0;
    std::uint32_t mode = 0;
    std::vector<std::uint8_t> input;
    std::wstring name;
};

// Every present proximity interface path, in SetupAPI's order (same call sequence as the system under test).
std::vector<std::wstring> interface_paths();

// Path of the present proximity interface at index 0, or empty if there is none.
std::wstring interface_path();

// True if path is the interface of this driver's root device (case-insensitive match on its instance).
bool is_test_driver_interface(const std::wstring& path);

// interface_path + the product's endpoint (QEL_DRIVER_ENDPOINT): what the system under test opens.
std::wstring simple_path(const std::wstring& interface_path);

// interface_path + "\Control".
std::wstring control_path(const std::wstring& interface_path);

// One line describing an entry, for assertion messages.
std::string to_string(const log_entry& entry);

// Move-only owner of a synchronous handle on the Control endpoint; closing keeps GetLastError().
class control final {
public:
    // A closed control; call open() before anything else.
    control() noexcept = default;
    control(control&& other) noexcept;
    control& operator=(control&& other) noexcept;
    control(const control&) = delete;
    control& operator=(const control&) = delete;
    // Closes the handle if open.
    ~control();

    // Opens the Control endpoint of the interface at index 0; ERROR_NOT_FOUND if no interface is present.
    DWORD open();
    // Opens the Control endpoint below the given interface path (closing any handle held before).
    DWORD open(const std::wstring& interface_path);
    // True while a handle is held.
    bool is_open() const noexcept { return m_handle != INVALID_HANDLE_VALUE; }
    // The raw handle, still owned by this object.
    HANDLE get() const noexcept { return m_handle; }
    // Closes the handle (no-op when closed).
    void close() noexcept;

    // Sets the answer mode; zero error_status / delay_ms pick the driver's defaults.
    DWORD set_mode(mode m, std::int32_t error_status = 0, std::uint32_t delay_ms = 0);
    // Reads the mode in force.
    DWORD get_mode(QELTESTNFC_MODE& out);
    // Releases held requests with success, restores the default mode and clears the log.
    DWORD reset();
    // Clears the log; sequence numbers go on from where they were.
    DWORD clear_log();
    // Reads every log entry with seq > after_seq, oldest first; overwritten receives the ring's losses since the last clear.
    DWORD log(std::vector<log_entry>& out, std::uint32_t after_seq = 0, std::uint32_t* overwritten = nullptr);
    // Completes every held request with status; released receives how many, if given.
    DWORD release_held(std::int32_t status, std::uint32_t* released = nullptr);
    // Number of requests currently held.
    DWORD held_count(std::uint32_t& out);
    // Snapshot of mode, counters and next sequence number.
    DWORD state(QELTESTNFC_STATE& out);
    // Sets how Windows.Simple treats opens and inputs (see QELTESTNFC_RULES); reset() restores all 0.
    DWORD set_rules(const QELTESTNFC_RULES& rules);
    // Reads the rules in force.
    DWORD get_rules(QELTESTNFC_RULES& out);
    // Polls until exactly n requests are held; WAIT_TIMEOUT after timeout_ms.
    DWORD wait_held(std::uint32_t n, DWORD timeout_ms);
    // Polls until no request is held or timed; WAIT_TIMEOUT after timeout_ms.
    DWORD wait_idle(DWORD timeout_ms);

private:
    // Sends one buffered control code; returned receives the output byte count, if given.
    DWORD call(DWORD code, const void* in, DWORD in_size, void* out, DWORD out_size, DWORD* returned = nullptr);

    HANDLE m_handle = INVALID_HANDLE_VALUE;
};

}  // namespace testdriver
