#include "testdriver_client.h"

#include <setupapi.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <cwctype>
#include <utility>

namespace testdriver {

namespace {

// Destroys the set at scope exit and keeps the last-error value for the caller. Use it only as a
// local: a copy would destroy the same set twice.
struct device_info_list {
    HDEVINFO set;
    ~device_info_list()
    {
        if (set != INVALID_HANDLE_VALUE) {
            DWORD saved = GetLastError();
            SetupDiDestroyDeviceInfoList(set);
            SetLastError(saved);
        }
    }
};

// Interface path at index, or empty when SetupAPI has none there.
std::wstring path_at(HDEVINFO set, DWORD index)
{
    SP_DEVICE_INTERFACE_DATA data{};
    data.cbSize = sizeof(data);
    GUID cls = kInterfaceClass;
    if (!SetupDiEnumDeviceInterfaces(set, nullptr, &cls, index, &data))
        return {};
    DWORD needed = 0;
    // This call is expected to fail for want of a buffer; only needed matters. If it fails for
    // another reason, needed stays 0 and the test below rejects it.
    SetupDiGetDeviceInterfaceDetailW(set, &data, nullptr, 0, &needed, nullptr);
    if (needed < sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W))
        return {};
    // DWORD-aligned storage for the variable-length detail record.
    std::vector<DWORD> storage((needed + sizeof(DWORD) - 1) / sizeof(DWORD));
    auto* detail = reinterpret_cast<SP_DEVICE_INTERFACE_DETAIL_DATA_W*>(storage.data());
    // SetupAPI wants the size of the fixed structure here, not the size of the whole buffer, which
    // is passed as needed.
    detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W);
    if (!SetupDiGetDeviceInterfaceDetailW(set, &data, detail, needed, nullptr, nullptr))
        return {};
    return detail->DevicePath;
}

log_entry from_raw(const QELTESTNFC_LOG_ENTRY& raw)
{
    log_entry e;
    e.seq = raw.seq;
    e.event = raw.event;
    e.endpoint = raw.endpoint;
    e.handle_id = raw.handle_id;
    e.request_id = raw.request_id;
    e.code = raw.code;
    e.input_length = raw.input_length;
    e.output_length = raw.output_length;
    e.status = raw.status;
    e.mode = raw.mode;
    // The count is capped at the array size, so a larger value in the record cannot read past
    // raw.input.
    std::uint32_t count = std::min<std::uint32_t>(raw.input_count, QELTESTNFC_LOG_INPUT_BYTES);
    e.input.assign(raw.input, raw.input + count);
    // The scan is bounded because a name that fills the array would have no terminator.
    std::size_t len = 0;
    while (len < QELTESTNFC_LOG_NAME_CHARS && raw.name[len] != 0)
        ++len;
    e.name.assign(raw.name, raw.name + len);
    return e;
}

// An unknown value yields "?", so a log line can still be printed for it.
const char* event_name(std::uint32_t event)
{
    switch (event) {
    case QELTESTNFC_EVENT_OPEN: return "open";
    case QELTESTNFC_EVENT_IOCTL: return "ioctl";
    case QELTESTNFC_EVENT_COMPLETE: return "complete";
    case QELTESTNFC_EVENT_CLOSE: return "close";
    default: return "?";
    }
}

const char* endpoint_name(std::uint32_t endpoint)
{
    switch (endpoint) {
    case QELTESTNFC_ENDPOINT_SIMPLE: return "simple";
    case QELTESTNFC_ENDPOINT_CONTROL: return "control";
    case QELTESTNFC_ENDPOINT_UNKNOWN: return "unknown";
    default: return "?";
    }
}

}  // namespace

std::vector<std::wstring> interface_paths()
{
    GUID cls = kInterfaceClass;
    device_info_list list{SetupDiGetClassDevsW(&cls, nullptr, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE)};
    std::vector<std::wstring> paths;
    if (list.set == INVALID_HANDLE_VALUE)
        return paths;
    // The first empty path ends the walk, whether the enumeration is over or the detail of one
    // interface could not be read.
    for (DWORD index = 0;; ++index) {
        std::wstring path = path_at(list.set, index);
        if (path.empty())
            break;
        paths.push_back(std::move(path));
    }
    return paths;
}

std::wstring interface_path()
{
    GUID cls = kInterfaceClass;
    device_info_list list{SetupDiGetClassDevsW(&cls, nullptr, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE)};
    if (list.set == INVALID_HANDLE_VALUE)
        return {};
    return path_at(list.set, 0);
}

bool is_test_driver_interface(const std::wstring& path)
{
    // Lowered because the case of a device path can vary; the literal below must therefore stay in
    // lower case. A path containing \ROOT#QELTESTNFC#0000# matches.
    std::wstring lower = path;
    std::transform(lower.begin(), lower.end(), lower.begin(), [](wchar_t c) { return static_cast<wchar_t>(std::towlower(c)); });
    return lower.find(L"\\root#qeltestnfc#") != std::wstring::npos;
}

