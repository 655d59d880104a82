// The radio store's rights: descriptors read, built and written with the platform's security
// functions, and the access check worked out from the entries.
#include "tools/nfcradio/store/security.h"

#include <windows.h>
#include <sddl.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <stdexcept>

#include "tools/nfcradio/cli/format.h"

namespace nfcradio::security {
namespace {

struct local_free {
  void operator()(void* p) const { LocalFree(p); }
};

sid_bytes copy_sid(const void* sid) {
  if (sid == nullptr || !IsValidSid(const_cast<void*>(sid))) return {};
  const auto* bytes = static_cast<const BYTE*>(sid);
  return sid_bytes(bytes, bytes + GetLengthSid(const_cast<void*>(sid)));
}

bool same_sid(const sid_bytes& a, const sid_bytes& b) { return !a.empty() && a == b; }

// An entry of the basic layout (header, mask, SID), built from its parts.
entry make_entry(BYTE type, BYTE flags, ACCESS_MASK mask, const sid_bytes& sid) {
  entry e;
  e.type = type;
  e.flags = flags;
  e.mask = mask;
  e.sid = sid;
  const size_t size = sizeof(ACE_HEADER) + sizeof(ACCESS_MASK) + sid.size();
  e.raw.assign(size, 0);
  ACE_HEADER header{type, flags, static_cast<WORD>(size)};
  std::memcpy(e.raw.data(), &header, sizeof(header));
  std::memcpy(e.raw.data() + sizeof(header), &mask, sizeof(mask));
  std::memcpy(e.raw.data() + sizeof(header) + sizeof(mask), sid.data(), sid.size());
  return e;
}

// Generic rights as a registry key maps them.
ACCESS_MASK mapped(ACCESS_MASK mask) {
  GENERIC_MAPPING key_mapping{KEY_READ, KEY_WRITE, KEY_EXECUTE, KEY_ALL_ACCESS};
  MapGenericMask(&mask, &key_mapping);
  return mask;
}

const sid_bytes& owner_rights_sid() {
  static const sid_bytes sid = sid_of(L"S-1-3-4");
  return sid;
}
const sid_bytes& creator_owner_sid() {
  static const sid_bytes sid = sid_of(L"S-1-3-0");
  return sid;
}

// S-1-5-21-x-y-z-513: the group of all users of a domain (on a machine of its own, "None").
bool is_domain_users(const sid_bytes& sid) {
  if (sid.empty()) return false;
  auto* p = const_cast<BYTE*>(sid.data());
  const SID_IDENTIFIER_AUTHORITY* authority = GetSidIdentifierAuthority(p);
  const SID_IDENTIFIER_AUTHORITY nt = SECURITY_NT_AUTHORITY;
  const BYTE count = *GetSidSubAuthorityCount(p);
  return std::memcmp(authority, &nt, sizeof(nt)) == 0 && count == 5 &&
         *GetSidSubAuthority(p, 0) == SECURITY_NT_NON_UNIQUE &&
         *GetSidSubAuthority(p, 4) == DOMAIN_GROUP_RID_USERS;
}

std::string sid_string(const sid_bytes& sid) {
  if (sid.empty()) return "(none)";
  wchar_t* text = nullptr;
  if (!ConvertSidToStringSidW(const_cast<BYTE*>(sid.data()), &text)) return "(a SID)";
  std::unique_ptr<wchar_t, local_free> owner(text);
  return to_utf8(text);
}

principal with_sids(std::string name, std::initializer_list<const wchar_t*> sids) {
  principal p;
  p.name = std::move(name);
  for (const wchar_t* s : sids) p.sids.push_back({sid_of(s), false});
  return p;
}

}  // namespace

sid_bytes sid_of(const wchar_t* text) {
  PSID sid = nullptr;
  if (!ConvertStringSidToSidW(text, &sid)) {
    throw std::runtime_error("not a SID: " + to_utf8(text));
  }
  std::unique_ptr<void, local_free> owner(sid);
  return copy_sid(sid);
}

key_rights parse(const void* descriptor) {
  key_rights r;
  auto* sd = const_cast<void*>(descriptor);
  PSID owner = nullptr;
  BOOL defaulted = FALSE;
  if (GetSecurityDescriptorOwner(sd, &owner, &defaulted)) r.owner = copy_sid(owner);
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  if (GetSecurityDescriptorControl(sd, &control, &revision)) {
    r.protected_dacl = (control & SE_DACL_PROTECTED) != 0;
  }
  BOOL present = FALSE;
  PACL dacl = nullptr;
  if (!GetSecurityDescriptorDacl(sd, &present, &dacl, &defaulted) || !present) return r;
  r.has_dacl = true;
  if (dacl == nullptr) {
    r.null_dacl = true;
    return r;
  }
  for (DWORD i = 0; i < dacl->AceCount; ++i) {
    void* raw = nullptr;
    if (!GetAce(dacl, i, &raw)) continue;
    const auto* header = static_cast<const ACE_HEADER*>(raw);
    entry e;
    const auto* bytes = static_cast<const BYTE*>(raw);
    e.raw.assign(bytes, bytes + header->AceSize);
    e.type = header->AceType;
    e.flags = header->AceFlags;
    if (header->AceSize >= sizeof(ACE_HEADER) + sizeof(ACCESS_MASK)) {
      std::memcpy(&e.mask, bytes + sizeof(ACE_HEADER), sizeof(e.mask));
    }
    if (e.basic()) e.sid = copy_sid(&static_cast<const ACCESS_ALLOWED_ACE*>(raw)->SidStart);
    r.entries.push_back(std::move(e));
  }
  return r;
}

key_rights root_rights() {
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(kStoreRights, SDDL_REVISION_1, &sd,
                                                            nullptr)) {
    throw std::runtime_error("the store's SDDL does not parse");
  }
  std::unique_ptr<void, local_free> owner(sd);
  return parse(sd);
}

