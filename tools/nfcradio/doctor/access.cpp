// doctor's check of who may touch the radio store: each key's rights read from its security
// descriptor and worked out entry by entry for the radio manager service's account, for the
// kinds of signed-in user, and for this process.
#include <windows.h>

#include <algorithm>
#include <optional>
#include <utility>
#include <string>
#include <vector>

#include "common/unique_resource.h"
#include "store/radio_store.h"
#include "tools/nfcradio/doctor/doctor.h"
#include "tools/nfcradio/cli/format.h"
#include "tools/nfcradio/store/security.h"

namespace nfcradio::doctor {
namespace {

namespace store = qel::store;
namespace sec = nfcradio::security;

// For messages only: the registry calls below take the path without the "HKLM\" prefix, because
// the hive is passed to them as a handle.
const std::string kRootText = "HKLM\\" + to_utf8(store::kRootPath);
const std::string kFix = "run `nfcradio store init --fix-access` from an elevated prompt";

// The code is shown in its HRESULT form, so ERROR_ACCESS_DENIED (5) reads 0x80070005, the same
// number judge_service and judge_this_process quote.
std::string error_text(LSTATUS status) {
  const HRESULT hr = HRESULT_FROM_WIN32(static_cast<DWORD>(status));
  return explain(hr, hr_context::registry).words + " (" + hex32(static_cast<DWORD>(hr)) + ")";
}

std::string joined(const std::vector<std::string>& parts, const char* separator) {
  std::string text;
  for (const auto& p : parts) text += (text.empty() ? "" : separator) + p;
  return text;
}

// The rights of HKLM\path, when this process may read them.
LSTATUS read_rights(const std::wstring& path, sec::key_rights& rights) {
  qel::unique_hkey key;
  // READ_CONTROL is all that is asked for, so the rights of a key can be judged even where this
  // process may not read its values or list its subkeys.
  LSTATUS status = RegOpenKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, READ_CONTROL, key.put());
  if (status == ERROR_SUCCESS) status = sec::read(key.get(), rights);
  return status;
}

// Who decided the bits of mask in e, each with the bits it decided: "the entry \"deny Everyone
// delete (0x00010000)\"", "the owner, Users".
std::vector<std::string> deciders_text(const sec::key_rights& k, const sec::effective& e,
                                       ACCESS_MASK mask, const char* verb) {
  // One part per decider. For each, the bits of mask that e.by assigns to it are collected: with
  // mask 0x00030000, bit 16 decided by entry 0 and bit 17 by entry 2, the result is two parts, one
  // naming 0x00010000 and one 0x00020000.
  std::vector<std::string> parts;
  for (const int d : e.deciders(mask)) {
    ACCESS_MASK bits = 0;
    for (int bit = 0; bit < 32; ++bit) {
      if ((mask & (1u << bit)) && e.by[bit] == d) bits |= 1u << bit;
    }
    std::string who;
    // A decider of zero or more is an index into k.entries, so k must be the very rights that e
    // was worked out from; negative values stand for deciders that are not entries.
    if (d >= 0) {
      who = "the entry \"" + sec::entry_words(k.entries[static_cast<size_t>(d)]) + "\"";
    } else if (d == sec::kByOwner) {
      who = "its owner " + sec::sid_name(k.owner) + " (an owner may always change the rights)";
    } else {
      // Every negative decider but kByOwner is worded this way, so a new kind of decider needs a
      // branch of its own above.
      who = "a missing access list";
    }
    parts.push_back(who + " " + verb + " " + sec::rights_words(bits));
  }
  return parts;
}

// What the judges below need to know of one key. The same judges serve the store's root and a
// radio key; only the wording and a few rules turn on which it is.
struct key_facts {
  std::string label;  // "HKLM\\...\\NfcRadioManager" or "Radio1"
  // Besides the wording, this switches on judge_new_radio_keys and makes judge_unusual count
  // entries that only subkeys would inherit.
  bool root = false;
  sec::key_rights rights;
  std::optional<sec::key_rights> parent;  // the rights it would inherit from, when readable
  // Relative to HKEY_LOCAL_MACHINE, as RegOpenKeyExW takes it; label is the text for people.
  std::wstring path;
};

// Local Service must get all of KEY_ALL_ACCESS, or the service's open fails with 5.
void judge_service(const key_facts& f, check_builder& b) {
  const sec::effective e = sec::rights_of(f.rights, sec::local_service());
  // The wanted bits that were not granted. If only KEY_READ (0x00020019) is granted out of
  // 0x000F003F, 0x000D0026 is missing.
  const ACCESS_MASK missing = sec::kManagerAccess & ~e.granted;
  if (missing == 0) {
    b.ok("Local Service, the radio manager service's account, gets the full access it asks for "
         "(KEY_ALL_ACCESS)");
    return;
  }
  // The missing bits fall into two groups with different reasons: those something denies, here,
  // and those nothing mentions, below. Both can occur for one key, and then both are told.
  std::vector<std::string> why = deciders_text(f.rights, e, missing & e.denied, "refuses it");
  if (const ACCESS_MASK ungranted = missing & ~e.denied; ungranted != 0)
    why.push_back("no entry gives it " + sec::rights_words(ungranted));
  // Inheritance is blamed only when the key is protected from it, the parent's rights are known,
  // and the entries it would pass on give every missing bit. If they would give just some of them,
  // lifting the protection alone would not be enough, so nothing is said.
  if (f.rights.protected_dacl && f.parent) {
    const sec::effective inherited =
        sec::rights_of(sec::inherited_by_subkey(*f.parent), sec::local_service());
    if ((inherited.granted & missing) == missing) {
      why.push_back("its rights are protected from inheritance, which cuts off the entries of " +
                    std::string(f.root ? "the key above it" : "the store's root") +
                    " that would give it that");
    }
  }
  // Masked to the wanted bits, so that a right outside them is not listed as part of the full
  // access.
  const std::string got = (e.granted & sec::kManagerAccess) != 0
                              ? sec::rights_words(e.granted & sec::kManagerAccess)
                              : std::string("nothing");
  b.fail("Local Service, the radio manager service's account, would get " + got +
             " of the full access it asks for (KEY_ALL_ACCESS 0x000F003F): " + joined(why, "; ") +
             "; so the service's open of the key fails with 0x80070005 (access denied) and " +
             (f.root ? "it cannot create the radio manager" : "it leaves this radio out"),
         kFix);
}

// No group that every signed-in user is in may change the store or its rights; false when one
// may.
bool judge_users(const key_facts& f, check_builder& b, std::vector<sec::sid_bytes>& named) {
  // Each finding with the kinds of user it holds for; most hold for all.
  std::vector<std::pair<std::string, std::vector<std::string>>> found;
  // Each kind of user is worked out on its own, because an entry may reach some kinds and not
  // others, and a deny entry may stop just one of them.
  const std::vector<sec::principal> kinds = sec::ordinary_users();
  for (const sec::principal& kind : kinds) {
    const sec::effective e = sec::rights_of(f.rights, kind);
    const ACCESS_MASK changes = e.granted & sec::kChangeRights;
    if (changes == 0) continue;
    for (const int d : e.deciders(changes)) {
      // Kept for judge_unusual, which then does not warn again about an account already reported
      // here. The owner has no entry and adds nothing. Duplicates do no harm, as the list is only
      // searched.
      if (d >= 0) named.push_back(f.rights.entries[static_cast<size_t>(d)].sid);
    }
    // The finished sentence serves as the key for merging: kinds that get the same bits from the
    // same entry share one finding, which gathers their names.
    for (auto& part : deciders_text(f.rights, e, changes, "gives it")) {
      auto at = std::find_if(found.begin(), found.end(), [&part](const auto& item) {
        return item.first == part;
      });
      // insert returns the place of the new item, so the iterator is valid again even when the
      // vector had to move its storage.
      if (at == found.end()) at = found.insert(found.end(), {part, {}});
      at->second.push_back(kind.name);
    }
  }
  std::vector<std::string> parts;
  for (const auto& [part, who] : found) {
    // One bit has one decider, so the parts for one kind differ in their bits and the kind is
    // named once per finding. Equal sizes therefore mean that the finding holds for all kinds, and
    // the list of names is left out.
    parts.push_back(who.size() == kinds.size() ? part : part + " (for " + joined(who, ", ") + ")");
  }
  if (found.empty()) {
    b.ok("no group that every user is in may change it");
    return true;
  }
  b.fail("any user may change " + std::string(f.root ? "the store" : "this radio") + " (" +
             joined(parts, "; ") + "), so anyone could switch " +
             (f.root ? "a radio, add a fake radio with any name" : "this radio") +
             " or rewrite \"PreviousRadioState\" so that the system-wide switch turns it back on",
         kFix);
  return false;
}

// The rest that nfcradio's rights do not have: other accounts let in, entries it cannot judge,
// SYSTEM or Administrators without full control, another owner.
void judge_unusual(const key_facts& f, check_builder& b, const std::vector<sec::sid_bytes>& named) {
  // SDDL aliases: SY is Local System, BA the built-in Administrators, LS Local Service and BU the
  // built-in Users. Being static, they are looked up on the first call and shared by the later
  // ones.
  static const sec::sid_bytes system = sec::sid_of(L"SY"), admins = sec::sid_of(L"BA"),
                              service = sec::sid_of(L"LS"), users = sec::sid_of(L"BU");
  for (const sec::entry& e : f.rights.entries) {
    // This must come first: the tests below compare type, mask and SID, which are used only for
    // basic entries.
    if (!e.basic()) {
      b.warn("an entry of a kind nfcradio does not judge: " + sec::entry_words(e), kFix);
      continue;
    }
    // On the root, an entry that containers inherit counts even if it does not apply to the root
    // itself, because radio keys would take it over. On a radio key only entries for the key
    // itself count.
    const bool counts = e.applies_to_key() || (f.root && (e.flags & CONTAINER_INHERIT_ACE));
    if (e.type != ACCESS_ALLOWED_ACE_TYPE || !counts || e.mask == 0) continue;
    if (e.sid == system || e.sid == admins || e.sid == service) continue;
    // Users may read. KEY_READ (0x00020019) leaves nothing after the masking and passes; with
    // KEY_SET_VALUE added it is 0x0002001B, leaves 0x2 and goes on to the next test.
    if (e.sid == users && (e.mask & ~KEY_READ & ~GENERIC_READ) == 0) continue;
    if (std::find(named.begin(), named.end(), e.sid) != named.end()) continue;
    b.warn("it also lets in " + sec::sid_name(e.sid) + ": \"" + sec::entry_words(e) + "\"", kFix);
  }
  // Each manager is judged with its own SID and the wider groups listed beside it, so full control
  // that comes through Everyone (WD) or Authenticated Users (AU), for example, counts as well.
  const struct {
    const char* name;
    std::vector<const wchar_t*> sids;
  } managers[] = {{"SYSTEM", {L"SY", L"WD", L"AU"}},
                  {"the Administrators group", {L"BA", L"WD", L"BU", L"AU", L"IU", L"S-1-2-0"}}};
  for (const auto& m : managers) {
    sec::principal p;
    p.name = m.name;
    for (const wchar_t* s : m.sids) p.sids.push_back({sec::sid_of(s), false});
    // Cut down to KEY_ALL_ACCESS so that the comparison for equality is not upset by further bits.
    const ACCESS_MASK granted = sec::rights_of(f.rights, p).granted & KEY_ALL_ACCESS;
    if (granted != KEY_ALL_ACCESS) {
      b.warn(std::string(m.name) +
                 (granted ? " gets only " + sec::rights_words(granted) : " gets nothing") +
                 ", not full control, so the store cannot be set up or mended as usual",
             kFix);
    }
  }
  // A broad group as owner is passed over here: judge_users names the owner when ownership is what
  // lets a kind of user change the key.
  if (!f.rights.owner.empty() && f.rights.owner != system && f.rights.owner != admins &&
      !sec::is_broad_group(f.rights.owner)) {
    b.warn("it is owned by " + sec::sid_name(f.rights.owner) + ", who may always change its rights",
           kFix);
  }
}

// A root's inheritable entries decide the rights of radio keys added later.
void judge_new_radio_keys(const key_facts& f, check_builder& b, bool service_ok, bool users_ok) {
  // Works out the rights a new subkey would start with and puts them to the same two questions as
  // the root: does the service get everything, and can users change anything.
  const sec::key_rights child = sec::inherited_by_subkey(f.rights);
  const ACCESS_MASK service =
      sec::kManagerAccess & ~sec::rights_of(child, sec::local_service()).granted;
  // Told only when the root itself passes for the service; otherwise judge_service has already
  // failed this line. The users' half below follows the same rule.
  if (service_ok && service != 0) {
    b.fail("a radio key added from now on would inherit rights that refuse Local Service " +
               sec::rights_words(service) + ", so the service would leave that radio out",
           kFix);
  }
  if (!users_ok) return;
  for (const sec::principal& kind : sec::ordinary_users()) {
    const ACCESS_MASK changes = sec::rights_of(child, kind).granted & sec::kChangeRights;
    if (changes != 0) {
      b.fail("a radio key added from now on would inherit rights that give " + kind.name + " " +
                 sec::rights_words(changes),
             kFix);
      // One kind of user is enough to fail the line, so the others are not listed.
      return;
    }
  }
}

// This process tried the creation above: says when the rights refuse it too, so that the
// creation line and this one tell the same story.
void judge_this_process(const key_facts& f, check_builder& b, bool service_failed) {
  const sec::principal me = sec::this_process();
  const sec::effective e = sec::rights_of(f.rights, me);
  const ACCESS_MASK missing = sec::kManagerAccess & ~e.granted;
  qel::unique_hkey key;
  // A real open with the same access, to compare the system's answer with the one worked out from
  // the entries. It changes nothing in the key.
  const LSTATUS opened =
      RegOpenKeyExW(HKEY_LOCAL_MACHINE, f.path.c_str(), 0, sec::kManagerAccess, key.put());
  const std::string consequence =
      f.root ? "nfcradio's own creation of the radio manager (the creation line) fails with "
               "0x80070005 for the same reason"
             : "nfcradio cannot open it as the radio manager does (its store line)";
  if (missing != 0) {
    std::vector<std::string> why = deciders_text(f.rights, e, missing & e.denied, "refuses it");
    if (const ACCESS_MASK ungranted = missing & ~e.denied; ungranted != 0)
      why.push_back("no entry gives it " + sec::rights_words(ungranted));
    const std::string words = me.name + " is refused " + sec::rights_words(missing) + " (" +
                              joined(why, "; ") + "), so " + consequence;
    // The service's verdict decides the status; this only explains the lines above.
    if (service_failed) {
      b.fail(words, kFix);
    } else {
      b.warn(words, kFix);
    }
  } else if (opened == ERROR_ACCESS_DENIED) {
    // Reached only when the entries grant everything. Other errors from the open, such as a key
    // deleted in the meantime, say nothing about rights and are not reported.
    b.warn(me.name + " gets full access by the entries, yet the system refuses it (" +
               error_text(opened) +
               "): something beyond the entries decides (an integrity label, a policy)",
           "look at the key's rights with the system's tools");
  }
}

// Runs the judges on one key and gathers their findings in one check, in the order of the calls.
// judge_users must run before judge_unusual, which needs the filled list of named accounts, and
// before judge_new_radio_keys, which needs its verdict.
check judge_key(const key_facts& f, const std::string& name, const std::string& radio = {}) {
  check_builder b(name, radio);
  const bool service_ok =
      (sec::kManagerAccess & ~sec::rights_of(f.rights, sec::local_service()).granted) == 0;
  judge_service(f, b);
  std::vector<sec::sid_bytes> named;
  const bool users_ok = judge_users(f, b, named);
  if (f.root) judge_new_radio_keys(f, b, service_ok, users_ok);
  judge_unusual(f, b, named);
  judge_this_process(f, b, !service_ok);
  return b.done();
}

}  // namespace

