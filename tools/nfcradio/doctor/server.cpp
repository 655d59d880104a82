// doctor's checks of the COM server: the DLL file, the class registration, and a creation
// through the COM runtime as the radio manager service does it.
#include <windows.h>

#include <cstdio>
#include <cstring>
#include <vector>

#include "qel_product.h"
#include "common/com_ptr.h"
#include "common/interfaces.h"
#include "common/trace_provider.h"
#include "common/unique_resource.h"
#include "tools/nfcradio/doctor/doctor.h"
#include "tools/nfcradio/cli/format.h"
#include "tools/nfcradio/cli/manager_host.h"
#include "tools/nfcradio/cli/registration.h"

namespace nfcradio::doctor {
namespace {

// Checks the COM server in three steps that hand results on: check_dll judges the file and sets
// file.usable, check_class reads the InprocServer32 key and compares its path with that file, and
// check_creation creates the manager and asks the module behind it whether it could be unloaded.
// They have to run in that order, because check_class reads the dll_file filled by the first and
// check_creation quotes the dll_problem found by the second. The instance count left in creation
// serves the store check. Findings go through a check_builder, so one check can report several of
// them.
constexpr HRESULT kModNotFound = static_cast<HRESULT>(0x8007007E);   // ERROR_MOD_NOT_FOUND
// The low 16 bits are the Win32 code: 0xC1 is 193, as 0x7E above is 126. The cast is needed
// because the literal does not fit a signed 32-bit HRESULT.
constexpr HRESULT kBadExeFormat = static_cast<HRESULT>(0x800700C1);  // ERROR_BAD_EXE_FORMAT

std::string error_text(HRESULT hr, hr_context context = hr_context::general) {
  return explain(hr, context).words + " (" + hex32(static_cast<DWORD>(hr)) + ")";
}

std::optional<ULONGLONG> write_time(const std::wstring& path) {
  WIN32_FILE_ATTRIBUTE_DATA data{};
  if (!GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data)) return std::nullopt;
  // Joined into one 64-bit number, so that a plain < between two files compares their times in
  // order.
  return (static_cast<ULONGLONG>(data.ftLastWriteTime.dwHighDateTime) << 32) |
         data.ftLastWriteTime.dwLowDateTime;
}

// True when both paths name one file (a path can be spelt in many ways); by the paths alone
// when the file system gives no identity.
bool same_file(const std::wstring& a, const std::wstring& b) {
  const auto identity = [](const std::wstring& path, BY_HANDLE_FILE_INFORMATION& info) {
    // Access 0 asks for the file's metadata only, and sharing everything lets a DLL that is in use
    // be opened too.
    qel::unique_file file(CreateFileW(path.c_str(), 0,
                                      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                      nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    return file && GetFileInformationByHandle(file.get(), &info);
  };
  BY_HANDLE_FILE_INFORMATION x{}, y{};
  // Volume serial plus file index identify a file, so a short name, a link or another letter case
  // still matches. Both files have to open for that; if one does not, only the spelling is left to
  // compare, without regard to case.
  if (identity(a, x) && identity(b, y)) {
    return x.dwVolumeSerialNumber == y.dwVolumeSerialNumber &&
           x.nFileIndexHigh == y.nFileIndexHigh && x.nFileIndexLow == y.nFileIndexLow;
  }
  return CompareStringOrdinal(a.c_str(), -1, b.c_str(), -1, TRUE) == CSTR_EQUAL;
}

// The last write as local time, "2025-01-31 12:34"; empty when unreadable.
std::string file_time(const std::wstring& path) {
  const auto t = write_time(path);
  if (!t) return {};
  // Splits the number from write_time back into halves: the first cast keeps the low 32 bits, the
  // shift brings down the high ones.
  FILETIME utc{static_cast<DWORD>(*t), static_cast<DWORD>(*t >> 32)};
  SYSTEMTIME u{}, local{};
  // The null time zone means the machine's current one, and the conversion goes by the date being
  // converted, so a file written in winter shows winter time in summer too.
  if (!FileTimeToSystemTime(&utc, &u) || !SystemTimeToTzSpecificLocalTime(nullptr, &u, &local))
    return {};
  char text[32];
  std::snprintf(text, sizeof(text), "%04u-%02u-%02u %02u:%02u", local.wYear, local.wMonth,
                local.wDay, local.wHour, local.wMinute);
  return text;
}

// "version 1.0.0.0, modified 2025-01-31 12:34", as far as the file tells.
std::string file_facts(const std::wstring& path) {
  std::string text;
  if (const std::string v = file_version(path); !v.empty()) text = "version " + v;
  // Either part may be missing; the comma is added only after a version, so a file without one
  // gives just "modified 2025-01-31 12:34".
  if (const std::string t = file_time(path); !t.empty())
    text += (text.empty() ? "" : ", ") + ("modified " + t);
  return text;
}

// A value of any type; text holds a string value's characters without its terminators.
LSTATUS read_value(HKEY key, const wchar_t* name, DWORD& type, std::wstring& text) {
  // Asks for the size first, then reads. A value that grows between the two calls makes the second
  // fail with ERROR_MORE_DATA, which the caller gets like any other error.
  DWORD size = 0;
  LSTATUS status = RegQueryValueExW(key, name, nullptr, &type, nullptr, &size);
  if (status != ERROR_SUCCESS) return status;
  // The spare character keeps the buffer non-empty for a value of 0 bytes; with a null data
  // pointer the second call would only query the size again.
  std::vector<BYTE> data(size + sizeof(wchar_t));
  status = RegQueryValueExW(key, name, nullptr, &type, data.data(), &size);
  if (status != ERROR_SUCCESS) return status;
  // Taken by length, since a registry string may be stored without its terminator. The division
  // drops an odd last byte: 7 bytes give 3 characters. Data of another type ends up here as raw
  // characters, so callers test type before they use text.
  text.assign(reinterpret_cast<const wchar_t*>(data.data()), size / sizeof(wchar_t));
  while (!text.empty() && text.back() == L'\0') text.pop_back();
  return ERROR_SUCCESS;
}

std::wstring expanded(const std::wstring& text) {
  // The count includes the terminator: a result of "C:\Windows\x.dll" has 16 characters and gives
  // 17 units, which the resize below cuts back to 16. When the count cannot be had, the text is
  // returned unexpanded.
  const DWORD units = ExpandEnvironmentStringsW(text.c_str(), nullptr, 0);
  if (units == 0) return text;
  std::wstring out(units, L'\0');
  ExpandEnvironmentStringsW(text.c_str(), out.data(), units);
  out.resize(units - 1);
  return out;
}

// Where the DLL's trace lines go on a machine without a debugger; verbose: how to capture them.
std::string trace_provider_fact(bool verbose) {
  // A GUID in braces has 38 characters, and one more holds the terminator.
  wchar_t text[39] = {};
  StringFromGUID2(qel::kTraceProviderGuid, text, 39);
  const std::string guid = to_utf8(text);
  std::string fact = "its trace lines go to the event-tracing provider " + guid;
  if (verbose) {
    // The start and stop commands have to name the same session, so both are built from
    // QEL_DLL_NAME_TEXT.
    fact += "; capture them on Windows with `logman start " QEL_DLL_NAME_TEXT " -p " + guid +
            " 0 5 -o " QEL_DLL_NAME_TEXT ".etl -ets`, reproduce, `logman stop " QEL_DLL_NAME_TEXT
            " -ets`";
  }
  return fact;
}

}  // namespace

// Fills file for check_class: the path whatever the verdict, usable only when no fault was found.
// It does not reset usable, so the caller passes a fresh dll_file.
check check_dll(const std::wstring& path, bool verbose, dll_file& file) {
  check_builder b("dll");
  file.path = path;
  const std::string get_one =
      "copy the 64-bit " QEL_DLL_FILE_TEXT " next to nfcradio.exe, or name it with --dll PATH";
  // The same checks as `nfcradio register` makes before it registers a file.
  const dll_verdict verdict = inspect_dll(path);
  const std::string fact = describe(path, verdict);
  // Each fault needs its own case: one without a case would add no finding, and a builder starts
  // out as ok.
  switch (verdict.fault) {
    case dll_fault::none:
      b.ok(fact);
      b.ok(trace_provider_fact(verbose));
      file.usable = true;
      break;
    case dll_fault::no_load:
      b.fail(fact, "install what it needs, or use a " QEL_DLL_FILE_TEXT " of a complete build");
      break;
    case dll_fault::not_ours:
      b.fail(fact, "this is not " QEL_DLL_FILE_TEXT ": use the " QEL_DLL_FILE_TEXT " of the build");
      break;
    case dll_fault::unreadable:
    case dll_fault::missing:
    case dll_fault::not_a_dll: b.fail(fact, get_one); break;
  }
  return b.done();
}

// Judges the path and the ThreadingModel separately, so one run can report both. found.dll is set
// only when the default value is a non-empty string, and found.dll_problem only when the file it
// names fails its inspection.
check check_class(const dll_file& file, const advice& how, registration& found) {
  check_builder b("class");
  const std::wstring server_key = class_key() + L"\\InprocServer32";
  const std::string where = "HKLM\\" + to_utf8(server_key);
  qel::unique_hkey key;
  // Opened under HKLM itself, so a registration made for the current user alone is not seen here.
  const LSTATUS status =
      RegOpenKeyExW(HKEY_LOCAL_MACHINE, server_key.c_str(), 0, KEY_READ, key.put());
  if (status == ERROR_FILE_NOT_FOUND) {
    // An administrator's first try is regsvr32, which reports success and writes nothing.
    b.fail("the radio manager's class is not registered: " + where +
               " does not exist (regsvr32 does not register it: it reports success, but the "
               "DLL's DllRegisterServer writes nothing, on purpose)",
           how.register_dll);
    return b.done();
  }
  if (status != ERROR_SUCCESS) {
    const HRESULT hr = HRESULT_FROM_WIN32(static_cast<DWORD>(status));
    // Refused access, for one, has advice of its own; registering again is the fallback when
    // explain has none. Without the key there is no ThreadingModel to read either, hence the early
    // return.
    const std::string todo = explain(hr, hr_context::registry).todo;
    b.fail("cannot read " + where + ": " + error_text(hr, hr_context::registry),
           todo.empty() ? how.register_dll : todo);
    return b.done();
  }

  DWORD type = REG_NONE;
  std::wstring dll;
  // A null name reads the key's default value. The tests below go from status to type to text,
  // because type and text mean something only after a successful read.
  const LSTATUS dll_status = read_value(key.get(), nullptr, type, dll);
  if (dll_status == ERROR_FILE_NOT_FOUND) {
    b.fail(where + " has no default value (the DLL's path)", how.register_dll);
  } else if (dll_status != ERROR_SUCCESS) {
    b.fail("cannot read the DLL's path in " + where + ": " +
               error_text(HRESULT_FROM_WIN32(static_cast<DWORD>(dll_status)), hr_context::registry),
           how.register_dll);
  } else if (type != REG_SZ && type != REG_EXPAND_SZ) {
    b.fail("the default value of " + where + " is a " + registry_type_name(type) +
               ", not the DLL's path",
           how.register_dll);
  } else if (dll.empty()) {
    b.fail("the default value of " + where + " is empty; it must be the DLL's path",
           how.register_dll);
  } else {
    // Only REG_EXPAND_SZ has its variables replaced, with this process's environment; a percent
    // sign in a REG_SZ stays as it is.
    found.dll = type == REG_EXPAND_SZ ? expanded(dll) : dll;
  }

  // The registered file gets the checks of the DLL above, unless it is that DLL.
  const bool same = found.dll && file.usable && same_file(*found.dll, file.path);
  // With no registered path, or with the DLL already checked, a default verdict stands in for an
  // inspection. The fault branches below dereference found.dll, so they rely on that default
  // having the fault none.
  const dll_verdict verdict = found.dll && !same ? inspect_dll(*found.dll) : dll_verdict{};
  if (verdict.fault == dll_fault::missing) {
    found.dll_problem = "the registered DLL does not exist";
    b.fail("the registered DLL " + to_utf8(*found.dll) + " does not exist", how.register_dll);
  } else if (verdict.fault != dll_fault::none) {
    // Elevation helps only where reading the file was refused.
    const bool denied = verdict.fault == dll_fault::unreadable &&
                        verdict.hr == HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED);
    // For not_a_dll and unreadable the text says "file", as the inspection has not shown it to be
    // a DLL. The same words go into dll_problem, which check_creation appends to its own message.
    const std::string what =
        verdict.fault == dll_fault::not_a_dll || verdict.fault == dll_fault::unreadable
            ? "the registered file "
            : "the registered DLL ";
    found.dll_problem = what + fault_words(verdict.fault);
    b.fail(what + to_utf8(*found.dll) + " " + fault_words(verdict.fault) + ": " + verdict.text,
           denied ? explain(verdict.hr, hr_context::registry).todo : how.register_dll);
  } else if (found.dll && file.usable && !same) {
    // Which of the two is older, by version and then by date, tells the reader which to keep.
    const auto theirs = version_number(*found.dll), ours = version_number(file.path);
    const auto their_time = write_time(*found.dll), our_time = write_time(file.path);
    const char* age = "another copy";
    if (theirs && ours && *theirs != *ours) {
      age = *theirs < *ours ? "an older copy" : "a newer copy";
    } else if (their_time && our_time && *their_time != *our_time) {
      age = *their_time < *our_time ? "an older copy" : "a newer copy";
    }
    const std::string theirs_text = file_facts(*found.dll), ours_text = file_facts(file.path);
    b.warn(std::string("the class is registered for ") + age + ", " + to_utf8(*found.dll) +
               (theirs_text.empty() ? "" : " (" + theirs_text + ")") + ", not for the DLL above" +
               (ours_text.empty() ? "" : " (" + ours_text + ")"),
           how.register_dll + " to register the DLL above");
  } else if (found.dll) {
    // Reached with a usable file only when both paths name that file. Otherwise the registered DLL
    // passed its own inspection while the one given did not, so its path is spelt out.
    b.ok(std::string("registered in ") + where + " for " +
         (file.usable ? "the DLL above" : to_utf8(*found.dll)));
  }

  std::wstring model;
  // Reuses type from the first read; the branches look at it only when this read succeeded.
  const LSTATUS model_status = read_value(key.get(), L"ThreadingModel", type, model);
  const std::string must = "; it must be \"Both\", as the DLL's objects are free-threaded";
  if (model_status == ERROR_FILE_NOT_FOUND) {
    b.fail(
        "there is no ThreadingModel (COM then keeps the class to one single-threaded apartment)" +
            must,
        how.register_dll);
  } else if (model_status != ERROR_SUCCESS || (type != REG_SZ && type != REG_EXPAND_SZ)) {
    b.fail("ThreadingModel is not a string" + must, how.register_dll);
  } else if (CompareStringOrdinal(model.c_str(), -1, L"Both", -1, TRUE) != CSTR_EQUAL) {
    // COM itself reads the value without regard to case.
    b.fail("ThreadingModel is " + json_string(to_utf8(model)) + must, how.register_dll);
  } else {
    b.ok("ThreadingModel " + json_string(to_utf8(model)));
  }
  return b.done();
}

// Creates the manager, finds the module behind it, counts its instances, releases everything and
// then asks DllCanUnloadNow. made.instances stays empty unless the count was read, which tells
// check_store to skip its comparison.
check check_creation(const registration& registered, const advice& how, creation& made) {
  check_builder b("creation");
  // Declared before the interface pointers, so on every return they are destroyed before it.
  com_scope com;
  if (FAILED(com.result())) {
    b.fail("COM cannot be started: " + error_text(com.result()), "see the system's event log");
    return b.done();
  }
  qel::com_ptr<IMediaRadioManager> manager;
  // In-process only: the DLL has to be loaded here for its module to be found from an address
  // below.
  const HRESULT hr = CoCreateInstance(CLSID_SampleRadioManager, nullptr, CLSCTX_INPROC_SERVER,
                                      __uuidof(IMediaRadioManager), manager.put_void());
  if (FAILED(hr) || !manager) {
    const explanation e = explain(hr, hr_context::create_manager);
    std::string fix = e.todo;
    std::string words = e.words + " (" + hex32(static_cast<DWORD>(hr)) + ")";
    // A registered file that is gone or no server of the class fails in the runtime's own
    // way (Wine: E_ACCESSDENIED for a missing file or one that is no DLL): the class check has
    // the reason, and registering the DLL is the fix, not elevation.
    if (!registered.dll_problem.empty()) words += ", as " + registered.dll_problem;
    // These codes point at the registration or at the file behind it, so registering is the fix. A
    // known dll_problem has the same effect whatever the code; other failures keep the advice that
    // explain gave.
    if (!registered.dll_problem.empty() || hr == REGDB_E_CLASSNOTREG || hr == kModNotFound ||
        hr == kBadExeFormat || hr == E_NOINTERFACE || hr == CO_E_DLLNOTFOUND ||
        hr == CO_E_ERRORINDLL || hr == CLASS_E_CLASSNOTAVAILABLE) {
      fix = how.register_dll;
    }
    b.fail("the radio manager cannot be created through COM: " + words,
           fix.empty() ? "see the checks above" : fix);
    return b.done();
  }

  // The module whose code the manager runs: the DLL that COM really loaded. It stays loaded
  // (the runtime unloads only when asked) and is held here until its answer has been read.
  unique_module module;
  // A COM object starts with the pointer to its table of methods, and that table normally lies in
  // the image of the DLL that implements it.
  const void* code = *reinterpret_cast<void* const*>(manager.get());
  // With this flag the second argument is an address and not a name, hence the cast. The call also
  // adds a reference to the module, which keeps DllCanUnloadNow callable after the manager is
  // released.
  GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS, static_cast<const wchar_t*>(code),
                     module.put());
  std::wstring module_path(MAX_PATH, L'\0');
  // The returned length leaves out the terminator, so the resize trims the buffer to the path;
  // without a module, or on failure, the path becomes empty and is not mentioned.
  module_path.resize(module ? GetModuleFileNameW(module.get(), module_path.data(), MAX_PATH) : 0);
  std::string fact = "created through COM";
  if (!module_path.empty()) fact += " from " + to_utf8(module_path);

