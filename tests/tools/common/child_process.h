// Runs nfcradio.exe (or any program) as a child process with its stdout and stderr captured,
// so the tests see exactly what a user sees, exit code included.
#pragma once
#include <windows.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace qeltest::tools {

// A Unix path in the Windows form Wine maps (Z: is /): L"/a/b.exe" gives L"Z:\\a\\b.exe".
std::wstring wine_path(std::wstring unix_path);

// The lines of a program's output, without their line ends.
std::vector<std::string> lines_of(const std::string& text);

// One argv element for CommandLineToArgvW, quoted when needed.
std::wstring quote_argument(const std::wstring& argument);

// A running child. Its output is collected by reader threads while it runs.
class child_process {
 public:
  // Starts program with args; throws win32_error when it cannot.
  child_process(const std::wstring& program, const std::vector<std::wstring>& args);
  ~child_process();  // terminates a child still running
  child_process(const child_process&) = delete;
  child_process& operator=(const child_process&) = delete;

  // Waits at most limit for the child to end; false on timeout.
  bool wait(std::chrono::milliseconds limit);
  // Waits at most limit until the captured stdout holds text; false on timeout or if the child
  // ended without writing it.
  bool wait_for_output(const std::string& text, std::chrono::milliseconds limit);
  void terminate();

  DWORD exit_code() const;
  std::string out() const;  // what it wrote to stdout so far
  std::string err() const;  // what it wrote to stderr so far

 private:
  struct shared;
  std::shared_ptr<shared> m_shared;
  HANDLE m_process = nullptr;
  std::vector<HANDLE> m_readers;
};

// An environment variable of this process (and so of the children it starts) set for a scope,
// and put back as it was at its end. value nullopt: removed for the scope.
class scoped_environment {
 public:
  scoped_environment(std::wstring name, const std::optional<std::wstring>& value);
  ~scoped_environment();
  scoped_environment(const scoped_environment&) = delete;
  scoped_environment& operator=(const scoped_environment&) = delete;

 private:
  std::wstring m_name;
  std::optional<std::wstring> m_before;
};

// A finished run.
struct run_result {
  DWORD exit_code = 0;
  std::string out;
  std::string err;
};

// Runs to the end within limit; a child that overruns is terminated and throws.
run_result run(const std::wstring& program, const std::vector<std::wstring>& args,
               std::chrono::milliseconds limit = std::chrono::seconds(60));

}  // namespace qeltest::tools
