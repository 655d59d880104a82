// The subcommands. Each returns the process exit code and prints its own results and errors;
// cli.cpp parses the command line and calls them.
#pragma once
#include <cstdint>
#include <optional>
#include <string>

namespace nfcradio {

inline constexpr int kExitOk = 0;      // the operation succeeded
inline constexpr int kExitFailed = 1;  // the operation failed (the message says why)
inline constexpr int kExitUsage = 2;   // the command line was wrong

// The COM class registration in the machine's classes (registration.cpp).
int run_register(const std::wstring& dll_path);  // empty: QelNfcRM.dll next to nfcradio.exe
int run_unregister();
// nfcradio's version, and that of QelNfcRM.dll next to it and of the one registered.
int run_version();

// The radio store, straight in the registry (store/commands.cpp).
struct store_add_options {
  std::wstring id;
  std::wstring name;
  std::uint32_t state = 0;
  bool multi_comm = false;
  bool associating = false;
};
struct store_set_options {
  std::wstring id;
  std::wstring value;
  std::optional<std::uint32_t> dword;
  std::optional<std::wstring> text;
};
// Creates the root with the store's rights; an existing store keeps its rights unless
// fix_access, which rewrites them on the root and every radio key.
int run_store_init(bool fix_access);
int run_store_add(const store_add_options& options);
int run_store_remove(const std::wstring& id);
int run_store_set(const store_set_options& options, bool json);
int run_store_show(bool json);

// The radio manager through COM, as the platform's service uses it (radio_commands.cpp).
int run_list(bool json);
int run_get(const std::wstring& id, bool json);
int run_set(const std::wstring& id, bool on, std::uint32_t timeout_sec, bool json);
int run_system(bool on, std::uint32_t timeout_sec, bool json);

// Events from the manager until Ctrl+C or the time is up (watch.cpp).
int run_watch(std::optional<std::uint32_t> seconds, bool until_eof, bool json);

// Checks the machine's setup step by step and says what to fix; changes nothing (doctor/).
struct doctor_options {
  std::wstring dll;  // empty: QelNfcRM.dll next to nfcradio.exe
  bool probe_driver = false;
  bool verbose = false;  // also how to capture the DLL's trace lines
  bool json = false;
};
int run_doctor(const doctor_options& options);

}  // namespace nfcradio
