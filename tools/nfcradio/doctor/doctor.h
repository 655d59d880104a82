// doctor: the checks of one machine's setup, each giving ok, warn or fail, what it found and
// what to do. Nothing here writes anything: no registration, no store value, no radio state.
#pragma once
#include <windows.h>

#include <optional>
#include <string>
#include <vector>

namespace nfcradio::doctor {

enum class status { ok, warn, fail };

struct check {
  // The check's id, the same on every run: "dll", "class", "creation", "store", "store.radio",
  // "access", "access.radio", "device", "driver".
  std::string name;
  std::string radio;  // the radio (its subkey's name) of store.radio and access.radio
  status result = status::ok;
  std::string found;  // what was found, in words
  std::string fix;    // what to do; empty when the check is ok

  // How the text names it: the id, or "store\Radio1" for a radio's line.
  std::string label() const;
};

// Collects the facts of one check; the worst finding decides its status, and each fix is
// kept once, in the order found.
class check_builder {
 public:
  explicit check_builder(std::string name, std::string radio = {})
      : m_name(std::move(name)), m_radio(std::move(radio)) {}
  void ok(std::string fact);
  void warn(std::string fact, std::string fix);
  void fail(std::string fact, std::string fix);
  check done() const;

 private:
  void add(status level, std::string fact, std::string fix);

  std::string m_name;
  std::string m_radio;
  status m_result = status::ok;
  std::vector<std::string> m_facts;
  std::vector<std::string> m_fixes;
};

// The DLL file the checks compare the registration with.
struct dll_file {
  std::wstring path;    // absolute
  bool usable = false;  // its check passed
};

// What the class registration names, for the creation check.
struct registration {
  std::optional<std::wstring> dll;  // the registered path, expanded, when there is one
  // Why the registered file cannot serve the class, "the registered file is not a DLL"; empty
  // when it can, or when nothing is registered.
  std::string dll_problem;
};

// What the creation through COM gave, for the store check.
struct creation {
  std::optional<unsigned> instances;  // the manager's instance count, when it was created
};

// The fixes that register a DLL: "run `nfcradio register`" or with the checked DLL's path.
struct advice {
  std::string register_dll;
};

// verbose: the dll line also says how to capture the DLL's trace lines.
check check_dll(const std::wstring& path, bool verbose, dll_file& file);
check check_class(const dll_file& file, const advice& how, registration& found);
check check_creation(const registration& registered, const advice& how, creation& made);
std::vector<check> check_store(const creation& made);
// Who may touch the store: a line for the root, one for each radio key with other rights than
// it inherits; none when there is no store.
std::vector<check> check_access();
std::vector<check> check_device(bool probe_driver);

}  // namespace nfcradio::doctor