// Gives the root's line first, then one line for each radio key that needs its own. The result is
// empty when the root key does not exist.
std::vector<check> check_access() {
  const std::wstring root_path = store::kRootPath;
  key_facts root{kRootText, true, {}, std::nullopt, root_path};
  if (const LSTATUS status = read_rights(root_path, root.rights); status != ERROR_SUCCESS) {
    if (status == ERROR_FILE_NOT_FOUND) return {};  // the store line says so
    check_builder b("access");
    b.fail("the rights of " + kRootText + " cannot be read: " + error_text(status), kFix);
    return {b.done()};
  }
  sec::key_rights parent;
  // The path is cut at its last backslash to get the key above the root. If its rights cannot be
  // read, parent stays empty and only the remark about cut-off inheritance is lost.
  if (read_rights(root_path.substr(0, root_path.rfind(L'\\')), parent) == ERROR_SUCCESS)
    root.parent = parent;

  // The radio keys, in the registry's order; those with other rights than they inherit from
  // the root get lines of their own.
  std::vector<check> radio_lines;
  size_t radios = 0, inheriting = 0;
  std::string listing_problem;
  qel::unique_hkey listing;
  // Listing needs another right than READ_CONTROL, so it can fail although the root's rights were
  // read. The problem is kept and joined to the root's line at the end.
  if (const LSTATUS status = RegOpenKeyExW(HKEY_LOCAL_MACHINE, root_path.c_str(), 0,
                                           KEY_ENUMERATE_SUB_KEYS, listing.put());
      status != ERROR_SUCCESS) {
    listing_problem = "its radio keys cannot be listed: " + error_text(status);
  }
  const sec::key_rights inherited = sec::inherited_by_subkey(root.rights);
  // With no open listing the loop does not run at all, and radios stays 0.
  for (DWORD index = 0; listing; ++index) {
    // A registry key name has at most 255 characters, so 256 units hold it with its terminator.
    // units is set anew each round because the call overwrites it with the length found.
    wchar_t name[256];
    DWORD units = 256;
    if (RegEnumKeyExW(listing.get(), index, name, &units, nullptr, nullptr, nullptr, nullptr) !=
        ERROR_SUCCESS)
      break;
    ++radios;
    const std::wstring id(name, units);
    // The root's rights go in as the parent, so that judge_service can tell when a protected radio
    // key misses entries the root would give it.
    key_facts radio{to_utf8(id), false, {}, root.rights, root_path + L"\\" + id};
    if (const LSTATUS status = read_rights(radio.path, radio.rights); status != ERROR_SUCCESS) {
      check_builder b("access.radio", radio.label);
      b.fail("its rights cannot be read: " + error_text(status), kFix);
      radio_lines.push_back(b.done());
    } else if (sec::same(radio.rights, inherited, false)) {
      // No line of its own: the root's line counts it, and judge_new_radio_keys has judged the
      // rights it inherits.
      ++inheriting;
    } else {
      check c = judge_key(radio, "access.radio", radio.label);
      c.found = "other rights than the root's: " + c.found;
      radio_lines.push_back(std::move(c));
    }
  }

  check root_line = judge_key(root, "access");
  std::string keys;
  if (!listing_problem.empty()) {
    keys = listing_problem;
    // Only ok is raised to warn; a root that already failed keeps that result. A line that was ok
    // has no fix yet, so one is added too.
    if (root_line.result == status::ok) root_line.result = status::warn;
    if (root_line.fix.empty()) root_line.fix = kFix;
  } else if (radios == 0) {
    keys = "no radio keys yet";
  } else if (inheriting == radios) {
    keys = radios == 1 ? "the radio key has the rights it inherits from it"
                       : "all " + std::to_string(radios) +
                             " radio keys have the rights they inherit from it";
  } else {
    // With 3 radio keys of which 2 inherit, this reads "1 of 3 radio keys has other rights (its
    // line follows)".
    const size_t other = radios - inheriting;
    keys = std::to_string(other) + " of " + std::to_string(radios) +
           (other == 1 ? " radio keys has other rights (its line follows)"
                       : " radio keys have other rights (their lines follow)");
  }
  root_line.found = kRootText + ": " + root_line.found + "; " + keys;
  // The root's line has to come first, since its text says that the radio lines follow.
  std::vector<check> all{std::move(root_line)};
  for (auto& c : radio_lines) all.push_back(std::move(c));
  return all;
}

}  // namespace nfcradio::doctor
