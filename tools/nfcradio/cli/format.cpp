/*
 * Turns codes and raw values into the text the tool prints, and converts between UTF-8 and UTF-16.
 * The HRESULT functions share one path: a table gives the short name, explain picks words and
 * advice from the code and the call it came from, and the sentence builder joins these with the
 * hex code. Codes without words of their own fall back to the system's message. The functions keep
 * no state between calls.
 */
#include "qel_product.h"
#include "tools/nfcradio/cli/format.h"

#include <cstdio>

namespace nfcradio {

std::string to_utf8(std::wstring_view text) {
  // The conversion call treats a length of zero as an error, so empty text returns early here and
  // in to_wide.
  if (text.empty()) return {};
  const int units = static_cast<int>(text.size());
  // The first call only measures, the second fills. With an explicit length no terminator is
  // counted and embedded nulls are kept: "é" is one unit in and two bytes out.
  const int size =
      WideCharToMultiByte(CP_UTF8, 0, text.data(), units, nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<size_t>(size), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text.data(), units, out.data(), size, nullptr, nullptr);
  return out;
}

std::wstring to_wide(std::string_view text) {
  if (text.empty()) return {};
  const int bytes = static_cast<int>(text.size());
  const int size = MultiByteToWideChar(CP_UTF8, 0, text.data(), bytes, nullptr, 0);
  std::wstring out(static_cast<size_t>(size), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), bytes, out.data(), size);
  return out;
}

std::string hex32(DWORD value) {
  char text[16];
  std::snprintf(text, sizeof(text), "0x%08lX", static_cast<unsigned long>(value));
  return text;
}

// The values combine as bits: 1 is off by software, 2 off by hardware, 4 uncontrolled. So 3 is 1 +
// 2 and 6 is 2 + 4, while 5 and 7 have no words and give "unknown".
const char* state_words(DWORD state) {
  switch (state) {
    case 0: return "on";
    case 1: return "off (software)";
    case 2: return "off (hardware)";
    case 3: return "off (software and hardware)";
    case 4: return "on, uncontrolled";
    case 6: return "off (hardware), uncontrolled";
    default: return "unknown";
  }
}

std::string state_text(DWORD state) {
  // The number keeps values without words apart: 5 gives "unknown 5".
  return std::string(state_words(state)) + " " + std::to_string(state);
}

