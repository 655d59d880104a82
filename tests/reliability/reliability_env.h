// What the reliability suites share: a trace-line swallower for the whole process, the
// prefix's real radio store with the test driver, another program that edits the store
// (Wine's reg.exe), checks of what the DLL left in the store, and bounded helpers.
#pragma once
#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <future>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "common/com_ptr.h"
#include "common/interfaces.h"
#include "tests/support/store_access.h"
#include "tests/support/win_error.h"
#include "tests/support/child_program.h"
#include "tests/support/driver_env.h"
#include "testdriver_client.h"

namespace qeltest::rel {

using namespace std::chrono_literals;
using qel::com_ptr;

// Under Wine an OutputDebugStringA that nobody takes can stall its thread for seconds; this
// last-in-line handler takes every line that no trace_capture is recording, for the process's
// whole life (it is installed during static initialisation).
inline LONG CALLBACK swallow_trace_lines(EXCEPTION_POINTERS* info) {
  return info->ExceptionRecord->ExceptionCode == DBG_PRINTEXCEPTION_C
             ? EXCEPTION_CONTINUE_EXECUTION
             : EXCEPTION_CONTINUE_SEARCH;
}
inline void* const kTraceSwallower = AddVectoredExceptionHandler(0, swallow_trace_lines);

inline std::wstring instance_path(std::wstring_view id) {
  return std::wstring(kStoreRoot) + L"\\" + std::wstring(id);
}

// A whole number from the environment (Wine passes the Unix environment on), or fallback.
inline long env_number(const char* name, long fallback) {
  const char* text = std::getenv(name);
  if (text == nullptr || *text == 0) return fallback;
  char* end = nullptr;
  const long value = std::strtol(text, &end, 10);
  if (end == text || *end != 0) throw std::invalid_argument(std::string("bad number in ") + name);
  return value;
}


// Runs Wine's reg.exe as another program; its exit code (bounded wait).
inline DWORD run_reg(const std::wstring& arguments) {
  return run_program(L"C:\\windows\\system32\\reg.exe", arguments);
}

// Quoted: a store's key names may hold spaces.
inline std::wstring reg_key(std::wstring_view id) {
  return L"\"HKLM\\" + std::wstring(kStoreRoot) + L"\\" + std::wstring(id) + L"\"";
}
// Another program adds a radio subkey with its Name, or deletes one.
inline void reg_add_radio(std::wstring_view id) {
  const DWORD code = run_reg(L"add " + reg_key(id) + L" /v Name /t REG_SZ /d Extra /f");
  if (code != 0) throw_error("reg add", static_cast<long>(code));
}
inline void reg_delete_radio(std::wstring_view id) {
  const DWORD code = run_reg(L"delete " + reg_key(id) + L" /f");
  if (code != 0) throw_error("reg delete", static_cast<long>(code));
}

// What the store must hold after the DLL is gone: exactly the radios set up, each with the
// values written by the test (the system writes only RadioState and PreviousRadioState, as
// REG_DWORD 0 to 3), and no key of the system's making. Empty when all is well.
inline std::vector<std::string> store_problems(const radio_store& store,
                                               const std::vector<std::wstring>& radios,
                                               const radio_values& setup) {
  std::vector<std::string> problems;
  const auto listed = store.list_radios();
  if (std::set<std::wstring>(listed.begin(), listed.end()) !=
      std::set<std::wstring>(radios.begin(), radios.end())) {
    problems.push_back("the store's subkeys differ from the radios set up");
  }
  for (const auto& id : radios) {
    const std::string who = narrow(id) + ": ";
    if (!store.list_keys(id).empty()) problems.push_back(who + "a key below the radio");
    DWORD values = 0;
    {
      const auto key = store.open(id);
      RegQueryInfoKeyW(key.get(), nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &values,
                       nullptr, nullptr, nullptr, nullptr);
    }
    if (values != 5) problems.push_back(who + std::to_string(values) + " values, not 5");
    const auto name = store.read_value(id, L"Name");
    const std::wstring text = setup.name;
    if (!name || name->type != REG_SZ ||
        name->bytes.size() != (text.size() + 1) * sizeof(wchar_t) ||
        std::wstring(reinterpret_cast<const wchar_t*>(name->bytes.data()), text.size()) != text) {
      problems.push_back(who + "Name changed");
    }
    const auto flag_kept = [&](const wchar_t* value, DWORD expected) {
      const auto raw = store.read_value(id, value);
      DWORD stored = 0;
      if (!raw || raw->type != REG_DWORD || raw->bytes.size() != 4) return false;
      memcpy(&stored, raw->bytes.data(), 4);
      return stored == expected;
    };
    if (!flag_kept(L"IsMultiComm", setup.is_multi_comm)) problems.push_back(who + "IsMultiComm changed");
    if (!flag_kept(L"IsAssociatingDevice", setup.is_associating_device)) {
      problems.push_back(who + "IsAssociatingDevice changed");
    }
    for (const wchar_t* written : {L"RadioState", L"PreviousRadioState"}) {
      const auto raw = store.read_value(id, written);
      DWORD stored = 99;
      if (raw && raw->type == REG_DWORD && raw->bytes.size() == 4) memcpy(&stored, raw->bytes.data(), 4);
      if (stored > 3) problems.push_back(who + narrow(written) + " is not a REG_DWORD of 0 to 3");
    }
  }
  return problems;
}

// Runs body on a worker thread and waits for it at most limit. A body that does not end in
// time is a hang of the DLL: the process is ended with a message, since the stuck thread
// cannot be taken back.
template <typename Body>
void run_bounded(std::chrono::milliseconds limit, const std::string& what, Body body) {
  std::packaged_task<void()> task(std::move(body));
  auto done = task.get_future();
  std::thread worker(std::move(task));
  if (done.wait_for(limit) != std::future_status::ready) {
    std::fprintf(stderr, "HANG: %s did not end within %lld ms\n", what.c_str(),
                 static_cast<long long>(limit.count()));
    std::fflush(stderr);
    TerminateProcess(GetCurrentProcess(), 3);
  }
  worker.join();
  done.get();  // rethrows what the body threw
}

// Makes what the test side's own machinery creates lazily and keeps (the threads library's
// semaphores behind futures and condition variables, the process start-up of reg.exe), so a
// handle baseline taken afterwards holds still.
// The load tests run many work items at once (every timed call is one): grow the thread pool
// to that width before a baseline, so the pool's own growth is not taken for a leak.
inline void warm_up_wide_thread_pool() {
  constexpr LONG kWidth = 32;
  // Static: an item that outlives the bounded wait below still finds them.
  struct gate {
    volatile LONG started = 0;
    HANDLE all_in = nullptr;
  };
  static gate g;
  static volatile LONG finished = 0;
  struct item {
    gate* g;
    volatile LONG* finished;
  };
  static item it{&g, &finished};
  if (g.all_in != nullptr) return;  // once per process
  g.all_in = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (g.all_in == nullptr) return;
  for (LONG i = 0; i < kWidth; ++i) {
    QueueUserWorkItem(
        [](void* context) -> DWORD {
          auto* self = static_cast<item*>(context);
          if (InterlockedIncrement(&self->g->started) == kWidth) SetEvent(self->g->all_in);
          WaitForSingleObject(self->g->all_in, 5000);
          InterlockedIncrement(self->finished);
          return 0;
        },
        &it, WT_EXECUTELONGFUNCTION);
  }
  const ULONGLONG deadline = GetTickCount64() + 10000;
  while (finished < kWidth && GetTickCount64() < deadline) Sleep(5);
}

inline void warm_up_test_side() {
  for (int i = 0; i < 2; ++i) {
    run_bounded(std::chrono::seconds(10), "warm-up", [] {
      std::mutex lock;
      std::condition_variable changed;
      std::unique_lock<std::mutex> hold(lock);
      changed.wait_for(hold, 1ms);
    });
  }
  run_reg(L"query HKLM\\SYSTEM /ve");
  warm_up_wide_thread_pool();
}

}  // namespace qeltest::rel
