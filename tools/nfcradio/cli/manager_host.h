// Loading the radio manager through COM and reading its instances, shared by the radio commands
// and watch.
#pragma once
#include <windows.h>

#include <string>
#include <vector>

#include "common/com_ptr.h"
#include "common/interfaces.h"
#include "tools/nfcradio/cli/console.h"

namespace nfcradio {

// COM for this thread, multithreaded: the DLL calls back on its own threads.
class com_scope {
 public:
  com_scope() noexcept : m_hr(CoInitializeEx(nullptr, COINIT_MULTITHREADED)) {}
  ~com_scope() {
    if (SUCCEEDED(m_hr)) CoUninitialize();
  }
  com_scope(const com_scope&) = delete;
  com_scope& operator=(const com_scope&) = delete;
  HRESULT result() const noexcept { return m_hr; }

 private:
  HRESULT m_hr;
};

// Creates the manager; on failure prints why and what to do, and returns the HRESULT.
HRESULT create_manager(qel::com_ptr<IMediaRadioManager>& manager);

// Everything an instance tells about itself; a failed read keeps its HRESULT.
struct instance_info {
  std::wstring signature;
  HRESULT signature_hr = E_FAIL;
  std::wstring name;
  HRESULT name_hr = E_FAIL;
  DWORD state = 0;
  HRESULT state_hr = E_FAIL;
  GUID manager_signature{};
  HRESULT manager_signature_hr = E_FAIL;
  bool multi_comm = false;
  bool associating = false;
};
instance_info read_instance(IRadioInstance* instance);

// The manager's instances, in its order. Prints the failure, if any.
HRESULT list_instances(IMediaRadioManager* manager,
                       std::vector<qel::com_ptr<IRadioInstance>>& instances);

// The instance whose signature ends in "\id"; S_FALSE (and a message) when there is none.
HRESULT find_instance(IMediaRadioManager* manager, const std::wstring& id,
                      qel::com_ptr<IRadioInstance>& found);

// After a call that timed out while its work goes on: once every reference of ours is gone,
// waits (at most limit_ms) until the DLL says it can unload, i.e. that work is done, so that
// leaving the process does not cut it short. Says what it is doing, on the stream given.
void wait_for_pending_work(DWORD limit_ms, console::stream to = console::stream::out);

// An instance as an indented text block, or as one JSON object.
std::string instance_text(const instance_info& info);
std::string instance_json(const instance_info& info);

}  // namespace nfcradio
