// Who may touch the radio store: the rights nfcradio gives its keys, reading and writing a key's
// security descriptor, and the rights an account gets from it, worked out entry by entry as the
// system's access check does.
#pragma once
#include <windows.h>

#include <array>
#include <string>
#include <vector>

namespace nfcradio::security {

// The radio store's root key, in SDDL: the one place these rights are written. Radio keys get
// the entries as inherited ones (radio_rights()).
inline constexpr wchar_t kStoreRights[] =
    // Owned by Administrators: an owner may always rewrite the rights, so it must be no one less.
    L"O:BA"
    // Protected: nothing comes in from the keys above, whose entries were made for other uses.
    L"D:P"
    // SYSTEM: full control, as on every key of the system's hive.
    L"(A;CI;KA;;;SY)"
    // Administrators: full control, to set the store up and mend it (nfcradio, installers).
    L"(A;CI;KA;;;BA)"
    // Local Service, the account of the platform's radio manager service: exactly what the
    // radio manager asks for when it opens the root and each radio key, KEY_ALL_ACCESS (0xF003F).
    L"(A;CI;KA;;;LS)"
    // Users: read (KEY_READ), so anyone may look at the radios, and no one else may change them.
    L"(A;CI;KR;;;BU)";

// What the radio manager opens every store key with.
inline constexpr ACCESS_MASK kManagerAccess = KEY_ALL_ACCESS;
// The rights that change the store or who may change it: set values, create subkeys or links,
// delete, change the rights, take ownership.
inline constexpr ACCESS_MASK kChangeRights =
    KEY_SET_VALUE | KEY_CREATE_SUB_KEY | KEY_CREATE_LINK | DELETE | WRITE_DAC | WRITE_OWNER;

using sid_bytes = std::vector<BYTE>;

// One access control entry as stored: its raw bytes and the parts the checks read.
struct entry {
  std::vector<BYTE> raw;  // the whole ACE
  BYTE type = 0;          // ACCESS_ALLOWED_ACE_TYPE, ACCESS_DENIED_ACE_TYPE, or another
  BYTE flags = 0;         // CONTAINER_INHERIT_ACE, INHERIT_ONLY_ACE, INHERITED_ACE, ...
  ACCESS_MASK mask = 0;   // as stored (generic rights not mapped)
  sid_bytes sid;          // empty for types whose layout is not the basic one

  bool basic() const { return type == ACCESS_ALLOWED_ACE_TYPE || type == ACCESS_DENIED_ACE_TYPE; }
  bool applies_to_key() const { return (flags & INHERIT_ONLY_ACE) == 0; }
};

// A key's owner and access list.
struct key_rights {
  sid_bytes owner;  // empty when the descriptor has none
  bool has_dacl = false;
  bool null_dacl = false;  // a missing list: everyone gets everything
  bool protected_dacl = false;
  std::vector<entry> entries;
};

// The rights kStoreRights gives the root, and those a radio key gets from it.
key_rights root_rights();
key_rights radio_rights();
// The entries a new subkey inherits from parent (its inheritable entries, marked inherited),
// owned by the parent's owner.
key_rights inherited_by_subkey(const key_rights& parent);

// Parses a self-relative descriptor.
key_rights parse(const void* descriptor);
// Reads a key's owner and access list (the key must be open with READ_CONTROL): parsed, or as
// the self-relative descriptor the registry gives.
LSTATUS read(HKEY key, key_rights& rights);
LSTATUS read_descriptor(HKEY key, std::vector<BYTE>& descriptor);
// Writes the parts asked for (OWNER_SECURITY_INFORMATION, DACL_SECURITY_INFORMATION): the key
// must be open with WRITE_OWNER or WRITE_DAC for them.
LSTATUS write(HKEY key, const key_rights& rights, SECURITY_INFORMATION parts);
// The descriptor of rights in self-relative form, for a key's creation.
std::vector<BYTE> descriptor_of(const key_rights& rights);

// True when both have the same owner, protection and entries in the same order; inheritance
// marks are compared too when exact.
bool same(const key_rights& a, const key_rights& b, bool exact = true);
// The differences from before to after, in words: "owner Users instead of Administrators",
// "removed: allow Everyone full control", "added: ...".
std::vector<std::string> changes(const key_rights& before, const key_rights& after);

// An account as the access check sees it: the SIDs of its token.
struct principal {
  std::string name;
  struct member {
    sid_bytes sid;
    bool deny_only = false;  // counts for deny entries only (an administrator not elevated)
  };
  std::vector<member> sids;
  bool every_domain_users = false;  // also in each S-1-5-21-...-513 group (all of a domain's users)

  bool has(const sid_bytes& sid, bool for_deny) const;
};

// Local Service as the platform's radio manager service runs under it.
principal local_service();
// The kinds of signed-in user, each with the groups every such user is in.
std::vector<principal> ordinary_users();
// This process's own token.
principal this_process();
// True for the SIDs of groups that every signed-in user is in.
bool is_broad_group(const sid_bytes& sid);

// Who decided a right: an entry's index, the owner's implicit rights, a missing access list.
inline constexpr int kByNobody = -1;
inline constexpr int kByOwner = -2;
inline constexpr int kByNullDacl = -3;

// The rights an account gets on a key, with what decided each bit.
struct effective {
  ACCESS_MASK granted = 0;
  ACCESS_MASK denied = 0;
  std::array<int, 32> by{};  // for each bit set in granted or denied; kByNobody otherwise

  // The distinct deciders of the bits of mask, in bit order.
  std::vector<int> deciders(ACCESS_MASK mask) const;
};
// Works the rights out as the system's access check does: the owner's implicit READ_CONTROL
// and WRITE_DAC (unless an OWNER RIGHTS entry applies), then the entries that apply to the key
// in order, each allow granting and each deny refusing the bits not decided before; generic
// rights mapped as for registry keys.
effective rights_of(const key_rights& rights, const principal& who);

// Words: "SYSTEM", "Users", "DOMAIN\\name (S-1-5-21-...)", "S-1-5-21-1-2-3-1001".
std::string sid_name(const sid_bytes& sid);
// "full control (KEY_ALL_ACCESS)", "read (KEY_READ)", "set values, delete (0x00010002)".
std::string rights_words(ACCESS_MASK mask);
// "allow Everyone full control (KEY_ALL_ACCESS)", with "(inherited)" or "(for subkeys only)".
std::string entry_words(const entry& e);
// The owner and entries in words, for a report.
std::string describe(const key_rights& rights);
// The names of a key's direct subkeys (open with KEY_ENUMERATE_SUB_KEYS), in the registry's
// order, up to the first that cannot be read.
std::vector<std::wstring> subkey_names(HKEY key);

// A SID from its string form ("S-1-5-19") or SDDL's short form ("LS").
sid_bytes sid_of(const wchar_t* text);

}  // namespace nfcradio::security