std::wstring simple_path(const std::wstring& interface_path)
{
    return interface_path + QELTESTNFC_SIMPLE_SUFFIX_W;
}

std::wstring control_path(const std::wstring& interface_path)
{
    return interface_path + QELTESTNFC_CONTROL_SUFFIX_W;
}

std::string to_string(const log_entry& e)
{
    char text[256];
    std::snprintf(text, sizeof(text), "#%u %s %s handle=%u request=%u code=0x%08x in=%u out=%u status=0x%08x mode=%u bytes=",
                  e.seq, event_name(e.event), endpoint_name(e.endpoint), e.handle_id, e.request_id, e.code,
                  e.input_length, e.output_length, static_cast<unsigned>(e.status), e.mode);
    // The text is copied out here, so the buffer can serve again for the bytes: input 01 AB is
    // appended as "01ab".
    std::string line = text;
    for (std::uint8_t b : e.input) {
        std::snprintf(text, sizeof(text), "%02x", b);
        line += text;
    }
    if (!e.name.empty()) {
        line += " name=";
        // Characters outside ASCII become '?', one per UTF-16 unit, to keep the line plain ASCII.
        for (wchar_t c : e.name)
            line += c < 0x80 ? static_cast<char>(c) : '?';
    }
    return line;
}

// The source is left closed, so just one object closes the handle.
control::control(control&& other) noexcept : m_handle(std::exchange(other.m_handle, INVALID_HANDLE_VALUE)) {}

control& control::operator=(control&& other) noexcept
{
    // Without this test a self-move would close the handle it is meant to keep.
    if (this != &other) {
        close();
        m_handle = std::exchange(other.m_handle, INVALID_HANDLE_VALUE);
    }
    return *this;
}

control::~control()
{
    close();
}

void control::close() noexcept
{
    if (m_handle != INVALID_HANDLE_VALUE) {
        DWORD saved = GetLastError();
        CloseHandle(m_handle);
        SetLastError(saved);
        m_handle = INVALID_HANDLE_VALUE;
    }
}

DWORD control::open()
{
    std::wstring path = interface_path();
    // A handle that is already held stays open in this case; only the overload below closes it.
    if (path.empty())
        return ERROR_NOT_FOUND;
    return open(path);
}

DWORD control::open(const std::wstring& interface_path)
{
    // The old handle goes first, so a failed open leaves the object closed.
    close();
    HANDLE h = CreateFileW(control_path(interface_path).c_str(), GENERIC_READ | GENERIC_WRITE,
                           FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE)
        return GetLastError();
    m_handle = h;
    return ERROR_SUCCESS;
}

// The handle is opened without FILE_FLAG_OVERLAPPED, so the call returns only when the driver has
// completed the request. The const_cast is there because DeviceIoControl takes a non-const input
// pointer. returned is written on success alone.
DWORD control::call(DWORD code, const void* in, DWORD in_size, void* out, DWORD out_size, DWORD* returned)
{
    if (!is_open())
        return ERROR_INVALID_HANDLE;
    DWORD bytes = 0;
    if (!DeviceIoControl(m_handle, code, const_cast<void*>(in), in_size, out, out_size, &bytes, nullptr))
        return GetLastError();
    if (returned)
        *returned = bytes;
    return ERROR_SUCCESS;
}

DWORD control::set_mode(mode m, std::int32_t error_status, std::uint32_t delay_ms)
{
    QELTESTNFC_MODE request{static_cast<std::uint32_t>(m), error_status, delay_ms};
    return call(QELTESTNFC_CTL_SET_MODE, &request, sizeof(request), nullptr, 0);
}

DWORD control::get_mode(QELTESTNFC_MODE& out)
{
    QELTESTNFC_MODE m{};
    DWORD bytes = 0;
    DWORD error = call(QELTESTNFC_CTL_GET_MODE, nullptr, 0, &m, sizeof(m), &bytes);
    // A reply of another size means that client and driver disagree about the structure.
    if (error == ERROR_SUCCESS && bytes != sizeof(m))
        error = ERROR_INVALID_DATA;
    if (error == ERROR_SUCCESS)
        out = m;
    return error;
}

DWORD control::reset()
{
    return call(QELTESTNFC_CTL_RESET, nullptr, 0, nullptr, 0);
}

DWORD control::clear_log()
{
    return call(QELTESTNFC_CTL_CLEAR_LOG, nullptr, 0, nullptr, 0);
}

