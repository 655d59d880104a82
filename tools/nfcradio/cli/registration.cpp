// register / unregister: the radio manager's COM class in the machine's classes
// (HKLM\Software\Classes), where COM looks for an in-process server; and the checks of a file
// as that server, which register makes before it writes and doctor reports.
#include "qel_product.h"
#include "tools/nfcradio/cli/registration.h"

#include <windows.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "common/interfaces.h"
#include "common/unique_resource.h"
#include "qel_version.h"
#include "tools/nfcradio/cli/commands.h"
#include "tools/nfcradio/cli/console.h"
#include "tools/nfcradio/cli/format.h"

namespace nfcradio {

std::wstring clsid_text() {
  wchar_t text[40] = {};
  StringFromGUID2(CLSID_SampleRadioManager, text, 40);
  return text;
}

std::wstring class_key() { return L"Software\\Classes\\CLSID\\" + clsid_text(); }

std::wstring default_dll_path() {
  std::wstring path(MAX_PATH, L'\0');
  for (;;) {
    const DWORD length = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    if (length < path.size()) {
      path.resize(length);
      break;
    }
    path.resize(path.size() * 2);
  }
  const size_t slash = path.find_last_of(L"\\/");
  return path.substr(0, slash == std::wstring::npos ? 0 : slash + 1) + QEL_DLL_FILE_TEXT_W;
}

DWORD full_path(const std::wstring& path, std::wstring& full) {
  full.assign(MAX_PATH, L'\0');
  DWORD length =
      GetFullPathNameW(path.c_str(), static_cast<DWORD>(full.size()), full.data(), nullptr);
  if (length >= full.size()) {
    full.resize(length);
    length = GetFullPathNameW(path.c_str(), static_cast<DWORD>(full.size()), full.data(), nullptr);
  }
  if (length == 0) return GetLastError();
  full.resize(length);
  return ERROR_SUCCESS;
}

std::optional<ULONGLONG> version_number(const std::wstring& path) {
  DWORD ignored = 0;
  const DWORD size = GetFileVersionInfoSizeW(path.c_str(), &ignored);
  if (size == 0) return std::nullopt;
  std::vector<BYTE> data(size);
  if (!GetFileVersionInfoW(path.c_str(), 0, size, data.data())) return std::nullopt;
  VS_FIXEDFILEINFO* fixed = nullptr;
  UINT length = 0;
  if (!VerQueryValueW(data.data(), L"\\", reinterpret_cast<void**>(&fixed), &length) ||
      fixed == nullptr || length < sizeof(VS_FIXEDFILEINFO)) {
    return std::nullopt;
  }
  return (static_cast<ULONGLONG>(fixed->dwFileVersionMS) << 32) | fixed->dwFileVersionLS;
}

std::string file_version(const std::wstring& path) {
  const auto v = version_number(path);
  if (!v) return {};
  return std::to_string(*v >> 48) + "." + std::to_string((*v >> 32) & 0xFFFF) + "." +
         std::to_string((*v >> 16) & 0xFFFF) + "." + std::to_string(*v & 0xFFFF);
}

namespace {

const char* const kExports[] = {"DllCanUnloadNow", "DllGetClassObject", "DllRegisterServer",
                                "DllUnregisterServer"};

std::string error_text(HRESULT hr, hr_context context = hr_context::general) {
  return explain(hr, context).words + " (" + hex32(static_cast<DWORD>(hr)) + ")";
}

// The processors a Windows image may be built for, by its header's machine field.
std::string processor_name(WORD machine) {
  switch (machine) {
    case 0xAA64: return "ARM64";    // IMAGE_FILE_MACHINE_ARM64
    case 0xA641: return "ARM64EC";  // IMAGE_FILE_MACHINE_ARM64EC
    case 0x01C4: return "ARM";      // IMAGE_FILE_MACHINE_ARMNT
    case 0x0200: return "Itanium";  // IMAGE_FILE_MACHINE_IA64
    default: return "another processor";
  }
}

// Why the file is not a 64-bit DLL, from its headers; none when it is one.
dll_fault image_fault(const std::wstring& path, dll_verdict& v) {
  qel::unique_file file(CreateFileW(path.c_str(), GENERIC_READ,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                    OPEN_EXISTING, 0, nullptr));
  std::vector<BYTE> head(4096);
  DWORD got = 0;
  if (!file || !ReadFile(file.get(), head.data(), static_cast<DWORD>(head.size()), &got, nullptr)) {
    v.hr = HRESULT_FROM_WIN32(GetLastError());
    v.text = "it cannot be read: " + error_text(v.hr);
    return dll_fault::unreadable;
  }
  head.resize(got);
  v.text = "it is not a Windows DLL (no executable header)";
  IMAGE_DOS_HEADER dos{};
  if (head.size() < sizeof(dos)) return dll_fault::not_a_dll;
  std::memcpy(&dos, head.data(), sizeof(dos));
  const size_t at = static_cast<size_t>(dos.e_lfanew);
  IMAGE_FILE_HEADER header{};
  WORD magic = 0;
  DWORD signature = 0;
  if (dos.e_magic != IMAGE_DOS_SIGNATURE || dos.e_lfanew < 0 ||
      at + sizeof(signature) + sizeof(header) + sizeof(magic) > head.size()) {
    return dll_fault::not_a_dll;
  }
  std::memcpy(&signature, head.data() + at, sizeof(signature));
  std::memcpy(&header, head.data() + at + sizeof(signature), sizeof(header));
  std::memcpy(&magic, head.data() + at + sizeof(signature) + sizeof(header), sizeof(magic));
  if (signature != IMAGE_NT_SIGNATURE) return dll_fault::not_a_dll;
  const std::string kind = (header.Characteristics & IMAGE_FILE_DLL) ? "DLL" : "program";
  if (header.Machine == IMAGE_FILE_MACHINE_I386) {
    v.text = "it is a 32-bit (x86) " + kind;
    return dll_fault::not_a_dll;
  }
  if (header.Machine != IMAGE_FILE_MACHINE_AMD64 || magic != IMAGE_NT_OPTIONAL_HDR64_MAGIC) {
    // The loader would refuse it only later, and say less: name the processor it was built for.
    char machine[8];
    std::snprintf(machine, sizeof(machine), "0x%04X", header.Machine);
    const std::string bits = magic == IMAGE_NT_OPTIONAL_HDR64_MAGIC   ? "64-bit "
                             : magic == IMAGE_NT_OPTIONAL_HDR32_MAGIC ? "32-bit "
                                                                      : "";
    v.text = header.Machine == IMAGE_FILE_MACHINE_AMD64
                 ? "it is a " + kind + " whose header names x64 but whose image is not 64-bit"
                 : "it is a " + bits + kind + " for " + processor_name(header.Machine) +
                       " (machine " + machine + "), not for x64";
    return dll_fault::not_a_dll;
  }
  if (kind != "DLL") {
    v.text = "it is a 64-bit program, not a DLL";
    return dll_fault::not_a_dll;
  }
  v.text.clear();
  return dll_fault::none;
}

}  // namespace

dll_verdict inspect_dll(const std::wstring& path) {
  dll_verdict v;
  const DWORD attributes = GetFileAttributesW(path.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY)) {
    v.fault = dll_fault::missing;
    v.hr = HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
    v.text = "does not exist";
    return v;
  }
  v.fault = image_fault(path, v);
  if (v.fault != dll_fault::none) return v;
  const std::string version = file_version(path);
  v.text = "a 64-bit DLL" + (version.empty() ? ", without a version" : ", version " + version);

