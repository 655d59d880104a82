// The radio store's rights as the tests set them: an SDDL string given to one key, or to the
// root and every radio key at once.
#pragma once
#include <string>
#include <string_view>

namespace qeltest::tools {

// The rights nfcradio gives the root, as the tests spell them out, and the form each radio key
// inherits from them.
inline const std::wstring kIntendedRights =
    L"O:BAD:P(A;CI;KA;;;SY)(A;CI;KA;;;BA)(A;CI;KA;;;LS)(A;CI;KR;;;BU)";
inline const std::wstring kInheritedRights =
    L"O:BAD:(A;CIID;KA;;;SY)(A;CIID;KA;;;BA)(A;CIID;KA;;;LS)(A;CIID;KR;;;BU)";
// Open to everyone: what a test leaves behind so that the next one can empty the store.
inline const std::wstring kOpenRights = L"O:BAD:(A;CI;KA;;;WD)";

// Gives a key below the store root (L"" the root itself) the owner and access list of sddl.
// The owner's implicit rights let this process do it whatever the old entries refuse. Throws
// win32_error.
void set_rights(std::wstring_view path, const std::wstring& sddl);
// The root gets root_sddl, then each of its direct subkeys radio_sddl; nothing when there is
// no store.
void set_store_rights(const std::wstring& root_sddl, const std::wstring& radio_sddl);

}  // namespace qeltest::tools
