// Texts the tool prints: radio states, HRESULTs with advice, JSON strings, times, and the
// UTF-8 / UTF-16 conversions between the command line, the console and the registry.
#pragma once
#include <windows.h>

#include <string>
#include <string_view>

namespace nfcradio {

// UTF-16 to UTF-8 and back; invalid units become U+FFFD.
std::string to_utf8(std::wstring_view text);
std::wstring to_wide(std::string_view text);

// "0x80070002".
std::string hex32(DWORD value);

// A radio state in words: "on", "off (software)", ...; "unknown" for values the system never
// reports.
const char* state_words(DWORD state);
// Words and number: "off (software) 1".
std::string state_text(DWORD state);

// Where an HRESULT came from; the same code means different things in different calls.
enum class hr_context {
  general,
  create_manager,
  get_state,
  set_state,
  system_state,
  registry,
  load_dll
};

// What an HRESULT means and what to do about it (empty when nothing is to be done).
struct explanation {
  std::string name;   // "S_OK", "RPC_S_CALLPENDING", or empty when the code has no short name
  std::string words;  // "the radio store does not exist"
  std::string todo;   // "run `nfcradio store init`"
};
explanation explain(HRESULT hr, hr_context context);

// "S_FALSE 0x00000001": the short name (when there is one) and the hex code.
std::string hresult_label(HRESULT hr);
// "the radio store does not exist (0x80070002): run `nfcradio store init`".
std::string hresult_sentence(HRESULT hr, hr_context context);

// "REG_SZ", "REG_DWORD", ...; "type N" for types without a name.
std::string registry_type_name(DWORD type);

// A JSON string literal, quotes included; the text stays UTF-8.
std::string json_string(std::string_view utf8);

// The text with control characters made visible: "\n", "\r", "\t", "\xNN".
std::string visible(std::string_view text);

// Local time: "12:34:56.789", or ISO 8601 "2025-01-31T12:34:56.789" when iso.
std::string time_text(const SYSTEMTIME& local, bool iso);

// The last component of a key path: "Radio1" for "...\NfcRadioManager\Radio1".
std::wstring last_component(std::wstring_view path);

// True when path ends in "\" + id, compared as the registry does (case-insensitive).
bool path_has_id(std::wstring_view path, std::wstring_view id);

}  // namespace nfcradio