key_rights inherited_by_subkey(const key_rights& parent) {
  key_rights child;
  child.owner = parent.owner;
  child.has_dacl = true;
  child.null_dacl = parent.null_dacl || !parent.has_dacl;
  for (const entry& e : parent.entries) {
    if ((e.flags & CONTAINER_INHERIT_ACE) == 0) continue;
    const bool passes_on = (e.flags & NO_PROPAGATE_INHERIT_ACE) == 0;
    const BYTE flags = static_cast<BYTE>(
        INHERITED_ACE | (passes_on ? (e.flags & (CONTAINER_INHERIT_ACE | OBJECT_INHERIT_ACE)) : 0));
    if (!e.basic()) {
      entry copy = e;
      copy.flags = flags;
      copy.raw[1] = flags;
      child.entries.push_back(std::move(copy));
    } else if (same_sid(e.sid, creator_owner_sid())) {
      // The creator's entry becomes one for the new key's owner; the template passes on.
      child.entries.push_back(make_entry(e.type, INHERITED_ACE, e.mask, child.owner));
      if (passes_on) {
        child.entries.push_back(
            make_entry(e.type, static_cast<BYTE>(flags | INHERIT_ONLY_ACE), e.mask, e.sid));
      }
    } else {
      child.entries.push_back(make_entry(e.type, flags, e.mask, e.sid));
    }
  }
  return child;
}

key_rights radio_rights() { return inherited_by_subkey(root_rights()); }

LSTATUS read_descriptor(HKEY key, std::vector<BYTE>& descriptor) {
  const SECURITY_INFORMATION what = OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION;
  DWORD size = 0;
  LSTATUS status = RegGetKeySecurity(key, what, nullptr, &size);
  if (status != ERROR_INSUFFICIENT_BUFFER)
    return status == ERROR_SUCCESS ? ERROR_INVALID_DATA : status;
  descriptor.resize(size);
  return RegGetKeySecurity(key, what, descriptor.data(), &size);
}

LSTATUS read(HKEY key, key_rights& rights) {
  std::vector<BYTE> descriptor;
  const LSTATUS status = read_descriptor(key, descriptor);
  if (status == ERROR_SUCCESS) rights = parse(descriptor.data());
  return status;
}

