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

// Every key and value below root\path, for comparing the registry before and after a call.
inline std::vector<std::wstring> dump_key(HKEY root, const std::wstring& path) {
  return registry_lines(root, path);
}

// The class registration the harness makes in the machine's classes.
inline const std::wstring kClassKey = L"Software\\Classes\\CLSID\\" QEL_CLASS_ID_TEXT;

}  // namespace qeltest::dll
