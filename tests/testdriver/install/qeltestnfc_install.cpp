// Installs qeltestnfc.sys into the Wine prefix it runs in, as the root device
// ROOT\QELTESTNFC\0000, and waits until its interface answers.
//
//   qeltestnfc-install [--inf PATH] [--timeout MS]   install (again: no second device)
//   qeltestnfc-install --check                       print interface paths; 0 only if
//                                                    exactly ours is present and answers
//
// Exit 0 on success; otherwise 1 with a message on stderr.
#include <windows.h>

#include <newdev.h>
#include <setupapi.h>

#include <cstdio>
#include <cwchar>
#include <string>
#include <vector>

#include "../client/testdriver_client.h"

namespace {

const GUID kSystemClass = {0x4d36e97d, 0xe325, 0x11ce, {0xbf, 0xc1, 0x08, 0x00, 0x2b, 0xe1, 0x03, 0x18}};

int fail(const char* what, DWORD error)
{
    std::fprintf(stderr, "qeltestnfc-install: %s failed, error %lu (0x%08lx)\n", what, error, error);
    return 1;
}

std::string narrow(const std::wstring& text)
{
    std::string out;
    for (wchar_t c : text)
        out += c < 0x80 ? static_cast<char>(c) : '?';
    return out;
}

// Directory of this executable, with a trailing backslash.
std::wstring exe_directory()
{
    std::vector<wchar_t> buffer(MAX_PATH);
    for (;;) {
        DWORD n = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
        if (n == 0)
            return {};
        if (n < buffer.size())
            break;
        buffer.resize(buffer.size() * 2);
    }
    std::wstring path = buffer.data();
    return path.substr(0, path.find_last_of(L"\\/") + 1);
}

// 0 if the control endpoint of path answers GET_STATE, else the Win32 error.
DWORD probe_control(const std::wstring& path)
{
    testdriver::control ctl;
    DWORD error = ctl.open(path);
    if (error != ERROR_SUCCESS)
        return error;
    QELTESTNFC_STATE state{};
    return ctl.state(state);
}

// Our interface if it is present and answers, else empty.
std::wstring answering_interface()
{
    for (const std::wstring& path : testdriver::interface_paths()) {
        if (testdriver::is_test_driver_interface(path) && probe_control(path) == ERROR_SUCCESS)
            return path;
    }
    return {};
}

int check()
{
    std::vector<std::wstring> paths = testdriver::interface_paths();
    for (const std::wstring& path : paths)
        std::printf("%s\n", narrow(path).c_str());
    if (paths.size() != 1) {
        std::fprintf(stderr, "qeltestnfc-install: %zu proximity interfaces present, expected exactly 1\n", paths.size());
        return 1;
    }
    if (!testdriver::is_test_driver_interface(paths[0])) {
        std::fprintf(stderr, "qeltestnfc-install: the proximity interface present is not the test driver's\n");
        return 1;
    }
    DWORD error = probe_control(paths[0]);
    if (error != ERROR_SUCCESS)
        return fail("opening and asking the Control endpoint", error);
    return 0;
}

// The whole content of a file; false when it cannot be read.
bool read_file(const std::wstring& path, std::vector<char>& bytes)
{
    HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                              0, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return false;
    LARGE_INTEGER size{};
    bool ok = GetFileSizeEx(file, &size) && size.QuadPart < (64 << 20);
    if (ok) {
        bytes.resize(static_cast<size_t>(size.QuadPart));
        DWORD got = 0;
        ok = ReadFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &got, nullptr) && got == bytes.size();
    }
    CloseHandle(file);
    return ok;
}

// Puts a rebuilt driver in place of the installed one, which a reinstall leaves as it is. The
// loaded file cannot be replaced while the driver runs: the copy takes its name at the
// prefix's next start, before the driver loads. changed tells whether a copy was made.
DWORD refresh_driver_file(const std::wstring& built, bool& changed)
{
    changed = false;
    wchar_t system[MAX_PATH];
    if (GetSystemDirectoryW(system, MAX_PATH) == 0)
        return GetLastError();
    const std::wstring installed = std::wstring(system) + L"\\drivers\\qeltestnfc.sys";
    std::vector<char> want, have;
    if (!read_file(built, want))
        return GetLastError();
    if (read_file(installed, have) && have == want)
        return ERROR_SUCCESS;
    const std::wstring fresh = installed + L".new";
    if (!CopyFileW(built.c_str(), fresh.c_str(), FALSE))
        return GetLastError();
    if (!MoveFileExW(fresh.c_str(), installed.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_DELAY_UNTIL_REBOOT))
        return GetLastError();
    changed = true;
    return ERROR_SUCCESS;
}

