#include "qel_product.h"
#include "tools/nfcradio/cli/manager_host.h"

#include "common/unique_resource.h"
#include "tools/nfcradio/cli/console.h"
#include "tools/nfcradio/cli/format.h"
#include "tools/nfcradio/cli/registration.h"

namespace nfcradio {
namespace {

std::string guid_text(const GUID& guid) {
  wchar_t text[40] = {};
  StringFromGUID2(guid, text, 40);
  return to_utf8(text);
}

// What was read, or why it could not be.
std::string or_failure(HRESULT hr, const std::string& value, hr_context context) {
  return SUCCEEDED(hr) ? value : "(unreadable: " + hresult_sentence(hr, context) + ")";
}

}  // namespace

HRESULT create_manager(qel::com_ptr<IMediaRadioManager>& manager) {
  const HRESULT hr = CoCreateInstance(CLSID_SampleRadioManager, nullptr, CLSCTX_INPROC_SERVER,
                                      __uuidof(IMediaRadioManager), manager.put_void());
  if (FAILED(hr)) {
    // The runtime's result for a registered file that cannot serve the class can be far from
    // the cause (Wine: E_ACCESSDENIED for a file that is no DLL): the file's own checks say it.
    const std::optional<std::wstring> dll = registered_dll();
    const dll_verdict verdict =
        dll && hr != REGDB_E_CLASSNOTREG ? inspect_dll(*dll) : dll_verdict{};
    if (verdict.fault != dll_fault::none) {
      console::err("nfcradio: cannot create the radio manager: " +
                   explain(hr, hr_context::create_manager).words + " (" +
                   hex32(static_cast<DWORD>(hr)) + "), as the registered file " + to_utf8(*dll) +
                   " " + fault_words(verdict.fault) + ": run `nfcradio register`");
    } else {
      console::err("nfcradio: cannot create the radio manager: " +
                   hresult_sentence(hr, hr_context::create_manager));
    }
  }
  return hr;
}

instance_info read_instance(IRadioInstance* instance) {
  instance_info info;
  qel::unique_bstr text;
  info.signature_hr = instance->GetInstanceSignature(text.put());
  if (SUCCEEDED(info.signature_hr) && text)
    info.signature.assign(text.get(), SysStringLen(text.get()));
  info.name_hr = instance->GetFriendlyName(GetUserDefaultLCID(), text.put());
  if (SUCCEEDED(info.name_hr) && text) info.name.assign(text.get(), SysStringLen(text.get()));
  DEVICE_RADIO_STATE state = DRS_RADIO_ON;
  info.state_hr = instance->GetRadioState(&state);
  info.state = state;
  info.manager_signature_hr = instance->GetRadioManagerSignature(&info.manager_signature);
  info.multi_comm = instance->IsMultiComm() != FALSE;
  info.associating = instance->IsAssociatingDevice() != FALSE;
  return info;
}

HRESULT list_instances(IMediaRadioManager* manager,
                       std::vector<qel::com_ptr<IRadioInstance>>& instances) {
  qel::com_ptr<IRadioInstanceCollection> collection;
  HRESULT hr = manager->GetRadioInstances(collection.put());
  if (FAILED(hr) || !collection) {
    console::err("nfcradio: GetRadioInstances failed: " +
                 hresult_sentence(hr, hr_context::general));
    return FAILED(hr) ? hr : E_POINTER;
  }
  UINT32 count = 0;
  hr = collection->GetCount(&count);
  if (FAILED(hr)) {
    console::err("nfcradio: GetCount failed: " + hresult_sentence(hr, hr_context::general));
    return hr;
  }
  for (UINT32 i = 0; i < count; ++i) {
    qel::com_ptr<IRadioInstance> instance;
    hr = collection->GetAt(i, instance.put());
    if (FAILED(hr) || !instance) {
      console::err("nfcradio: GetAt(" + std::to_string(i) +
                   ") failed: " + hresult_sentence(hr, hr_context::general));
      return FAILED(hr) ? hr : E_POINTER;
    }
    instances.push_back(std::move(instance));
  }
  return S_OK;
}

HRESULT find_instance(IMediaRadioManager* manager, const std::wstring& id,
                      qel::com_ptr<IRadioInstance>& found) {
  std::vector<qel::com_ptr<IRadioInstance>> instances;
  if (const HRESULT hr = list_instances(manager, instances); FAILED(hr)) return hr;
  for (auto& instance : instances) {
    qel::unique_bstr signature;
    if (FAILED(instance->GetInstanceSignature(signature.put())) || !signature) continue;
    if (path_has_id(std::wstring_view(signature.get(), SysStringLen(signature.get())), id)) {
      found = instance;
      return S_OK;
    }
  }
  console::err("nfcradio: the radio manager has no instance " + to_utf8(id) + " (" +
               std::to_string(instances.size()) +
               " instances): `nfcradio list` shows them, `nfcradio store show` shows the store");
  return S_FALSE;
}

void wait_for_pending_work(DWORD limit_ms, console::stream to) {
  HMODULE dll = GetModuleHandleW(QEL_DLL_FILE_TEXT_W);
  using can_unload_fn = HRESULT(STDAPICALLTYPE*)();
  auto can_unload = dll ? reinterpret_cast<can_unload_fn>(
                              reinterpret_cast<void*>(GetProcAddress(dll, "DllCanUnloadNow")))
                        : nullptr;
  if (can_unload == nullptr) return;
  if (can_unload() == S_OK) return;
  console::line(to, "waiting up to " + std::to_string(limit_ms / 1000) +
                        " s for the change to finish before leaving");
  const ULONGLONG deadline = GetTickCount64() + limit_ms;
  while (can_unload() != S_OK) {
    if (GetTickCount64() >= deadline) {
      console::err("nfcradio: the change had not finished after " +
                   std::to_string(limit_ms / 1000) + " s; leaving now cuts it short");
      return;
    }
    Sleep(50);
  }
  console::line(to, "the change has finished");
}

std::string instance_text(const instance_info& info) {
  std::string id =
      SUCCEEDED(info.signature_hr) ? visible(to_utf8(last_component(info.signature))) : "?";
  std::string text = id + "\n";
  text += "  signature:   " +
          or_failure(info.signature_hr, visible(to_utf8(info.signature)), hr_context::general) +
          "\n";
  // Quoted and escaped, as doctor and store show give names: a name is the store's text.
  text += "  name:        " +
          or_failure(info.name_hr, json_string(to_utf8(info.name)), hr_context::general) + "\n";
  text +=
      "  state:       " + or_failure(info.state_hr, state_text(info.state), hr_context::get_state) +
      "\n";
  text += "  multi-comm:  " + std::string(info.multi_comm ? "yes" : "no") + "\n";
  text += "  associating: " + std::string(info.associating ? "yes" : "no");
  return text;
}

std::string instance_json(const instance_info& info) {
  const auto field = [](const char* name, HRESULT hr, const std::string& json_value) {
    std::string text = std::string("\"") + name + "\":" + (SUCCEEDED(hr) ? json_value : "null");
    if (FAILED(hr))
      text += std::string(",\"") + name + "_error\":" + json_string(hex32(static_cast<DWORD>(hr)));
    return text;
  };
  std::string text = "{";
  text += "\"id\":" + (SUCCEEDED(info.signature_hr)
                           ? json_string(to_utf8(last_component(info.signature)))
                           : "null");
  text += "," + field("signature", info.signature_hr, json_string(to_utf8(info.signature)));
  text += "," + field("name", info.name_hr, json_string(to_utf8(info.name)));
  text += "," + field("state", info.state_hr, std::to_string(info.state));
  text += "," + field("state_text", info.state_hr, json_string(state_words(info.state)));
  text += "," + field("manager_signature", info.manager_signature_hr,
                      json_string(guid_text(info.manager_signature)));
  text += std::string(",\"multi_comm\":") + (info.multi_comm ? "true" : "false");
  text += std::string(",\"associating\":") + (info.associating ? "true" : "false");
  return text + "}";
}

}  // namespace nfcradio