namespace {

// Except for kCallPending, these are Win32 error codes wrapped as HRESULTs: 0x80070000 plus the
// code, so 0x800700B7 is error 183 (0xB7). The cast is needed because the literals do not fit a
// signed 32-bit value.
constexpr HRESULT kNotFound = static_cast<HRESULT>(0x80070002);       // ERROR_FILE_NOT_FOUND
constexpr HRESULT kPathNotFound = static_cast<HRESULT>(0x80070003);   // ERROR_PATH_NOT_FOUND
constexpr HRESULT kAccessDenied = static_cast<HRESULT>(0x80070005);   // ERROR_ACCESS_DENIED
constexpr HRESULT kInvalidData = static_cast<HRESULT>(0x8007000D);    // ERROR_INVALID_DATA
constexpr HRESULT kModNotFound = static_cast<HRESULT>(0x8007007E);    // ERROR_MOD_NOT_FOUND
constexpr HRESULT kBadExeFormat = static_cast<HRESULT>(0x800700C1);   // ERROR_BAD_EXE_FORMAT
constexpr HRESULT kAlreadyExists = static_cast<HRESULT>(0x800700B7);  // ERROR_ALREADY_EXISTS
constexpr HRESULT kMoreData = static_cast<HRESULT>(0x800700EA);       // ERROR_MORE_DATA
constexpr HRESULT kCallPending = static_cast<HRESULT>(0x80010115);    // RPC_S_CALLPENDING
constexpr HRESULT kProcNotFound = static_cast<HRESULT>(0x8007007F);   // ERROR_PROC_NOT_FOUND
constexpr HRESULT kDllInitFailed = static_cast<HRESULT>(0x8007045A);  // ERROR_DLL_INIT_FAILED

// Gives an empty string, not null, for a code without a name, so callers can build a std::string
// from it directly. Two labels with the same value do not compile: E_ACCESSDENIED cannot be added
// beside kAccessDenied.
const char* short_name(HRESULT hr) {
  switch (hr) {
    case S_OK: return "S_OK";
    case S_FALSE: return "S_FALSE";
    case E_FAIL: return "E_FAIL";
    case E_INVALIDARG: return "E_INVALIDARG";
    case E_OUTOFMEMORY: return "E_OUTOFMEMORY";
    case E_POINTER: return "E_POINTER";
    case E_NOINTERFACE: return "E_NOINTERFACE";
    case E_NOTIMPL: return "E_NOTIMPL";
    case E_UNEXPECTED: return "E_UNEXPECTED";
    case kAccessDenied: return "E_ACCESSDENIED";
    case kCallPending: return "RPC_S_CALLPENDING";
    case REGDB_E_CLASSNOTREG: return "REGDB_E_CLASSNOTREG";
    case CLASS_E_NOAGGREGATION: return "CLASS_E_NOAGGREGATION";
    case CO_E_NOTINITIALIZED: return "CO_E_NOTINITIALIZED";
    case CO_E_DLLNOTFOUND: return "CO_E_DLLNOTFOUND";
    case CO_E_ERRORINDLL: return "CO_E_ERRORINDLL";
    case CO_E_APPNOTFOUND: return "CO_E_APPNOTFOUND";
    case CO_E_BAD_PATH: return "CO_E_BAD_PATH";
    case CO_E_SERVER_EXEC_FAILURE: return "CO_E_SERVER_EXEC_FAILURE";
    case CLASS_E_CLASSNOTAVAILABLE: return "CLASS_E_CLASSNOTAVAILABLE";
    case REGDB_E_READREGDB: return "REGDB_E_READREGDB";
    case REGDB_E_IIDNOTREG: return "REGDB_E_IIDNOTREG";
    case kProcNotFound: return "ERROR_PROC_NOT_FOUND";
    case kDllInitFailed: return "ERROR_DLL_INIT_FAILED";
    case kNotFound: return "ERROR_FILE_NOT_FOUND";
    case kPathNotFound: return "ERROR_PATH_NOT_FOUND";
    case kInvalidData: return "ERROR_INVALID_DATA";
    case kModNotFound: return "ERROR_MOD_NOT_FOUND";
    case kBadExeFormat: return "ERROR_BAD_EXE_FORMAT";
    case kAlreadyExists: return "ERROR_ALREADY_EXISTS";
    case kMoreData: return "ERROR_MORE_DATA";
    default: return "";
  }
}

// The system's own message for codes this tool has no words for.
std::string system_message(HRESULT hr) {
  wchar_t* buffer = nullptr;
  // With ALLOCATE_BUFFER the system allocates the text and stores its address in buffer, hence the
  // cast; LocalFree must release it. IGNORE_INSERTS leaves placeholders such as %1 as they are,
  // because no arguments are passed for them.
  const DWORD length = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, static_cast<DWORD>(hr), 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  std::wstring text = length ? std::wstring(buffer, length) : std::wstring();
  if (buffer) LocalFree(buffer);
  // The caller adds the hex code and perhaps advice after the text, so line ends, spaces and full
  // stops are cut: "Access is denied.\r\n" ends up as "access is denied".
  while (!text.empty() && (text.back() == L'\n' || text.back() == L'\r' || text.back() == L' ' ||
                           text.back() == L'.')) {
    text.pop_back();
  }
  // A sentence's first word goes to lower case; an abbreviation ("I/O", "COM") keeps its own.
  const bool abbreviation = text.size() > 1 && (iswupper(text[1]) || text[1] == L'/');
  if (!text.empty() && !abbreviation) text[0] = static_cast<wchar_t>(towlower(text[0]));
  return text.empty() ? "unknown result" : to_utf8(text);
}

}  // namespace