std::vector<std::wstring> subkey_names(HKEY key) {
  std::vector<std::wstring> names;
  for (DWORD i = 0;; ++i) {
    wchar_t name[256];
    DWORD units = 256;
    if (RegEnumKeyExW(key, i, name, &units, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS)
      break;
    names.emplace_back(name, units);
  }
  return names;
}

namespace {

// An absolute descriptor of rights; it points into its own buffers.
class built_descriptor {
 public:
  explicit built_descriptor(const key_rights& rights) : m_owner(rights.owner) {
    size_t acl_size = sizeof(ACL);
    bool object_entries = false;
    for (const entry& e : rights.entries) {
      acl_size += e.raw.size();
      object_entries = object_entries || e.type > ACCESS_MAX_MS_V2_ACE_TYPE;
    }
    m_acl.resize((acl_size + sizeof(DWORD) - 1) / sizeof(DWORD));
    auto* acl = reinterpret_cast<ACL*>(m_acl.data());
    const DWORD revision = object_entries ? ACL_REVISION_DS : ACL_REVISION;
    bool ok = InitializeSecurityDescriptor(&m_sd, SECURITY_DESCRIPTOR_REVISION) &&
              InitializeAcl(acl, static_cast<DWORD>(m_acl.size() * sizeof(DWORD)), revision);
    for (const entry& e : rights.entries) {
      ok = ok && AddAce(acl, revision, MAXDWORD, const_cast<BYTE*>(e.raw.data()),
                        static_cast<DWORD>(e.raw.size()));
    }
    ok = ok && (m_owner.empty() || SetSecurityDescriptorOwner(&m_sd, m_owner.data(), FALSE));
    ok = ok && SetSecurityDescriptorDacl(&m_sd, TRUE, rights.null_dacl ? nullptr : acl, FALSE);
    ok = ok && SetSecurityDescriptorControl(&m_sd, SE_DACL_PROTECTED,
                                            rights.protected_dacl ? SE_DACL_PROTECTED : 0);
    m_status = ok ? ERROR_SUCCESS : static_cast<LSTATUS>(GetLastError());
  }
  built_descriptor(const built_descriptor&) = delete;
  built_descriptor& operator=(const built_descriptor&) = delete;

  LSTATUS status() const { return m_status; }
  SECURITY_DESCRIPTOR* get() { return &m_sd; }

 private:
  sid_bytes m_owner;
  std::vector<DWORD> m_acl;
  SECURITY_DESCRIPTOR m_sd{};
  LSTATUS m_status = ERROR_SUCCESS;
};

}  // namespace

LSTATUS write(HKEY key, const key_rights& rights, SECURITY_INFORMATION parts) {
  built_descriptor sd(rights);
  if (sd.status() != ERROR_SUCCESS) return sd.status();
  if (rights.owner.empty()) parts &= ~OWNER_SECURITY_INFORMATION;
  return RegSetKeySecurity(key, parts, sd.get());
}

std::vector<BYTE> descriptor_of(const key_rights& rights) {
  built_descriptor sd(rights);
  DWORD size = 0;
  MakeSelfRelativeSD(sd.get(), nullptr, &size);
  std::vector<BYTE> bytes(size);
  if (sd.status() != ERROR_SUCCESS || size == 0 ||
      !MakeSelfRelativeSD(sd.get(), bytes.data(), &size))
    bytes.clear();
  return bytes;
}

bool same(const key_rights& a, const key_rights& b, bool exact) {
  if (a.owner != b.owner || a.protected_dacl != b.protected_dacl || a.null_dacl != b.null_dacl ||
      a.has_dacl != b.has_dacl || a.entries.size() != b.entries.size())
    return false;
  for (size_t i = 0; i < a.entries.size(); ++i) {
    const entry& x = a.entries[i];
    const entry& y = b.entries[i];
    const BYTE ignored = exact ? 0 : INHERITED_ACE;
    if (x.type != y.type || (x.flags & ~ignored) != (y.flags & ~ignored) ||
        (exact ? x.mask != y.mask : mapped(x.mask) != mapped(y.mask)) || x.sid != y.sid ||
        (!x.basic() && x.raw.size() != y.raw.size()))
      return false;
  }
  return true;
}

std::vector<std::string> changes(const key_rights& before, const key_rights& after) {
  std::vector<std::string> words;
  if (before.owner != after.owner) {
    words.push_back("owner " + sid_name(after.owner) + " instead of " + sid_name(before.owner));
  }
  if (before.null_dacl != after.null_dacl || before.has_dacl != after.has_dacl) {
    words.push_back(after.null_dacl ? "no access list" : "an access list instead of none");
  }
  if (before.protected_dacl != after.protected_dacl) {
    words.push_back(after.protected_dacl ? "protected from inheritance"
                                         : "no longer protected from inheritance");
  }
  // Entries matched by their bytes, each used once.
  std::vector<bool> kept(after.entries.size(), false);
  std::string removed;
  for (const entry& e : before.entries) {
    bool found = false;
    for (size_t i = 0; i < after.entries.size() && !found; ++i) {
      if (!kept[i] && after.entries[i].raw == e.raw) kept[i] = found = true;
    }
    if (!found) removed += (removed.empty() ? "" : ", ") + entry_words(e);
  }
  std::string added;
  for (size_t i = 0; i < after.entries.size(); ++i) {
    if (!kept[i]) added += (added.empty() ? "" : ", ") + entry_words(after.entries[i]);
  }
  if (!removed.empty()) words.push_back("removed: " + removed);
  if (!added.empty()) words.push_back("added: " + added);
  if (removed.empty() && added.empty() && !same(before, after) &&
      before.entries.size() == after.entries.size()) {
    words.push_back("entries put in order");
  }
  return words;
}

bool principal::has(const sid_bytes& sid, bool for_deny) const {
  for (const member& m : sids) {
    if ((for_deny || !m.deny_only) && same_sid(m.sid, sid)) return true;
  }
  return every_domain_users && is_domain_users(sid);
}

principal local_service() {
  // The groups a service running as Local Service is in, less its logon session's SID and the
  // service's own SID, which no store entry names.
  return with_sids("Local Service", {L"S-1-5-19", L"S-1-1-0", L"S-1-5-32-545", L"S-1-5-6",
                                     L"S-1-2-1", L"S-1-5-11", L"S-1-5-15", L"S-1-2-0"});
}

std::vector<principal> ordinary_users() {
  std::vector<principal> kinds{
      with_sids("a user signed in at the machine",
                {L"S-1-1-0", L"S-1-5-32-545", L"S-1-5-11", L"S-1-5-15", L"S-1-5-4", L"S-1-2-1",
                 L"S-1-2-0"}),
      with_sids("a user signed in over Remote Desktop",
                {L"S-1-1-0", L"S-1-5-32-545", L"S-1-5-11", L"S-1-5-15", L"S-1-5-4", L"S-1-5-14",
                 L"S-1-2-0"}),
      with_sids("a user reaching the machine over the network",
                {L"S-1-1-0", L"S-1-5-32-545", L"S-1-5-11", L"S-1-5-15", L"S-1-5-2"}),
  };
  for (principal& p : kinds) p.every_domain_users = true;
  return kinds;
}

bool is_broad_group(const sid_bytes& sid) {
  static const std::vector<sid_bytes> broad = [] {
    std::vector<sid_bytes> all;
    for (const wchar_t* s : {L"S-1-1-0", L"S-1-5-32-545", L"S-1-5-11", L"S-1-5-4", L"S-1-2-0",
                             L"S-1-2-1", L"S-1-5-15", L"S-1-5-2", L"S-1-5-14"})
      all.push_back(sid_of(s));
    return all;
  }();
  return is_domain_users(sid) || std::find(broad.begin(), broad.end(), sid) != broad.end();
}

principal this_process() {
  principal p;
  HANDLE raw = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &raw)) return p;
  const auto token = std::unique_ptr<void, decltype(&CloseHandle)>(raw, &CloseHandle);
  const auto info = [&](TOKEN_INFORMATION_CLASS what) {
    DWORD size = 0;
    GetTokenInformation(raw, what, nullptr, 0, &size);
    std::vector<BYTE> buffer(size);
    if (size == 0 || !GetTokenInformation(raw, what, buffer.data(), size, &size)) buffer.clear();
    return buffer;
  };
  const std::vector<BYTE> user = info(TokenUser);
  if (!user.empty()) {
    p.sids.push_back({copy_sid(reinterpret_cast<const TOKEN_USER*>(user.data())->User.Sid), false});
    p.name = "this process's user " + sid_name(p.sids.back().sid);
  }
  const std::vector<BYTE> groups = info(TokenGroups);
  if (!groups.empty()) {
    const auto* list = reinterpret_cast<const TOKEN_GROUPS*>(groups.data());
    for (DWORD i = 0; i < list->GroupCount; ++i) {
      const DWORD attributes = list->Groups[i].Attributes;
      const bool deny_only = (attributes & SE_GROUP_USE_FOR_DENY_ONLY) != 0;
      if ((attributes & SE_GROUP_ENABLED) == 0 && !deny_only) continue;
      p.sids.push_back({copy_sid(list->Groups[i].Sid), deny_only});
    }
  }
  return p;
}

