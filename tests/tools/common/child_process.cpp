#include "tests/tools/common/child_process.h"

#include <algorithm>
#include <mutex>
#include <utility>
#include <vector>

#include "tests/support/win_error.h"

namespace qeltest::tools {

struct child_process::shared {
  mutable std::mutex lock;
  std::string out;
  std::string err;
  int open_streams = 2;
};

namespace {

struct reader_context {
  std::shared_ptr<void> keep;  // the shared state outlives the thread
  HANDLE pipe;
  HANDLE process;  // the child, owned by the reader
  std::string* sink;
  std::mutex* lock;
  int* open_streams;
};

// Reads until the pipe has no writer left, or until the child has ended and the pipe is empty: a
// process that the child started may hold the pipe's write end long after it (Wine's
// explorer.exe, started for a desktop when an apartment needs a window, keeps the standard
// handles of the process it was started for), and a reader waiting for that would stay behind.
DWORD WINAPI read_pipe(void* parameter) {
  std::unique_ptr<reader_context> context(static_cast<reader_context*>(parameter));
  char buffer[4096];
  bool child_ended = false;
  for (;;) {
    DWORD available = 0;
    if (!PeekNamedPipe(context->pipe, nullptr, 0, nullptr, &available, nullptr)) break;
    if (available == 0) {
      if (child_ended) break;  // everything it wrote has been read
      child_ended = WaitForSingleObject(context->process, 10) == WAIT_OBJECT_0;
      continue;
    }
    DWORD got = 0;
    if (!ReadFile(context->pipe, buffer, std::min<DWORD>(available, sizeof(buffer)), &got, nullptr) ||
        got == 0) {
      break;
    }
    std::lock_guard<std::mutex> guard(*context->lock);
    context->sink->append(buffer, got);
  }
  CloseHandle(context->process);
  CloseHandle(context->pipe);
  std::lock_guard<std::mutex> guard(*context->lock);
  --*context->open_streams;
  return 0;
}

}  // namespace

std::wstring wine_path(std::wstring unix_path) {
  std::replace(unix_path.begin(), unix_path.end(), L'/', L'\\');
  return L"Z:" + unix_path;
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

std::wstring quote_argument(const std::wstring& argument) {
  if (!argument.empty() && argument.find_first_of(L" \t\"") == std::wstring::npos) return argument;
  std::wstring quoted = L"\"";
  size_t backslashes = 0;
  for (const wchar_t ch : argument) {
    if (ch == L'\\') {
      ++backslashes;
      continue;
    }
    // Backslashes count only before a quote: doubled there, and the quote escaped.
    quoted.append(ch == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
    backslashes = 0;
    quoted += ch;
  }
  quoted.append(backslashes * 2, L'\\');
  return quoted + L"\"";
}

child_process::child_process(const std::wstring& program, const std::vector<std::wstring>& args)
    : m_shared(std::make_shared<shared>()) {
  SECURITY_ATTRIBUTES inherit{sizeof(inherit), nullptr, TRUE};
  HANDLE read_end[2] = {}, write_end[2] = {};
  for (int i = 0; i < 2; ++i) {
    if (!CreatePipe(&read_end[i], &write_end[i], &inherit, 0)) throw win32_error("CreatePipe", GetLastError());
    SetHandleInformation(read_end[i], HANDLE_FLAG_INHERIT, 0);
  }
  HANDLE nul = CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                           OPEN_EXISTING, 0, nullptr);
  STARTUPINFOW startup{};
  startup.cb = sizeof(startup);
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = nul;
  startup.hStdOutput = write_end[0];
  startup.hStdError = write_end[1];
  std::wstring command_line = quote_argument(program);
  for (const auto& a : args) command_line += L" " + quote_argument(a);
  PROCESS_INFORMATION info{};
  const BOOL started = CreateProcessW(program.c_str(), command_line.data(), nullptr, nullptr, TRUE,
                                      CREATE_NO_WINDOW, nullptr, nullptr, &startup, &info);
  const DWORD error = GetLastError();
  // The child holds its own copies; ours must go for the pipes to end with the child.
  CloseHandle(write_end[0]);
  CloseHandle(write_end[1]);
  if (nul != INVALID_HANDLE_VALUE) CloseHandle(nul);
  if (!started) {
    CloseHandle(read_end[0]);
    CloseHandle(read_end[1]);
    throw win32_error("CreateProcessW " + std::string(program.begin(), program.end()), error);
  }
  CloseHandle(info.hThread);
  m_process = info.hProcess;
  std::string* sinks[2] = {&m_shared->out, &m_shared->err};
  for (int i = 0; i < 2; ++i) {
    HANDLE process = nullptr;
    if (!DuplicateHandle(GetCurrentProcess(), m_process, GetCurrentProcess(), &process, SYNCHRONIZE,
                         FALSE, 0)) {
      const DWORD duplicate_error = GetLastError();
      CloseHandle(read_end[i]);
      if (i == 0) CloseHandle(read_end[1]);
      terminate();
      throw win32_error("DuplicateHandle", duplicate_error);
    }
    auto* context = new reader_context{m_shared, read_end[i], process, sinks[i], &m_shared->lock,
                                       &m_shared->open_streams};
    HANDLE thread = CreateThread(nullptr, 0, read_pipe, context, 0, nullptr);
    if (thread == nullptr) {
      delete context;
      CloseHandle(process);
      CloseHandle(read_end[i]);
      if (i == 0) CloseHandle(read_end[1]);
      terminate();
      throw win32_error("CreateThread", GetLastError());
    }
    m_readers.push_back(thread);
  }
}

child_process::~child_process() {
  if (m_process != nullptr && WaitForSingleObject(m_process, 0) == WAIT_TIMEOUT) terminate();
  // A reader ends when the pipe's last writer, the child, is gone.
  for (HANDLE reader : m_readers) {
    WaitForSingleObject(reader, 10000);
    CloseHandle(reader);
  }
  if (m_process != nullptr) CloseHandle(m_process);
}

bool child_process::wait(std::chrono::milliseconds limit) {
  if (WaitForSingleObject(m_process, static_cast<DWORD>(limit.count())) != WAIT_OBJECT_0) return false;
  // Everything the child wrote is read before its output is looked at.
  for (HANDLE reader : m_readers) WaitForSingleObject(reader, static_cast<DWORD>(limit.count()));
  return true;
}

bool child_process::wait_for_output(const std::string& text, std::chrono::milliseconds limit) {
  const ULONGLONG deadline = GetTickCount64() + static_cast<ULONGLONG>(limit.count());
  for (;;) {
    {
      std::lock_guard<std::mutex> guard(m_shared->lock);
      if (m_shared->out.find(text) != std::string::npos) return true;
      if (m_shared->open_streams == 0) return false;
    }
    if (GetTickCount64() >= deadline) return false;
    Sleep(20);
  }
}

void child_process::terminate() {
  TerminateProcess(m_process, 0xDEAD);
  WaitForSingleObject(m_process, 10000);
}

DWORD child_process::exit_code() const {
  DWORD code = 0;
  GetExitCodeProcess(m_process, &code);
  return code;
}

std::string child_process::out() const {
  std::lock_guard<std::mutex> guard(m_shared->lock);
  return m_shared->out;
}

std::string child_process::err() const {
  std::lock_guard<std::mutex> guard(m_shared->lock);
  return m_shared->err;
}

run_result run(const std::wstring& program, const std::vector<std::wstring>& args,
               std::chrono::milliseconds limit) {
  child_process child(program, args);
  if (!child.wait(limit)) {
    child.terminate();
    throw std::runtime_error("the child did not end within the limit; its output so far:\n" + child.out() +
                             child.err());
  }
  return {child.exit_code(), child.out(), child.err()};
}

scoped_environment::scoped_environment(std::wstring name, const std::optional<std::wstring>& value)
    : m_name(std::move(name)) {
  std::vector<wchar_t> before(32768);
  const DWORD units = GetEnvironmentVariableW(m_name.c_str(), before.data(), static_cast<DWORD>(before.size()));
  if (units > 0 || GetLastError() != ERROR_ENVVAR_NOT_FOUND) m_before.emplace(before.data(), units);
  SetEnvironmentVariableW(m_name.c_str(), value ? value->c_str() : nullptr);
}

scoped_environment::~scoped_environment() {
  SetEnvironmentVariableW(m_name.c_str(), m_before ? m_before->c_str() : nullptr);
}

}  // namespace qeltest::tools