// The first matching branch wins, so a test for a code in one context must stand before the test
// for the same code in any context. Moving a general branch up would hide the specific advice
// below it.
explanation explain(HRESULT hr, hr_context context) {
  explanation e{short_name(hr), {}, {}};
  using c = hr_context;
  if (hr == S_OK) {
    e.words = "done";
  } else if (hr == S_FALSE && context == c::set_state) {
    e.words = "stored, but the NFC driver did not accept it";
    e.todo = "check that the NFC driver is installed and answers";
  } else if (hr == S_FALSE) {
    // Reached by S_FALSE from any context but set_state.
    e.words = "done, with the answer \"false\"";
  } else if (hr == kCallPending) {
    // Matched whatever the context is.
    e.words = "the time limit ran out; the change goes on in the background";
    e.todo = "give a longer --timeout, or look again with `nfcradio list`";
  } else if (hr == E_FAIL && context == c::set_state) {
    e.words = "the radio's state is unreadable or not controlled by software";
    e.todo = "look at its RadioState with `nfcradio store show`";
  } else if (hr == kNotFound && context == c::create_manager) {
    e.words = "the radio store does not exist";
    e.todo = "run `nfcradio store init`";
  } else if (hr == E_NOINTERFACE && context == c::create_manager) {
    e.words = "COM cannot hand the manager to this multithreaded caller, as happens when the class "
              "is not "
              "registered with ThreadingModel \"Both\"";
    e.todo = "run `nfcradio register`";
  } else if (hr == kNotFound && context == c::get_state) {
    e.words = "the radio has no RadioState value";
    // Writes state 0, which state_words calls "on".
    e.todo = "run `nfcradio store set ID RadioState --dword 0`";
  } else if (hr == kNotFound && context == c::system_state) {
    e.words = "a radio had no saved PreviousRadioState (it was switched on; radios after it were "
              "left as they were)";
    e.todo = "look at the radios with `nfcradio store show`";
  } else if (hr == kNotFound && context == c::registry) {
    // No advice here, so the sentence ends after the hex code. The same code from the general or
    // load_dll context matches no branch and gets the system's message.
    e.words = "the key or value does not exist";
  } else if (hr == kInvalidData && context == c::get_state) {
    e.words = "the radio's RadioState is not a REG_DWORD";
    e.todo = "run `nfcradio store set ID RadioState --dword 0`";
  } else if (hr == kAccessDenied && context == c::create_manager) {
    // The manager opens the store with full access; the store's rights decide.
    e.words = "access denied";
    e.todo = "run `nfcradio store init --fix-access` from an elevated prompt (the radio store's "
             "rights must give this account full access)";
  } else if (hr == kAccessDenied) {
    // Any context but create_manager, whose advice about the store's rights comes from the branch
    // above.
    e.words = "access denied";
    e.todo = "run it from an elevated (administrator) prompt";
  } else if (hr == kModNotFound && context == c::load_dll) {
    // While loading a DLL directly the file need not be the registered one, so this and the next
    // branch avoid the "registered" wording used further down for the same codes.
    e.words = "a DLL that it needs is missing";
  } else if (hr == kBadExeFormat && context == c::load_dll) {
    e.words = "it is not a 64-bit DLL";
  } else if (hr == REGDB_E_CLASSNOTREG) {
    e.words = "the radio manager's COM class is not registered";
    e.todo = "run `nfcradio register`";
  } else if (hr == kModNotFound) {
    e.words = "the registered DLL could not be loaded";
    e.todo = "run `nfcradio register PATH` with the DLL's full path";
  } else if (hr == kBadExeFormat) {
    e.words = "the registered file is not a 64-bit DLL";
    // The macro must expand to a narrow string literal, as it is joined to the text at compile
    // time.
    e.todo = "run `nfcradio register PATH` with the 64-bit " QEL_DLL_FILE_TEXT;
  } else if (hr == CO_E_DLLNOTFOUND) {
    // Wine also gives it for a DLL that loads but has no DllGetClassObject.
    e.words = "COM could not load the registered DLL or find its DllGetClassObject";
    e.todo = "run `nfcradio register PATH` with the 64-bit " QEL_DLL_FILE_TEXT;
  } else if (hr == CO_E_ERRORINDLL) {
    e.words = "the registered file is no DLL that COM can use (an error in its image)";
    e.todo = "run `nfcradio register PATH` with the 64-bit " QEL_DLL_FILE_TEXT;
  } else if (hr == CLASS_E_CLASSNOTAVAILABLE) {
    e.words = "the registered DLL does not provide the radio manager's class";
    e.todo = "run `nfcradio register PATH` with the 64-bit " QEL_DLL_FILE_TEXT;
  } else if (hr == REGDB_E_READREGDB) {
    e.words = "COM could not read the class registration";
    e.todo = "run `nfcradio doctor`";
  } else if (hr == REGDB_E_IIDNOTREG) {
    e.words = "the interface is not registered";
  } else if (hr == CO_E_NOTINITIALIZED) {
    e.words = "COM is not initialized on this thread";
  } else if (hr == CO_E_APPNOTFOUND || hr == CO_E_BAD_PATH || hr == CO_E_SERVER_EXEC_FAILURE) {
    e.words = "COM could not start the class's server program";
  } else if (hr == kProcNotFound) {
    e.words = "a function that the DLL needs is missing";
  } else if (hr == kDllInitFailed) {
    e.words = "the DLL's start-up failed";
  } else if (hr == E_NOINTERFACE) {
    // Any context but create_manager, where the same code points to the threading model.
    e.words = "the object does not offer the interface asked for";
  } else if (hr == CLASS_E_NOAGGREGATION) {
    e.words = "the class cannot be aggregated";
  } else if (hr == E_INVALIDARG) {
    e.words = "the DLL rejected an argument as invalid";
  } else if (hr == E_OUTOFMEMORY) {
    e.words = "out of memory";
  } else {
    // Also takes codes that have a short name but no branch, such as E_POINTER, kMoreData, or
    // E_FAIL outside set_state; their name is still filled in.
    e.words = system_message(hr);
  }
  return e;
}