std::vector<int> effective::deciders(ACCESS_MASK mask) const {
  std::vector<int> all;
  for (int bit = 0; bit < 32; ++bit) {
    if ((mask & (1u << bit)) == 0 || by[bit] == kByNobody) continue;
    if (std::find(all.begin(), all.end(), by[bit]) == all.end()) all.push_back(by[bit]);
  }
  return all;
}

effective rights_of(const key_rights& rights, const principal& who) {
  effective result;
  result.by.fill(kByNobody);
  const auto decide = [&result](ACCESS_MASK bits, bool allow, int decider) {
    bits &= ~(result.granted | result.denied);
    for (int bit = 0; bit < 32; ++bit) {
      if (bits & (1u << bit)) result.by[bit] = decider;
    }
    (allow ? result.granted : result.denied) |= bits;
  };
  if (!rights.has_dacl || rights.null_dacl) {
    decide(KEY_ALL_ACCESS | SYNCHRONIZE, true, kByNullDacl);
    return result;
  }
  const bool owner = !rights.owner.empty() && who.has(rights.owner, false);
  const auto applies = [&](const entry& e, bool for_deny) {
    return who.has(e.sid, for_deny) || (owner && same_sid(e.sid, owner_rights_sid()));
  };
  bool owner_rights_entry = false;
  for (const entry& e : rights.entries) {
    owner_rights_entry = owner_rights_entry ||
                         (e.basic() && e.applies_to_key() && same_sid(e.sid, owner_rights_sid()));
  }
  if (owner && !owner_rights_entry) decide(READ_CONTROL | WRITE_DAC, true, kByOwner);
  for (size_t i = 0; i < rights.entries.size(); ++i) {
    const entry& e = rights.entries[i];
    if (!e.basic() || !e.applies_to_key()) continue;
    const bool allow = e.type == ACCESS_ALLOWED_ACE_TYPE;
    if (applies(e, !allow)) decide(mapped(e.mask), allow, static_cast<int>(i));
  }
  return result;
}

