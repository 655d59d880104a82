// The few test cases that must not share their process with other cases. Every other case of a
// test program runs in one process with the program's other cases (see QelTests.cmake), and the
// test main fails a case that leaves the process otherwise than it found it (gtest_main.cpp).
//
//   QEL_OWN_PROCESS(Suite, Name, "why");   // the case Suite.Name, in a process of its own
//   QEL_OWN_PROCESS_SUITE(Suite, "why");   // each case of Suite, each in a process of its own
//
// Written at namespace scope in the case's source file, next to the case. Suite and Name are as
// in TEST(Suite, Name); for TEST_P and typed tests they match every instantiation and parameter.
// "why" says what the case needs its own process for: it loads the DLL into a process that has
// never had it, installs hooks at imports that outlive the case, or changes process-wide state
// that it cannot put back. A mark that matches no case fails the program's listing, so the CTest
// run fails until it is mended.
#pragma once

namespace qeltest {

struct own_process_mark {
  const char* suite;
  const char* name;  // null: every case of the suite
  const char* why;
  const char* file;
  int line;
};

// Records a mark (the macros below); the test main reads them all.
bool mark_own_process(const own_process_mark& mark) noexcept;

}  // namespace qeltest

#define QEL_OWN_PROCESS_CAT2_(a, b) a##b
#define QEL_OWN_PROCESS_CAT_(a, b) QEL_OWN_PROCESS_CAT2_(a, b)
#define QEL_OWN_PROCESS(suite, name, why)                                                       \
  [[maybe_unused]] static const bool QEL_OWN_PROCESS_CAT_(qel_own_process_mark_, __COUNTER__) = \
      ::qeltest::mark_own_process({#suite, #name, why, __FILE__, __LINE__})
#define QEL_OWN_PROCESS_SUITE(suite, why)                                                       \
  [[maybe_unused]] static const bool QEL_OWN_PROCESS_CAT_(qel_own_process_mark_, __COUNTER__) = \
      ::qeltest::mark_own_process({#suite, nullptr, why, __FILE__, __LINE__})