std::string hresult_label(HRESULT hr) {
  const std::string name = short_name(hr);
  // A code without a short name gives the hex form alone, with no leading space.
  return name.empty() ? hex32(static_cast<DWORD>(hr)) : name + " " + hex32(static_cast<DWORD>(hr));
}

std::string hresult_sentence(HRESULT hr, hr_context context) {
  const explanation e = explain(hr, context);
  // Without advice the text stops at the code: "out of memory (0x8007000E)".
  std::string text = e.words + " (" + hex32(static_cast<DWORD>(hr)) + ")";
  if (!e.todo.empty()) text += ": " + e.todo;
  return text;
}

std::string registry_type_name(DWORD type) {
  switch (type) {
    case REG_NONE: return "REG_NONE";
    case REG_SZ: return "REG_SZ";
    case REG_EXPAND_SZ: return "REG_EXPAND_SZ";
    case REG_BINARY: return "REG_BINARY";
    case REG_DWORD: return "REG_DWORD";
    case REG_DWORD_BIG_ENDIAN: return "REG_DWORD_BIG_ENDIAN";
    case REG_LINK: return "REG_LINK";
    case REG_MULTI_SZ: return "REG_MULTI_SZ";
    case REG_QWORD: return "REG_QWORD";
    // Type 8, for example, gives "type 8", so an unusual value can still be shown.
    default: return "type " + std::to_string(type);
  }
}

std::string json_string(std::string_view utf8) {
  std::string out = "\"";
  for (const char ch : utf8) {
    const auto byte = static_cast<unsigned char>(ch);
    switch (ch) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (byte < 0x20) {
          char escape[8];
          std::snprintf(escape, sizeof(escape), "\\u%04x", byte);
          out += escape;
        } else {
          out += ch;
        }
    }
  }
  return out + "\"";
}

std::string visible(std::string_view text) {
  std::string out;
  for (const char ch : text) {
    const auto byte = static_cast<unsigned char>(ch);
    switch (ch) {
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        // Unlike json_string this also escapes 0x7F, and it leaves quotes and backslashes alone.
        // An escape byte is shown as \x1B, so registry or message text cannot steer the console;
        // UTF-8 bytes from 0x80 up are kept.
        if (byte < 0x20 || byte == 0x7F) {
          char escape[8];
          std::snprintf(escape, sizeof(escape), "\\x%02X", byte);
          out += escape;
        } else {
          out += ch;
        }
    }
  }
  return out;
}

std::string time_text(const SYSTEMTIME& t, bool iso) {
  // The longer form takes 23 characters and a terminator. The fields are printed as given, with no
  // time zone conversion or offset.
  char text[40];
  if (iso) {
    std::snprintf(text, sizeof(text), "%04u-%02u-%02uT%02u:%02u:%02u.%03u", t.wYear, t.wMonth,
                  t.wDay, t.wHour, t.wMinute, t.wSecond, t.wMilliseconds);
  } else {
    std::snprintf(text, sizeof(text), "%02u:%02u:%02u.%03u", t.wHour, t.wMinute, t.wSecond,
                  t.wMilliseconds);
  }
  return text;
}

std::wstring last_component(std::wstring_view path) {
  const size_t slash = path.rfind(L'\\');
  // A path without a backslash is returned whole; one that ends in a backslash gives an empty
  // string.
  return std::wstring(slash == std::wstring_view::npos ? path : path.substr(slash + 1));
}

bool path_has_id(std::wstring_view path, std::wstring_view id) {
  // The path must be longer than the id, which leaves room for the separator and keeps the index
  // below from wrapping under zero. An empty id matches nothing.
  if (id.empty() || path.size() <= id.size()) return false;
  const std::wstring_view tail = path.substr(path.size() - id.size());
  // Without this check "Radio1" would also match a key named "MyRadio1".
  if (path[path.size() - id.size() - 1] != L'\\') return false;
  // TRUE asks for an ordinal comparison that ignores case, independent of the user's locale.
  return CompareStringOrdinal(tail.data(), static_cast<int>(tail.size()), id.data(),
                              static_cast<int>(id.size()), TRUE) == CSTR_EQUAL;
}

}  // namespace nfcradio