  // Loading runs only the DLL's start-up, which opens and writes nothing.
  unique_module module(LoadLibraryExW(path.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH));
  if (!module) {
    v.fault = dll_fault::no_load;
    v.hr = HRESULT_FROM_WIN32(GetLastError());
    v.text += "; it does not load: " + error_text(v.hr, hr_context::load_dll);
    return v;
  }
  std::string missing;
  for (const char* name : kExports) {
    if (GetProcAddress(module.get(), name) == nullptr)
      missing += (missing.empty() ? "" : ", ") + std::string(name);
  }
  if (!missing.empty()) {
    v.fault = dll_fault::not_ours;
    v.hr = HRESULT_FROM_WIN32(ERROR_PROC_NOT_FOUND);
    v.text += ", loads, but lacks the export " + missing;
    return v;
  }
  // The class object is what COM asks the DLL for; no radio manager is made.
  using get_class_object_fn = HRESULT(STDAPICALLTYPE*)(REFCLSID, REFIID, void**);
  const auto get_class_object = reinterpret_cast<get_class_object_fn>(
      reinterpret_cast<void*>(GetProcAddress(module.get(), "DllGetClassObject")));
  IClassFactory* factory = nullptr;
  HRESULT hr = get_class_object(CLSID_SampleRadioManager, __uuidof(IClassFactory),
                                reinterpret_cast<void**>(&factory));
  if (SUCCEEDED(hr) && factory == nullptr) hr = E_POINTER;
  if (factory != nullptr) factory->Release();
  if (FAILED(hr)) {
    v.fault = dll_fault::not_ours;
    v.hr = hr;
    v.text += ", loads and has the four exports, but makes no class object for the radio "
              "manager's class " +
              to_utf8(clsid_text()) + ": DllGetClassObject gives " + hresult_label(hr);
    return v;
  }
  v.text += ", loads, and has the four exports";
  return v;
}

