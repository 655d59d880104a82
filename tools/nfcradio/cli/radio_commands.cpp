// list, get, set and system: the radio manager through COM, the way the platform's radio
// manager service drives it.
#include <string>
#include <vector>

#include "tools/nfcradio/cli/commands.h"
#include "tools/nfcradio/cli/console.h"
#include "tools/nfcradio/cli/format.h"
#include "tools/nfcradio/cli/manager_host.h"

namespace nfcradio {
namespace {

constexpr HRESULT kCallPending = static_cast<HRESULT>(0x80010115);  // RPC_S_CALLPENDING
// How long a timed-out change may still run before the process leaves.
constexpr DWORD kPendingLimitMs = 10000;

// A call's result line on stdout; a failure also says on stderr what to do.
int report_call(const std::string& call, HRESULT hr, hr_context context) {
  const explanation e = explain(hr, context);
  console::out(call + ": " + hresult_label(hr) + ": " + e.words);
  if (hr == S_OK) return kExitOk;
  console::err("nfcradio: " + call + ": " + hresult_sentence(hr, context));
  return kExitFailed;
}

}  // namespace

int run_list(bool json) {
  com_scope com;
  qel::com_ptr<IMediaRadioManager> manager;
  if (FAILED(create_manager(manager))) return kExitFailed;
  std::vector<qel::com_ptr<IRadioInstance>> instances;
  if (FAILED(list_instances(manager.get(), instances))) return kExitFailed;

  if (json) {
    std::string text = "{\"count\":" + std::to_string(instances.size()) + ",\"instances\":[";
    for (size_t i = 0; i < instances.size(); ++i) {
      if (i) text += ",";
      text += instance_json(read_instance(instances[i].get()));
    }
    console::out(text + "]}");
    return kExitOk;
  }
  console::out(std::to_string(instances.size()) +
               (instances.size() == 1 ? " radio instance" : " radio instances"));
  for (auto& instance : instances) console::out(instance_text(read_instance(instance.get())));
  return kExitOk;
}

int run_get(const std::wstring& id, bool json) {
  com_scope com;
  qel::com_ptr<IMediaRadioManager> manager;
  if (FAILED(create_manager(manager))) return kExitFailed;
  qel::com_ptr<IRadioInstance> instance;
  if (find_instance(manager.get(), id, instance) != S_OK) return kExitFailed;
  const instance_info info = read_instance(instance.get());
  console::out(json ? instance_json(info) : instance_text(info));
  return kExitOk;
}

int run_set(const std::wstring& id, bool on, std::uint32_t timeout_sec) {
  com_scope com;
  qel::com_ptr<IMediaRadioManager> manager;
  if (FAILED(create_manager(manager))) return kExitFailed;
  qel::com_ptr<IRadioInstance> instance;
  if (find_instance(manager.get(), id, instance) != S_OK) return kExitFailed;

  const DEVICE_RADIO_STATE wanted = on ? DRS_RADIO_ON : DRS_SW_RADIO_OFF;
  const HRESULT hr = instance->SetRadioState(wanted, timeout_sec);
  const int code = report_call(to_utf8(id) + ": SetRadioState(" + state_text(wanted) + ", " +
                                   std::to_string(timeout_sec) + " s)",
                               hr, hr_context::set_state);
  DEVICE_RADIO_STATE now = DRS_RADIO_ON;
  const HRESULT read = instance->GetRadioState(&now);
  console::out(to_utf8(id) + " is now " +
               (SUCCEEDED(read) ? state_text(now)
                                : "unreadable: " + hresult_sentence(read, hr_context::get_state)));
  if (hr == kCallPending) {
    instance.reset();
    manager.reset();
    wait_for_pending_work(kPendingLimitMs);
  }
  return code;
}

int run_system(bool on, std::uint32_t timeout_sec) {
  com_scope com;
  qel::com_ptr<IMediaRadioManager> manager;
  if (FAILED(create_manager(manager))) return kExitFailed;
  const SYSTEM_RADIO_STATE wanted = on ? SRS_RADIO_ENABLED : SRS_RADIO_DISABLED;
  const HRESULT hr = manager->OnSystemRadioStateChange(wanted, timeout_sec);
  const int code = report_call(std::string("OnSystemRadioStateChange(") +
                                   (on ? "SRS_RADIO_ENABLED 0" : "SRS_RADIO_DISABLED 1") + ", " +
                                   std::to_string(timeout_sec) + " s)",
                               hr, hr_context::system_state);
  if (hr == kCallPending) {
    manager.reset();
    wait_for_pending_work(kPendingLimitMs);
  }
  return code;
}

}  // namespace nfcradio
