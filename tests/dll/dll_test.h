// Shared pieces of the suites that drive the shipped DLL: a leak-checked fixture with a private
// radio store, collection helpers and a registry dump.
#pragma once
#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "common/com_ptr.h"
#include "common/interfaces.h"
#include "tests/support/leak_check.h"
#include "tests/support/loaded_dll.h"
#include "tests/support/recording_sink.h"
#include "tests/support/store_access.h"
#include "qel_product.h"

namespace qeltest::dll {

using namespace std::chrono_literals;
using qel::com_ptr;

// A pointer value that a call must overwrite with null.
inline void* const kJunk = reinterpret_cast<void*>(static_cast<uintptr_t>(0x5A5A5A5A));

// The instance key path of a radio subkey, as the DLL forms it.
inline std::wstring instance_path(std::wstring_view id) {
  return std::wstring(kStoreRoot) + L"\\" + std::wstring(id);
}

// The store exists before the leak baseline is taken: the first redirection of HKLM opens a key
// that stays open for the process.
struct private_store_holder {
  radio_store m_store{store_kind::private_store};
};

// A private store, the built DLL loaded, and at the end no object, handle or sink left.
class dll_test : private private_store_holder, public leak_checked_test {
 protected:
  radio_store& store() noexcept { return m_store; }
  com_ptr<IClassFactory> factory() const { return dll().class_factory(); }
  com_ptr<IMediaRadioManager> manager() const { return dll().create_manager(); }
};

inline com_ptr<IRadioInstanceCollection> collection_of(IMediaRadioManager* manager) {
  com_ptr<IRadioInstanceCollection> collection;
  const HRESULT hr = manager->GetRadioInstances(collection.put());
  EXPECT_EQ(S_OK, hr);
  return collection;
}

inline std::vector<com_ptr<IRadioInstance>> instances_of(IRadioInstanceCollection* collection) {
  std::vector<com_ptr<IRadioInstance>> out;
  UINT32 count = 0;
  if (collection == nullptr || FAILED(collection->GetCount(&count))) return out;
  for (UINT32 i = 0; i < count; ++i) {
    com_ptr<IRadioInstance> instance;
    EXPECT_EQ(S_OK, collection->GetAt(i, instance.put())) << "index " << i;
    out.push_back(instance);
  }
  return out;
}

// The instance key paths of the manager's instances, in collection order.
inline std::vector<std::wstring> signatures_of(IMediaRadioManager* manager) {
  std::vector<std::wstring> out;
  auto collection = collection_of(manager);
  for (const auto& instance : instances_of(collection.get())) {
    out.push_back(signature_of(instance.get()));
  }
  return out;
}

// An object's reference count, read by a balanced AddRef/Release.
inline ULONG ref_count(IUnknown* object) {
  object->AddRef();
  return object->Release();
}

// Every key and value below root\path, one line each ("key", "key|name|type|hex bytes"), or
// "<missing>"; for comparing the registry before and after a call.
inline std::vector<std::wstring> dump_key(HKEY root, const std::wstring& path) {
  std::vector<std::wstring> lines;
  HKEY key = nullptr;
  if (RegOpenKeyExW(root, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) {
    lines.push_back(path + L" <missing>");
    return lines;
  }
  lines.push_back(path);
  std::vector<wchar_t> name(16384);
  std::vector<BYTE> data(65536);
  for (DWORD i = 0;; ++i) {
    DWORD name_length = static_cast<DWORD>(name.size());
    DWORD size = static_cast<DWORD>(data.size());
    DWORD type = 0;
    if (RegEnumValueW(key, i, name.data(), &name_length, nullptr, &type, data.data(), &size) !=
        ERROR_SUCCESS) {
      break;
    }
    std::wstring line = path + L"|" + std::wstring(name.data(), name_length) + L"|" +
                        std::to_wstring(type) + L"|";
    static constexpr wchar_t kHex[] = L"0123456789abcdef";
    for (DWORD b = 0; b < size; ++b) {
      line += kHex[data[b] >> 4];
      line += kHex[data[b] & 15];
    }
    lines.push_back(line);
  }
  std::vector<std::wstring> children;
  for (DWORD i = 0;; ++i) {
    DWORD name_length = static_cast<DWORD>(name.size());
    if (RegEnumKeyExW(key, i, name.data(), &name_length, nullptr, nullptr, nullptr, nullptr) !=
        ERROR_SUCCESS) {
      break;
    }
    children.emplace_back(name.data(), name_length);
  }
  RegCloseKey(key);
  for (const auto& child : children) {
    auto below = dump_key(root, path + L"\\" + child);
    lines.insert(lines.end(), below.begin(), below.end());
  }
  return lines;
}

// The class registration the harness makes in the machine's classes.
inline const std::wstring kClassKey =
    L"Software\\Classes\\CLSID\\" QEL_CLASS_ID_TEXT;

}  // namespace qeltest::dll