const char* fault_words(dll_fault fault) {
  switch (fault) {
    case dll_fault::none: return "is this radio manager";
    case dll_fault::missing: return "does not exist";
    case dll_fault::unreadable: return "cannot be read";
    case dll_fault::not_a_dll: return "is not a DLL";
    case dll_fault::no_load: return "does not load";
    case dll_fault::not_ours: return "is not this radio manager";
  }
  return "?";
}

std::string describe(const std::wstring& path, const dll_verdict& verdict) {
  return to_utf8(path) + (verdict.fault == dll_fault::missing ? " " : ": ") + verdict.text;
}

std::optional<std::wstring> registered_dll() {
  const std::wstring server_key = class_key() + L"\\InprocServer32";
  DWORD size = 0;
  // A REG_EXPAND_SZ comes back expanded, as COM reads it.
  const DWORD flags = RRF_RT_REG_SZ;
  if (RegGetValueW(HKEY_LOCAL_MACHINE, server_key.c_str(), nullptr, flags, nullptr, nullptr,
                   &size) != ERROR_SUCCESS) {
    return std::nullopt;
  }
  std::wstring path(size / sizeof(wchar_t) + 1, L'\0');
  size = static_cast<DWORD>(path.size() * sizeof(wchar_t));
  if (RegGetValueW(HKEY_LOCAL_MACHINE, server_key.c_str(), nullptr, flags, nullptr, path.data(),
                   &size) != ERROR_SUCCESS) {
    return std::nullopt;
  }
  path.resize(wcsnlen(path.c_str(), path.size()));
  if (path.empty()) return std::nullopt;
  return path;
}

namespace {

int fail(const std::string& what, LSTATUS status) {
  console::err(
      "nfcradio: " + what + ": " +
      hresult_sentence(HRESULT_FROM_WIN32(static_cast<DWORD>(status)), hr_context::registry));
  return kExitFailed;
}

LSTATUS set_string(HKEY key, const wchar_t* name, const std::wstring& text) {
  return RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                        static_cast<DWORD>((text.size() + 1) * sizeof(wchar_t)));
}

}  // namespace