std::string sid_name(const sid_bytes& sid) {
  static const struct {
    const wchar_t* sid;
    const char* name;
  } known[] = {
      {L"S-1-5-18", "SYSTEM"},
      {L"S-1-5-32-544", "Administrators"},
      {L"S-1-5-19", "Local Service"},
      {L"S-1-5-20", "Network Service"},
      {L"S-1-5-32-545", "Users"},
      {L"S-1-1-0", "Everyone"},
      {L"S-1-5-11", "Authenticated Users"},
      {L"S-1-5-4", "Interactive"},
      {L"S-1-2-0", "LOCAL"},
      {L"S-1-2-1", "CONSOLE LOGON"},
      {L"S-1-5-15", "This Organization"},
      {L"S-1-5-2", "Network"},
      {L"S-1-5-14", "Remote Interactive Logon"},
      {L"S-1-5-6", "SERVICE"},
      {L"S-1-5-7", "ANONYMOUS LOGON"},
      {L"S-1-5-32-546", "Guests"},
      {L"S-1-3-0", "CREATOR OWNER"},
      {L"S-1-3-4", "OWNER RIGHTS"},
      {L"S-1-15-2-1", "ALL APPLICATION PACKAGES"},
  };
  if (sid.empty()) return "(none)";
  for (const auto& k : known) {
    if (sid_of(k.sid) == sid) return k.name;
  }
  const std::string text = sid_string(sid);
  if (is_domain_users(sid)) return "the group of all the domain's users (" + text + ")";
  wchar_t name[256], domain[256];
  DWORD name_units = 256, domain_units = 256;
  SID_NAME_USE use;
  if (LookupAccountSidW(nullptr, const_cast<BYTE*>(sid.data()), name, &name_units, domain,
                        &domain_units, &use)) {
    const std::string account = (domain_units ? to_utf8(domain) + "\\" : "") + to_utf8(name);
    return account + " (" + text + ")";
  }
  return text;
}

