// doctor's check of the radio store: for each subkey, what the radio manager will make of it.
// The verdicts come from the DLL's own store reads (store/radio_store.cpp) on keys opened as
// the DLL opens them; the tool only adds the words for why.
#include <windows.h>

#include <cwchar>
#include <vector>

#include "common/radio_types.h"
#include "common/unique_resource.h"
#include "store/radio_store.h"
#include "tools/nfcradio/doctor/doctor.h"
#include "tools/nfcradio/cli/format.h"

namespace nfcradio::doctor {
namespace {

namespace store = qel::store;

// Walks the radio store as the radio manager does and gives a summary line followed by one line
// for each subkey. check_store enumerates the root and passes each name to judge_subkey, which
// repeats the manager's reads and turns a failed one into words and a command that repairs it. A
// subkey counts as a radio once it opens and its Name can be read; problems with its other values
// only worsen its line. The number of radios is then held against the instance count from the
// creation check, so that check has to come first.
const std::string kRootText = "HKLM\\" + to_utf8(store::kRootPath);

std::string error_text(LSTATUS status) {
  const HRESULT hr = HRESULT_FROM_WIN32(static_cast<DWORD>(status));
  return explain(hr, hr_context::registry).words + " (" + hex32(static_cast<DWORD>(hr)) + ")";
}

std::string open_fix(LSTATUS status) {
  return status == ERROR_ACCESS_DENIED
             ? "run `nfcradio store init --fix-access` from an elevated prompt (the access line "
               "shows the key's rights)"
             : "check the key's permissions";
}

std::string quoted(const wchar_t* value) { return "\"" + to_utf8(value) + "\""; }

// A subkey name as one word of a command line.
std::string command_word(const std::string& id) {
  // Quoted when it holds a character that the command prompt would split at or act on: Radio1
  // stays bare, My Radio becomes "My Radio".
  return id.find_first_of(" \t&|<>^()%!\"") == std::string::npos ? id : "\"" + id + "\"";
}

// The stored type and size of a value, for the words.
struct value_shape {
  DWORD type = REG_NONE;
  // In bytes, as the registry counts, not in characters.
  DWORD size = 0;
};
value_shape shape_of(HKEY key, const wchar_t* name) {
  value_shape shape;
  // The status is not passed on: callers use the shape only to explain a read whose own status
  // they already have.
  RegQueryValueExW(key, name, nullptr, &shape.type, nullptr, &shape.size);
  return shape;
}

// The characters of a long string value, up to its first 0.
size_t text_length(HKEY key, const wchar_t* name) {
  DWORD size = shape_of(key, name).size;
  // The extra unit makes room for an odd size: 9 bytes give 4 + 1 units, which is 10 bytes. It
  // also keeps the buffer from being empty.
  std::vector<wchar_t> text(size / sizeof(wchar_t) + 1, L'\0');
  if (RegQueryValueExW(key, name, nullptr, nullptr, reinterpret_cast<BYTE*>(text.data()), &size) !=
      ERROR_SUCCESS) {
    return 0;
  }
  // Bounded by the size read, because the stored text may lack a terminator.
  return wcsnlen(text.data(), size / sizeof(wchar_t));
}

// Why the radio manager's read of "Name" failed with status.
std::string name_problem(HKEY key, LSTATUS status) {
  const std::string name = quoted(store::kName);
  const value_shape shape = shape_of(key, store::kName);
  switch (status) {
    case ERROR_FILE_NOT_FOUND: return "it has no " + name;
    // The text and its terminator have to fit a buffer of 128 units, so 127 characters pass and
    // 128 do not. The real length is read again here, as the failed read did not deliver the text.
    case ERROR_MORE_DATA:
      return "its " + name + " has " + std::to_string(text_length(key, store::kName)) +
             " characters; at most 127 are read";
    // One status covers three causes, told apart by elimination: first the type, then the size,
    // and what remains is a missing terminator. The type goes first because a size of, say, 7
    // bytes says something about text only if the value is a string.
    case ERROR_INVALID_DATA:
      if (shape.type != REG_SZ && shape.type != REG_EXPAND_SZ) {
        return "its " + name + " is a " + registry_type_name(shape.type) + ", not a REG_SZ";
      }
      if (shape.size % sizeof(wchar_t) != 0) {
        return "its " + name + " has an odd size (" + std::to_string(shape.size) +
               " bytes), so it is no text";
      }
      return "its " + name + " is not terminated (its last character is not 0)";
    default: return "its " + name + " cannot be read: " + error_text(status);
  }
}

// Why the read of a REG_DWORD failed with status (the value exists).
std::string dword_problem(HKEY key, const wchar_t* value, LSTATUS status) {
  const value_shape shape = shape_of(key, value);
  const std::string name = quoted(value);
  if (status == ERROR_INVALID_DATA)
    return name + " is a " + registry_type_name(shape.type) + ", not a REG_DWORD";
  // The value is longer than the four bytes asked for, such as a REG_QWORD of 8 bytes, so its size
  // is given along with its type.
  if (status == ERROR_MORE_DATA) {
    return name + " is a " + registry_type_name(shape.type) + " of " + std::to_string(shape.size) +
           " bytes, not a 4-byte REG_DWORD";
  }
  return name + " cannot be read: " + error_text(status);
}

struct subkey_verdict {
  check result;
  // Kept apart from the status, because a radio can still fail its check, for example without a
  // RadioState; check_store counts by this flag.
  bool radio = false;
};

// One subkey that the radio manager's pass reaches, judged by the reads the DLL makes.
subkey_verdict judge_subkey(const std::wstring& subkey) {
  // Returns early only where the radio manager would skip the subkey, with radio still false.
  // After that the findings on all values are collected in one line.
  const std::string id = to_utf8(subkey);
  check_builder b("store.radio", id);
  subkey_verdict verdict;
  std::wstring path;
  // A path that cannot be built is treated as lack of memory; nothing here catches the exception,
  // so it ends the whole store check and not just this line.
  if (FAILED(store::make_instance_path(subkey.c_str(), path))) throw std::bad_alloc();
  qel::unique_hkey key;
  if (const LSTATUS status = store::open_key(path.c_str(), key); status != ERROR_SUCCESS) {
    b.fail("skipped, not a radio: the radio manager cannot open it with full access: " +
               error_text(status),
           open_fix(status));
    verdict.result = b.done();
    return verdict;
  }

  const std::string store_set = "run `nfcradio store set " + command_word(id) + " ";
  wchar_t text[store::kNameUnits];
  if (const LSTATUS status = store::read_string(key.get(), store::kName, text);
      status != ERROR_SUCCESS) {
    b.fail("skipped, not a radio: " + name_problem(key.get(), status),
           store_set + "Name --string TEXT` (at most 127 characters)");
    verdict.result = b.done();
    return verdict;
  }
  // From here on the subkey counts as a radio, whatever the values below turn out to be; an empty
  // Name is only a warning.
  verdict.radio = true;
  std::string name_fact = "a radio: Name " + json_string(to_utf8(text));
  if (shape_of(key.get(), store::kName).type == REG_EXPAND_SZ)
    name_fact += " (REG_EXPAND_SZ, taken unexpanded)";
  if (text[0] == L'\0') {
    b.warn(name_fact + ", which is empty: the radio has no name to show",
           store_set + "Name --string TEXT`");
  } else {
    b.ok(name_fact);
  }

  const std::string set_state = store_set + "RadioState --dword 0` (0 on, 1 off)";
  const std::string cannot_switch = ": it cannot be read or switched (SetRadioState gives E_FAIL)";
  DWORD stored = 0;
  // Three outcomes short of ok: a missing or unreadable value fails, while a readable number that
  // is no state only warns, since the manager still reports something for it.
  const LSTATUS state_status = store::read_dword(key.get(), store::kRadioState, stored);
  if (state_status == ERROR_FILE_NOT_FOUND) {
    b.fail("it has no \"RadioState\"" + cannot_switch, set_state);
  } else if (state_status != ERROR_SUCCESS) {
    b.fail("its " + dword_problem(key.get(), store::kRadioState, state_status) + cannot_switch,
           set_state);
  } else if (const DWORD reported = qel::map_stored_state(stored); reported != stored) {
    b.warn("RadioState " + std::to_string(stored) +
               " is no radio state: the radio manager reads it as " + std::to_string(reported) +
               " = " + state_words(reported) + ", so it cannot be switched",
           set_state);
  } else {
    b.ok("RadioState " + std::to_string(stored) + " = " + state_words(stored));
  }

  // Flags: missing means false, as does any value the DLL cannot read.
  for (const wchar_t* flag : {store::kIsMultiComm, store::kIsAssociatingDevice}) {
    DWORD value = 0;
    const LSTATUS status = store::read_dword(key.get(), flag, value);
    // Only a flag that is set gets a mention: 1 adds a fact, while 0 and a missing value add
    // nothing.
    if (status == ERROR_SUCCESS && value != 0) {
      b.ok(to_utf8(flag) + " " + std::to_string(value));
    } else if (status != ERROR_SUCCESS && status != ERROR_FILE_NOT_FOUND) {
      b.warn("its " + dword_problem(key.get(), flag, status) + ": read as 0 (false)",
             store_set + to_utf8(flag) + " --dword 0` (or 1)");
    }
  }
  // Missing until the system-wide switch first turns radios off; unreadable, it stops the
  // switch turning radios back on at this radio.
  DWORD previous = 0;
  const LSTATUS previous_status =
      store::read_dword(key.get(), store::kPreviousRadioState, previous);
  // Only an unreadable value is worth a line; a missing one is normal and passes in silence.
  if (previous_status != ERROR_SUCCESS && previous_status != ERROR_FILE_NOT_FOUND) {
    b.warn("its " + dword_problem(key.get(), store::kPreviousRadioState, previous_status) +
               ": turning the system's radios on again stops at this radio",
           store_set + "PreviousRadioState --dword 0`");
  }
  verdict.result = b.done();
  return verdict;
}

// The subkeys from index on, in the registry's order, with names of any length.
std::vector<std::wstring> names_from(HKEY root, DWORD index) {
  DWORD longest = 0;
  RegQueryInfoKeyW(root, nullptr, nullptr, nullptr, nullptr, &longest, nullptr, nullptr, nullptr,
                   nullptr, nullptr, nullptr);
  std::vector<std::wstring> names;
  // The longest length leaves out the terminator, which the enumeration needs room for.
  std::wstring name(longest + 1, L'\0');
  for (;; ++index) {
    // Set again for each name, because the call replaces the buffer size with the length of the
    // name it returned.
    DWORD length = longest + 1;
    if (RegEnumKeyExW(root, index, name.data(), &length, nullptr, nullptr, nullptr, nullptr) !=
        ERROR_SUCCESS) {
      break;
    }
    names.emplace_back(name.data(), length);
  }
  return names;
}

}  // namespace

// The summary comes first in the result, then the subkeys in the registry's order. Without an
// openable root the summary is the only line.
std::vector<check> check_store(const creation& made) {
  check_builder summary("store");
  qel::unique_hkey root;
  if (const LSTATUS status = store::open_key(store::kRootPath, root); status != ERROR_SUCCESS) {
    if (status == ERROR_FILE_NOT_FOUND) {
      summary.fail(
          "the radio store " + kRootText + " does not exist",
          "run `nfcradio store init`, then `nfcradio store add ID --name TEXT` for each radio");
    } else {
      summary.fail(
          "the radio manager cannot open " + kRootText + " with full access: " + error_text(status),
          open_fix(status));
    }
    return {summary.done()};
  }

  // The radio manager's pass: a name buffer of 128 units, ended by the first index that gives
  // any error.
  std::vector<check> subkeys;
  size_t radios = 0;
  DWORD index = 0;
  LSTATUS end = ERROR_SUCCESS;
  for (;; ++index) {
    wchar_t name[store::kNameUnits];
    // Has to be reset on each turn: the call overwrites it with the length of the name just read,
    // and a short name would leave too little room for the next one.
    DWORD length = store::kNameUnits;
    FILETIME written;
    end = RegEnumKeyExW(root.get(), index, name, &length, nullptr, nullptr, nullptr, &written);
    if (end != ERROR_SUCCESS) break;
    // Judged inside the enumeration, so the subkeys that the manager's pass does not reach are not
    // judged or counted as radios.
    subkey_verdict v = judge_subkey(std::wstring(name, length));
    radios += v.radio ? 1 : 0;
    subkeys.push_back(std::move(v.result));
  }
  // The loop stopped at the first index that gave no name, so index is the number of subkeys it
  // read.
  size_t total = index;
  if (end == ERROR_MORE_DATA) {
    // Goes on from the index that failed, so rest[0] is the subkey with the overlong name.
    // Example: three subkeys, the second with 140 characters, stop the pass at index 1; rest then
    // holds two names, total is 3, and the text says "and the subkey after it".
    const std::vector<std::wstring> rest = names_from(root.get(), index);
    total += rest.size();
    // Can be empty if the subkey was deleted since the pass; there is nothing to report then.
    if (!rest.empty()) {
      const std::string long_name = to_utf8(rest[0]);
      const std::string hidden =
          rest.size() == 1   ? ""
          : rest.size() == 2 ? " and the subkey after it"
                             : " and the " + std::to_string(rest.size() - 1) + " subkeys after it";
      // Enough of the long name to recognise it in the lines of the subkeys it hides.
      const std::string long_start = to_utf8(rest[0].substr(0, 24)) + "...";
      const std::string fix = "rename it to at most 127 characters: delete it (`reg delete \"" +
                              kRootText + "\\" + long_name +
                              "\" /f`) and add it again under a shorter name";
      check_builder b("store.radio", long_name);
      b.fail("its name has " + std::to_string(rest[0].size()) +
                 " characters; the radio manager reads at most 127, so its pass over the store "
                 "ends here: "
                 "this subkey" +
                 hidden + " are no radios",
             fix);
      subkeys.push_back(b.done());
      // Starts at 1, as the overlong name itself has its line already.
      for (size_t i = 1; i < rest.size(); ++i) {
        check_builder h("store.radio", to_utf8(rest[i]));
        h.fail("hidden, not a radio: the radio manager's pass over the store ends before it, at "
               "the subkey " +
                   long_start + " whose name has " + std::to_string(rest[0].size()) + " characters",
               "rename " + long_start + " to at most 127 characters (see its line)");
        subkeys.push_back(h.done());
      }
    }
  } else if (end != ERROR_NO_MORE_ITEMS) {
    // The subkeys from this index on are unknown, so total covers only those before it. The
    // summary goes on to collect its count below, and the worst finding decides its status.
    summary.fail("the radio manager's pass over the store ends at subkey " + std::to_string(index) +
                     ": " + error_text(end),
                 "look at the store with `nfcradio store show`");
  }

  std::string fact = kRootText + ": " + std::to_string(total) +
                     (total == 1 ? " subkey, " : " subkeys, ") + std::to_string(radios) +
                     (radios == 1 ? " radio" : " radios");
  // Tested before the empty store, so that instances made from no subkeys are a failure and not a
  // mere warning. Without a count from the creation there is nothing to compare.
  if (made.instances && *made.instances != radios) {
    summary.fail(
        fact + ", but the radio manager made " + std::to_string(*made.instances) +
            (*made.instances == 1 ? " instance" : " instances"),
        "run `nfcradio doctor` again (the store may have changed meanwhile); if it stays, the "
        "registered DLL reads the store otherwise than this nfcradio: register the DLL that "
        "came with it");
  } else if (total == 0) {
    summary.warn(fact + ": the radio manager has nothing to manage",
                 "run `nfcradio store add ID --name TEXT` for each radio");
  } else if (made.instances) {
    summary.ok(fact + ", as many as the radio manager made");
  } else {
    // Reached when the creation gave no instance count, so the fact stands without a comparison.
    summary.ok(fact);
  }
  // The summary is closed only here, because its count needs the whole pass.
  std::vector<check> all{summary.done()};
  for (auto& c : subkeys) all.push_back(std::move(c));
  return all;
}

}  // namespace nfcradio::doctor