int run_register(const std::wstring& dll_path) {
  const std::wstring given = dll_path.empty() ? default_dll_path() : dll_path;
  // COM loads the DLL by this path from any current directory: store it absolute.
  std::wstring full;
  if (const DWORD error = full_path(given, full); error != ERROR_SUCCESS) {
    return fail("cannot make a full path of " + to_utf8(given), static_cast<LSTATUS>(error));
  }
  // COM would take any file, and fail only when the radio manager is created: nothing is
  // written for a file that cannot serve the class.
  const dll_verdict verdict = inspect_dll(full);
  if (verdict.fault == dll_fault::missing) {
    console::err("nfcradio: the DLL " + to_utf8(full) + " does not exist (" +
                 hex32(static_cast<DWORD>(verdict.hr)) +
                 "): build it, or give its path: `nfcradio register PATH`");
    return kExitFailed;
  }
  if (verdict.fault != dll_fault::none) {
    const std::string todo = explain(verdict.hr, hr_context::registry).todo;
    console::err("nfcradio: " + to_utf8(full) + " " + fault_words(verdict.fault) + ": " +
                 verdict.text + ". Nothing was registered: " +
                 (verdict.fault == dll_fault::unreadable && !todo.empty()
                      ? todo
                      : "give the path of the 64-bit " QEL_DLL_FILE_TEXT
                        ", `nfcradio register PATH`"));
    return kExitFailed;
  }

  qel::unique_hkey key;
  const std::wstring server_key = class_key() + L"\\InprocServer32";
  LSTATUS status = RegCreateKeyExW(HKEY_LOCAL_MACHINE, server_key.c_str(), 0, nullptr, 0, KEY_WRITE,
                                   nullptr, key.put(), nullptr);
  if (status != ERROR_SUCCESS) return fail("cannot create HKLM\\" + to_utf8(server_key), status);
  // The class's description, as the registry file of the package writes it.
  qel::unique_hkey class_entry;
  status =
      RegOpenKeyExW(HKEY_LOCAL_MACHINE, class_key().c_str(), 0, KEY_SET_VALUE, class_entry.put());
  if (status == ERROR_SUCCESS)
    status = set_string(class_entry.get(), nullptr, QEL_CLASS_NAME_TEXT_W);
  if (status != ERROR_SUCCESS) return fail("cannot write HKLM\\" + to_utf8(class_key()), status);
  status = set_string(key.get(), nullptr, full);
  if (status == ERROR_SUCCESS) status = set_string(key.get(), L"ThreadingModel", L"Both");
  if (status != ERROR_SUCCESS) return fail("cannot write HKLM\\" + to_utf8(server_key), status);
  console::out("registered the radio manager class " + to_utf8(clsid_text()) + ":");
  console::out("  HKLM\\" + to_utf8(server_key) + " = " + to_utf8(full) +
               ", ThreadingModel = Both");
  return kExitOk;
}

int run_version() {
  console::out("nfcradio " QEL_VERSION_TEXT);
  const auto show = [](const std::wstring& path, const char* where) {
    const std::string version = file_version(path);
    const DWORD attributes = GetFileAttributesW(path.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY)) {
      console::out(std::string(QEL_DLL_FILE_TEXT ": none ") + where + " (" + to_utf8(path) + ")");
    } else {
      console::out((version.empty() ? std::string(QEL_DLL_FILE_TEXT " without a version")
                                    : QEL_DLL_FILE_TEXT " " + version) +
                   ": " + to_utf8(path) + " (" + where + ")");
    }
  };
  const std::wstring beside = default_dll_path();
  show(beside, "next to nfcradio.exe");
  // The one COM loads, when that is another file.
  const std::optional<std::wstring> registered = registered_dll();
  if (registered &&
      CompareStringOrdinal(registered->c_str(), -1, beside.c_str(), -1, TRUE) != CSTR_EQUAL) {
    show(*registered, "registered");
  }
  return kExitOk;
}

int run_unregister() {
  const std::wstring key = class_key();
  const LSTATUS status = RegDeleteTreeW(HKEY_LOCAL_MACHINE, key.c_str());
  if (status == ERROR_FILE_NOT_FOUND) {
    console::out("the radio manager class " + to_utf8(clsid_text()) + " was not registered");
    return kExitOk;
  }
  if (status != ERROR_SUCCESS) return fail("cannot delete HKLM\\" + to_utf8(key), status);
  console::out("unregistered the radio manager class " + to_utf8(clsid_text()));
  return kExitOk;
}

}  // namespace nfcradio