// Reads in rounds until the driver reports nothing remaining. Each round asks for entries after
// the last one received, and the caller's vector is replaced only when all rounds have succeeded.
DWORD control::log(std::vector<log_entry>& out, std::uint32_t after_seq, std::uint32_t* overwritten)
{
    // Room for a whole ring, so one round trip is the usual case.
    std::vector<std::uint8_t> buffer(sizeof(QELTESTNFC_LOG_HEADER) + QELTESTNFC_LOG_CAPACITY * sizeof(QELTESTNFC_LOG_ENTRY));
    std::vector<log_entry> entries;
    std::uint32_t lost = 0;
    for (;;) {
        QELTESTNFC_LOG_QUERY query{after_seq};
        DWORD bytes = 0;
        DWORD error = call(QELTESTNFC_CTL_GET_LOG, &query, sizeof(query), buffer.data(),
                           static_cast<DWORD>(buffer.size()), &bytes);
        if (error != ERROR_SUCCESS)
            return error;
        QELTESTNFC_LOG_HEADER header;
        if (bytes < sizeof(header))
            return ERROR_INVALID_DATA;
        std::memcpy(&header, buffer.data(), sizeof(header));
        // The reported count is checked against the bytes received before any entry is read.
        if (bytes < sizeof(header) + header.count * sizeof(QELTESTNFC_LOG_ENTRY))
            return ERROR_INVALID_DATA;
        for (std::uint32_t i = 0; i < header.count; ++i) {
            QELTESTNFC_LOG_ENTRY raw;
            // Copied rather than cast, because a byte buffer promises no alignment for the
            // structure at this offset.
            std::memcpy(&raw, buffer.data() + sizeof(header) + i * sizeof(raw), sizeof(raw));
            entries.push_back(from_raw(raw));
            // Moves the start of the next round: after entries up to 40, it asks for those from 41
            // on.
            after_seq = raw.seq;
        }
        // The driver counts losses since its last clear, so the latest value replaces the earlier
        // one and is not added to it.
        lost = header.overwritten;
        // An empty round also ends the loop, since after_seq would not move and the same query
        // would repeat.
        if (header.remaining == 0 || header.count == 0)
            break;
    }
    out = std::move(entries);
    if (overwritten)
        *overwritten = lost;
    return ERROR_SUCCESS;
}

DWORD control::release_held(std::int32_t status, std::uint32_t* released)
{
    QELTESTNFC_RELEASE request{status};
    std::uint32_t count = 0;
    DWORD bytes = 0;
    DWORD error = call(QELTESTNFC_CTL_RELEASE_HELD, &request, sizeof(request), &count, sizeof(count), &bytes);
    if (error == ERROR_SUCCESS && released)
        *released = count;
    return error;
}

DWORD control::held_count(std::uint32_t& out)
{
    std::uint32_t count = 0;
    DWORD bytes = 0;
    DWORD error = call(QELTESTNFC_CTL_GET_HELD_COUNT, nullptr, 0, &count, sizeof(count), &bytes);
    if (error == ERROR_SUCCESS && bytes != sizeof(count))
        error = ERROR_INVALID_DATA;
    if (error == ERROR_SUCCESS)
        out = count;
    return error;
}

DWORD control::state(QELTESTNFC_STATE& out)
{
    QELTESTNFC_STATE s{};
    DWORD bytes = 0;
    DWORD error = call(QELTESTNFC_CTL_GET_STATE, nullptr, 0, &s, sizeof(s), &bytes);
    if (error == ERROR_SUCCESS && bytes != sizeof(s))
        error = ERROR_INVALID_DATA;
    if (error == ERROR_SUCCESS)
        out = s;
    return error;
}

DWORD control::set_rules(const QELTESTNFC_RULES& rules)
{
    return call(QELTESTNFC_CTL_SET_RULES, &rules, sizeof(rules), nullptr, 0);
}

DWORD control::get_rules(QELTESTNFC_RULES& out)
{
    QELTESTNFC_RULES r{};
    DWORD bytes = 0;
    DWORD error = call(QELTESTNFC_CTL_GET_RULES, nullptr, 0, &r, sizeof(r), &bytes);
    if (error == ERROR_SUCCESS && bytes != sizeof(r))
        error = ERROR_INVALID_DATA;
    if (error == ERROR_SUCCESS)
        out = r;
    return error;
}

// The count is read before the deadline is tested, so a timeout of 0 still checks once. The match
// is exact: a count above n keeps waiting.
DWORD control::wait_held(std::uint32_t n, DWORD timeout_ms)
{
    ULONGLONG deadline = GetTickCount64() + timeout_ms;
    for (;;) {
        std::uint32_t count = 0;
        DWORD error = held_count(count);
        if (error != ERROR_SUCCESS)
            return error;
        if (count == n)
            return ERROR_SUCCESS;
        if (GetTickCount64() >= deadline)
            return WAIT_TIMEOUT;
        Sleep(5);
    }
}

DWORD control::wait_idle(DWORD timeout_ms)
{
    ULONGLONG deadline = GetTickCount64() + timeout_ms;
    for (;;) {
        QELTESTNFC_STATE s{};
        DWORD error = state(s);
        if (error != ERROR_SUCCESS)
            return error;
        // Both counts come from one snapshot. Held requests do not end by themselves, so unless
        // they are released, cancelled or closed this runs into the timeout.
        if (s.held_count == 0 && s.timed_count == 0)
            return ERROR_SUCCESS;
        if (GetTickCount64() >= deadline)
            return WAIT_TIMEOUT;
        Sleep(5);
    }
}

}  // namespace testdriver