  qel::com_ptr<IRadioInstanceCollection> collection;
  UINT32 count = 0;
  HRESULT listed = manager->GetRadioInstances(collection.put());
  if (SUCCEEDED(listed) && collection) listed = collection->GetCount(&count);
  // Success without a collection counts as a failure too and is worded as E_POINTER, since listed
  // holds no error then.
  if (FAILED(listed) || !collection) {
    b.fail(fact + ", but its instances cannot be listed: " +
               error_text(FAILED(listed) ? listed : E_POINTER),
           "use a " QEL_DLL_FILE_TEXT " of a complete build");
  } else {
    made.instances = count;
    fact += ": " + std::to_string(count) + (count == 1 ? " radio instance" : " radio instances");
  }
  // Both references have to go before the question below; one still held would be a live object
  // and make the DLL answer that it is in use.
  collection.reset();
  manager.reset();

  using can_unload_fn = HRESULT(STDAPICALLTYPE*)();
  const auto can_unload = module ? reinterpret_cast<can_unload_fn>(reinterpret_cast<void*>(
                                       GetProcAddress(module.get(), "DllCanUnloadNow")))
                                 : nullptr;
  // Null both when the module was not found and when it lacks the export.
  if (can_unload == nullptr) {
    b.warn(fact + "; the DLL that made it has no DllCanUnloadNow to ask",
           "see the dll check above");
  } else if (const HRESULT unload = can_unload(); unload != S_OK) {
    b.fail(fact + "; after the last release DllCanUnloadNow gives " + hresult_label(unload) +
               ": the DLL keeps objects alive and would never be unloaded",
           "use a " QEL_DLL_FILE_TEXT " of a current build");
  } else if (made.instances) {
    // Left out when the listing failed, as that failure has already reported the creation; a
    // refusal to unload is still added in that case.
    b.ok(fact + "; after the release DllCanUnloadNow gives S_OK");
  }
  return b.done();
}

}  // namespace nfcradio::doctor