// Ensures the device instance exists; created tells whether this run made it.
DWORD ensure_device(bool& created)
{
    created = false;
    HDEVINFO set = SetupDiCreateDeviceInfoList(&kSystemClass, nullptr);
    if (set == INVALID_HANDLE_VALUE)
        return GetLastError();
    SP_DEVINFO_DATA data{};
    data.cbSize = sizeof(data);
    DWORD error = ERROR_SUCCESS;
    if (SetupDiOpenDeviceInfoW(set, QELTESTNFC_INSTANCE_ID_W, nullptr, 0, &data)) {
        // Present from an earlier run: keep it, so there is never a second one.
    } else if (!SetupDiCreateDeviceInfoW(set, QELTESTNFC_INSTANCE_ID_W, &kSystemClass, nullptr, nullptr, 0, &data)) {
        error = GetLastError();
    } else {
        static const wchar_t hardware_ids[] = QELTESTNFC_HARDWARE_ID_W L"\0";
        if (!SetupDiSetDeviceRegistryPropertyW(set, &data, SPDRP_HARDWAREID,
                                               reinterpret_cast<const BYTE*>(hardware_ids), sizeof(hardware_ids)))
            error = GetLastError();
        else if (!SetupDiCallClassInstaller(DIF_REGISTERDEVICE, set, &data))
            error = GetLastError();
        else
            created = true;
    }
    SetupDiDestroyDeviceInfoList(set);
    return error;
}

int install(const std::wstring& inf, DWORD timeout_ms)
{
    if (GetFileAttributesW(inf.c_str()) == INVALID_FILE_ATTRIBUTES) {
        std::fprintf(stderr, "qeltestnfc-install: no INF at %s\n", narrow(inf).c_str());
        return 1;
    }
    std::wstring sys = inf.substr(0, inf.find_last_of(L"\\/") + 1) + L"qeltestnfc.sys";
    if (GetFileAttributesW(sys.c_str()) == INVALID_FILE_ATTRIBUTES) {
        std::fprintf(stderr, "qeltestnfc-install: no driver next to the INF at %s\n", narrow(sys).c_str());
        return 1;
    }

    bool created = false;
    DWORD error = ensure_device(created);
    if (error != ERROR_SUCCESS)
        return fail("creating the device ROOT\\QELTESTNFC\\0000", error);

    // An installed prefix answers already; reinstalling would restart the driver under a running test.
    std::wstring path = created ? std::wstring() : answering_interface();
    if (path.empty()) {
        BOOL reboot = FALSE;
        if (!UpdateDriverForPlugAndPlayDevicesW(nullptr, QELTESTNFC_HARDWARE_ID_W, inf.c_str(), INSTALLFLAG_FORCE, &reboot))
            return fail("UpdateDriverForPlugAndPlayDevicesW", GetLastError());
        ULONGLONG deadline = GetTickCount64() + timeout_ms;
        while ((path = answering_interface()).empty()) {
            if (GetTickCount64() >= deadline) {
                std::fprintf(stderr, "qeltestnfc-install: driver installed but its interface did not answer within %lu ms\n",
                             timeout_ms);
                return 1;
            }
            Sleep(20);
        }
    } else {
        bool changed = false;
        error = refresh_driver_file(sys, changed);
        if (error != ERROR_SUCCESS)
            return fail("replacing the installed driver file", error);
        if (changed)
            std::fprintf(stderr, "qeltestnfc-install: the installed driver is another build: this one replaces it "
                                 "at the prefix's next start\n");
    }
    std::printf("%s\n", narrow(path).c_str());
    return 0;
}

void usage()
{
    std::fprintf(stderr, "usage: qeltestnfc-install [--inf PATH] [--timeout MS] | --check\n");
}

}  // namespace

int wmain(int argc, wchar_t** argv)
{
    std::wstring inf;
    DWORD timeout_ms = 10000;
    bool check_only = false;
    for (int i = 1; i < argc; ++i) {
        std::wstring arg = argv[i];
        if (arg == L"--check") {
            check_only = true;
        } else if (arg == L"--inf" && i + 1 < argc) {
            inf = argv[++i];
        } else if (arg == L"--timeout" && i + 1 < argc) {
            timeout_ms = static_cast<DWORD>(std::wcstoul(argv[++i], nullptr, 10));
        } else {
            usage();
            return 1;
        }
    }
    if (check_only)
        return check();
    if (inf.empty())
        inf = exe_directory() + L"qeltestnfc.inf";
    return install(inf, timeout_ms);
}
