// list, get, set and system: the radio manager through COM, the way the platform's radio
// manager service drives it.
#include <optional>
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

// A call's result as JSON: "result" is its short name (empty when it has none), "hr" the code,
// "words" what it means.
std::string result_json(HRESULT hr, hr_context context) {
  const explanation e = explain(hr, context);
  return "\"result\":" + json_string(e.name) +
         ",\"hr\":" + json_string(hex32(static_cast<DWORD>(hr))) +
         ",\"words\":" + json_string(e.words);
}

// A call's result: a line on stdout, or the JSON object given; a failure also says on stderr
// what to do.
int report_call(const std::string& call, HRESULT hr, hr_context context,
                const std::optional<std::string>& json = std::nullopt) {
  const explanation e = explain(hr, context);
  if (json) {
    console::out(*json);
  } else {
    console::out(call + ": " + hresult_label(hr) + ": " + e.words);
  }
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

int run_set(const std::wstring& id, bool on, std::uint32_t timeout_sec, bool json) {
  com_scope com;
  qel::com_ptr<IMediaRadioManager> manager;
  if (FAILED(create_manager(manager))) return kExitFailed;
  qel::com_ptr<IRadioInstance> instance;
  if (find_instance(manager.get(), id, instance) != S_OK) return kExitFailed;

  const DEVICE_RADIO_STATE wanted = on ? DRS_RADIO_ON : DRS_SW_RADIO_OFF;
  const HRESULT hr = instance->SetRadioState(wanted, timeout_sec);
  const std::string call = to_utf8(id) + ": SetRadioState(" + state_text(wanted) + ", " +
                           std::to_string(timeout_sec) + " s)";
  // The result first, then the state read after it, as the calls were made.
  int code = json ? kExitOk : report_call(call, hr, hr_context::set_state);
  DEVICE_RADIO_STATE now = DRS_RADIO_ON;
  const HRESULT read = instance->GetRadioState(&now);
  if (json) {
    const std::string after =
        SUCCEEDED(read) ? std::to_string(now) + ",\"now_text\":" + json_string(state_words(now))
                        : "null,\"now_text\":null";
    code = report_call(call, hr, hr_context::set_state,
                       "{\"id\":" + json_string(to_utf8(id)) +
                           ",\"call\":\"SetRadioState\",\"state\":" + std::to_string(wanted) +
                           ",\"state_text\":" + json_string(state_words(wanted)) +
                           ",\"timeout\":" + std::to_string(timeout_sec) + "," +
                           result_json(hr, hr_context::set_state) + ",\"now\":" + after + "}");
    if (FAILED(read)) {
      console::err("nfcradio: " + to_utf8(id) +
                   " is now unreadable: " + hresult_sentence(read, hr_context::get_state));
    }
  } else {
    console::out(to_utf8(id) + " is now " +
                 (SUCCEEDED(read)
                      ? state_text(now)
                      : "unreadable: " + hresult_sentence(read, hr_context::get_state)));
  }
  if (hr == kCallPending) {
    instance.reset();
    manager.reset();
    wait_for_pending_work(kPendingLimitMs, json ? console::stream::err : console::stream::out);
  }
  return code;
}

int run_system(bool on, std::uint32_t timeout_sec, bool json) {
  com_scope com;
  qel::com_ptr<IMediaRadioManager> manager;
  if (FAILED(create_manager(manager))) return kExitFailed;
  const SYSTEM_RADIO_STATE wanted = on ? SRS_RADIO_ENABLED : SRS_RADIO_DISABLED;
  const HRESULT hr = manager->OnSystemRadioStateChange(wanted, timeout_sec);
  const char* state_name = on ? "SRS_RADIO_ENABLED" : "SRS_RADIO_DISABLED";
  const std::string call = std::string("OnSystemRadioStateChange(") + state_name + " " +
                           std::to_string(wanted) + ", " + std::to_string(timeout_sec) + " s)";
  const int code = report_call(
      call, hr, hr_context::system_state,
      json ? std::optional<std::string>(
                 "{\"call\":\"OnSystemRadioStateChange\",\"state\":" + std::to_string(wanted) +
                 ",\"state_text\":" + json_string(state_name) +
                 ",\"timeout\":" + std::to_string(timeout_sec) + "," +
                 result_json(hr, hr_context::system_state) + "}")
           : std::nullopt);
  if (hr == kCallPending) {
    manager.reset();
    wait_for_pending_work(kPendingLimitMs, json ? console::stream::err : console::stream::out);
  }
  return code;
}

}  // namespace nfcradio