std::string rights_words(ACCESS_MASK mask) {
  mask = mapped(mask);
  if (mask == KEY_ALL_ACCESS) return "full control (KEY_ALL_ACCESS)";
  if (mask == KEY_READ) return "read (KEY_READ)";
  static const struct {
    ACCESS_MASK bit;
    const char* words;
  } names[] = {{KEY_QUERY_VALUE, "read values"},
               {KEY_SET_VALUE, "set values"},
               {KEY_CREATE_SUB_KEY, "create subkeys"},
               {KEY_ENUMERATE_SUB_KEYS, "list subkeys"},
               {KEY_NOTIFY, "watch for changes"},
               {KEY_CREATE_LINK, "create links"},
               {DELETE, "delete"},
               {READ_CONTROL, "read the rights"},
               {WRITE_DAC, "change the rights"},
               {WRITE_OWNER, "take ownership"},
               {SYNCHRONIZE, "synchronize"},
               {ACCESS_SYSTEM_SECURITY, "change the audit rules"}};
  std::string words;
  ACCESS_MASK rest = mask;
  if ((mask & KEY_ALL_ACCESS) == KEY_ALL_ACCESS) {
    words = "full control";
    rest &= ~KEY_ALL_ACCESS;
  } else if ((mask & KEY_READ) == KEY_READ) {
    words = "read";
    rest &= ~KEY_READ;
  }
  for (const auto& n : names) {
    if (rest & n.bit) {
      words += (words.empty() ? "" : ", ") + std::string(n.words);
      rest &= ~n.bit;
    }
  }
  if (rest != 0) words += (words.empty() ? "" : ", ") + std::string("other rights");
  if (words.empty()) words = "nothing";
  return words + " (" + hex32(mask) + ")";
}

std::string entry_words(const entry& e) {
  if (!e.basic()) {
    return "an entry of type " + std::to_string(e.type) + " (" + hex32(e.mask) + ")";
  }
  std::string words = std::string(e.type == ACCESS_ALLOWED_ACE_TYPE ? "allow " : "deny ") +
                      sid_name(e.sid) + " " + rights_words(e.mask);
  if (!e.applies_to_key()) words += " (for subkeys only)";
  if (e.flags & INHERITED_ACE) words += " (inherited)";
  return words;
}

std::string describe(const key_rights& rights) {
  std::string words = "owner " + sid_name(rights.owner);
  if (rights.protected_dacl) words += ", protected from inheritance";
  if (!rights.has_dacl || rights.null_dacl) return words + ", no access list (everyone may do all)";
  for (const entry& e : rights.entries) words += "; " + entry_words(e);
  if (rights.entries.empty()) words += "; no entries (no one but the owner may do anything)";
  return words;
}

}  // namespace nfcradio::security
