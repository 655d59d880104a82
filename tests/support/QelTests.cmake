# Test declarations for the Wine-hosted GoogleTest executables, the Wine harness, and the
# test support library.
#
#   qel_add_wine_gtest(TARGET <name> SOURCES <files...> [LIBS <libs...>] [DRIVER]
#                      [DLL <path>] [TEST_PREFIX <prefix>] [TIMEOUT <s>] [SHARDS <n>]
#                      [NO_UNITY])
#     A GoogleTest executable run under Wine in the build tree's prefix. DRIVER: its tests use
#     the test driver and the real radio store, so they run one at a time (RESOURCE_LOCK
#     qel_test_driver) and depend on the driver installer.
#     Links qel_test_support and GoogleTest (with the main of gtest_main.cpp), statically; when
#     the tree defines QelNfcRM, also gets QEL_DLL_PATH (see qel_target_uses_built_dll); DLL
#     gives another file instead (a copy of the DLL, such as the package's: a full path, made
#     before the tests run). TEST_PREFIX goes before each CTest name, for sources that another
#     target runs too. TIMEOUT: each case's limit (default 120 s), which the test main enforces.
#     Compiled with the tests' precompiled headers (test_pch.h) and, with g++, as one unity
#     source (QEL_TEST_UNITY; NO_UNITY for sources whose anonymous namespaces define the same
#     names).
#
#     How its cases run: all in one process, the CTest test <prefix><name> - one Wine start for
#     the program, not one per case. Each case must leave the process as it found it (threads,
#     DLLs, child processes, the main thread's apartment and settings, the environment, the
#     private radio store, the support library's hooks and sessions; tests/support/
#     process_state.h): the test main fails a case that does not, with what it left, so a case
#     never passes or fails because of the one before it. A case that cannot share a process
#     (it loads the DLL into a process that has never had it, installs hooks at imports that
#     outlive it, or changes process-wide state it cannot put back) is marked in its source
#     with QEL_OWN_PROCESS(Suite, Name, "why") (tests/support/own_process.h) and becomes a CTest
#     test <prefix><Suite.Name> of its own. A new program or case gets the shared process
#     without anything to declare. SHARDS n: the shared cases go to n processes
#     <prefix><name>.<i>of<n> (GoogleTest's sharding), which CTest may run side by side - for
#     programs whose cases mostly wait. The CTest tests are written when CTest starts, from
#     the program's own list of its cases (QelTestCases.cmake), again whenever the program is
#     rebuilt. GTEST_FILTER narrows a run to some cases: GTEST_FILTER='Dll*' ctest -L dll_tests.
#   qel_windows_path(<path> <out-var>)
#     The Windows form (Z:\...) of a full Unix path, with backslashes doubled for a C string.
#   qel_target_uses_built_dll(<target>)
#     QEL_DLL_PATH=L"Z:\...\<DLL name>.dll" and QEL_DLL_UNIX_PATH for the target, which then
#     builds after the DLL.
#   qel_add_prefix_prepare_step(<target-or-path> [DEPENDS <files...>])
#     One more Windows program that prepares a new prefix (runs again when it or a DEPENDS
#     file changes). The driver installer and the COM class registration are prepare steps
#     already.
#
# Cache: QEL_WINEPREFIX_DIR (the prefix, default <build>/wine-prefix; the environment
# variable QEL_WINEPREFIX overrides it at run time), QEL_TESTDRIVER_INSTALLER (path or target
# of the driver installer; default: the target qeltestnfc-install when it exists).
include_guard(GLOBAL)

set(QEL_TESTS_SUPPORT_DIR ${CMAKE_CURRENT_LIST_DIR})
get_filename_component(QEL_TESTS_WINE_DIR ${CMAKE_CURRENT_LIST_DIR}/../wine ABSOLUTE)
get_filename_component(QEL_SOURCE_ROOT ${CMAKE_CURRENT_LIST_DIR}/../.. ABSOLUTE)

set(QEL_WINEPREFIX_DIR ${CMAKE_BINARY_DIR}/wine-prefix CACHE PATH "Wine prefix of the tests")
set(QEL_TESTDRIVER_INSTALLER "" CACHE STRING "Driver installer: a target name or a .exe path")
# Internal cache entries: the functions below and the deferred call at the end of the top
# directory run in other directory scopes.
# The class the prefix registers for the built DLL: the product's (root CMakeLists.txt).
set(QEL_COM_CLSID "${QEL_CLASS_ID}" CACHE INTERNAL "")
set(QEL_WINE_HARNESS_DIR ${CMAKE_BINARY_DIR}/qel-wine CACHE INTERNAL "")
set(QEL_RUN_IN_PREFIX ${QEL_WINE_HARNESS_DIR}/run-in-prefix.sh CACHE INTERNAL "")
set(QEL_STOP_PREFIX ${QEL_WINE_HARNESS_DIR}/stop-prefix.sh CACHE INTERNAL "")
set(QEL_TESTS_SUPPORT_DIR ${QEL_TESTS_SUPPORT_DIR} CACHE INTERNAL "")

# ---- GoogleTest, built once with the cross toolchain -------------------------------------
if(NOT TARGET gtest)
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  set(BUILD_GMOCK OFF CACHE BOOL "" FORCE)
  add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/_googletest EXCLUDE_FROM_ALL)
endif()

# ---- The Wine harness ----------------------------------------------------------------------
configure_file(${QEL_TESTS_WINE_DIR}/run-in-prefix.sh ${QEL_RUN_IN_PREFIX} COPYONLY)
configure_file(${QEL_TESTS_WINE_DIR}/stop-prefix.sh ${QEL_STOP_PREFIX} COPYONLY)

# The prefix must be ready before the first test; its creation takes longer than a test.
add_test(NAME qel_wine_prefix_prepare COMMAND ${QEL_RUN_IN_PREFIX} cmd.exe /c exit 0)
set_tests_properties(qel_wine_prefix_prepare PROPERTIES
  FIXTURES_SETUP qel_wine_prefix TIMEOUT 600)
# Leaves no server behind at the end of a run.
add_test(NAME qel_wine_prefix_stop COMMAND ${QEL_STOP_PREFIX})
set_tests_properties(qel_wine_prefix_stop PROPERTIES FIXTURES_CLEANUP qel_wine_prefix TIMEOUT 120)

set_property(GLOBAL PROPERTY QEL_PREPARE_STEPS "")
set_property(GLOBAL PROPERTY QEL_PREPARE_DEPENDS "")
set_property(GLOBAL PROPERTY QEL_DRIVER_TEST_TARGETS "")
set_property(GLOBAL PROPERTY QEL_WINE_TEST_TARGETS "")

function(qel_add_prefix_prepare_step step)
  cmake_parse_arguments(PARSE_ARGV 1 ARG "" "" "DEPENDS")
  set_property(GLOBAL APPEND PROPERTY QEL_PREPARE_STEPS ${step})
  set_property(GLOBAL APPEND PROPERTY QEL_PREPARE_DEPENDS ${ARG_DEPENDS})
endfunction()

# A path or a target's file, as a generator expression.
function(_qel_file_of item out)
  if(TARGET ${item})
    set(${out} "$<TARGET_FILE:${item}>" PARENT_SCOPE)
  else()
    set(${out} "${item}" PARENT_SCOPE)
  endif()
endfunction()

# Runs at the end of the top directory, when every target of the tree is known.
function(_qel_finish_wine_harness)
  set(installer "${QEL_TESTDRIVER_INSTALLER}")
  if(installer STREQUAL "" AND TARGET qeltestnfc-install)
    set(installer qeltestnfc-install)
  endif()
  get_property(steps GLOBAL PROPERTY QEL_PREPARE_STEPS)
  get_property(depends GLOBAL PROPERTY QEL_PREPARE_DEPENDS)
  get_property(driver_tests GLOBAL PROPERTY QEL_DRIVER_TEST_TARGETS)
  get_property(wine_tests GLOBAL PROPERTY QEL_WINE_TEST_TARGETS)
  if(NOT installer STREQUAL "")
    list(PREPEND steps ${installer})
    # A rebuilt test driver prepares the prefix again (the installer puts it in place).
    if(installer STREQUAL "qeltestnfc-install" AND DEFINED QELTESTNFC_SYS)
      list(APPEND depends ${QELTESTNFC_SYS})
    endif()
    foreach(t IN LISTS driver_tests)
      if(TARGET ${installer})
        add_dependencies(${t} ${installer})
      endif()
      # The driver tests may rely on the prepared prefix listing the test device.
      target_compile_definitions(${t} PRIVATE QEL_TESTDRIVER_INSTALLED=1)
    endforeach()
  else()
    message(STATUS "QelTests: no test driver installer configured; driver tests will fail")
  endif()
  # Every prepare step must be built before any test runs.
  foreach(s IN LISTS steps)
    if(TARGET ${s})
      foreach(t IN LISTS wine_tests)
        add_dependencies(${t} ${s})
      endforeach()
    endif()
  endforeach()

  set(conf "# Generated by QelTests.cmake; read by run-in-prefix.sh and stop-prefix.sh.\n")
  string(APPEND conf "QEL_DEFAULT_PREFIX='${QEL_WINEPREFIX_DIR}'\n")
  string(APPEND conf "QEL_COM_CLSID='${QEL_COM_CLSID}'\n")
  # A prefix holds the test driver of one product (its interface class, endpoint and control
  # code): another product makes the prefix anew. The shell tests take the product's values
  # from the file named here.
  string(APPEND conf "QEL_PRODUCT_STAMP='${QEL_PRODUCT_STAMP}'\n")
  # The driver binary too: a rebuilt driver is loaded only by a prefix made anew.
  if(DEFINED QELTESTNFC_SYS)
    string(APPEND conf "QEL_PREFIX_DRIVER='${QELTESTNFC_SYS}'\n")
  endif()
  string(APPEND conf "QEL_PRODUCT_VALUES='${QEL_GENERATED_DIR}/qel_product.sh'\n")
  if(TARGET QelNfcRM)
    string(APPEND conf "QEL_COM_DLL='$<TARGET_FILE:QelNfcRM>'\n")
  else()
    string(APPEND conf "QEL_COM_DLL=''\n")
  endif()
  string(APPEND conf "QEL_PREPARE_STEPS=(")
  foreach(s IN LISTS steps)
    _qel_file_of(${s} f)
    string(APPEND conf " '${f}'")
  endforeach()
  string(APPEND conf " )\nQEL_PREPARE_DEPENDS=(")
  foreach(d IN LISTS depends)
    _qel_file_of(${d} f)
    string(APPEND conf " '${f}'")
  endforeach()
  string(APPEND conf " )\n")
  file(GENERATE OUTPUT ${QEL_WINE_HARNESS_DIR}/prefix.conf CONTENT "${conf}")
endfunction()
cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL _qel_finish_wine_harness)

function(qel_windows_path path out)
  string(REPLACE "/" "\\\\" win "Z:${path}")
  set(${out} "${win}" PARENT_SCOPE)
endfunction()

# ---- The built DLL's path, as the tests see it ----------------------------------------------
# The Windows form (Z:\...) as a wide string literal, worked out at configure time from the
# target's properties; the support library checks it against $<TARGET_FILE> at compile time.
function(_qel_dll_windows_path out)
  get_target_property(dir QelNfcRM RUNTIME_OUTPUT_DIRECTORY)
  if(NOT dir)
    if(CMAKE_RUNTIME_OUTPUT_DIRECTORY)
      set(dir ${CMAKE_RUNTIME_OUTPUT_DIRECTORY})
    else()
      get_target_property(dir QelNfcRM BINARY_DIR)
    endif()
  endif()
  get_target_property(name QelNfcRM OUTPUT_NAME)
  if(NOT name)
    set(name ${QEL_DLL_NAME})
  endif()
  get_target_property(prefix QelNfcRM PREFIX)
  if(prefix STREQUAL "prefix-NOTFOUND")
    set(prefix ${CMAKE_SHARED_LIBRARY_PREFIX})
  endif()
  qel_windows_path("${dir}/${prefix}${name}${CMAKE_SHARED_LIBRARY_SUFFIX}" path)
  set(${out} "${path}" PARENT_SCOPE)
endfunction()

# Gives a target QEL_DLL_PATH (wide, Windows form) and QEL_DLL_UNIX_PATH, and builds the DLL
# first.
function(qel_target_uses_built_dll target)
  if(NOT TARGET QelNfcRM)
    message(FATAL_ERROR "${target} needs the QelNfcRM target, which is not defined (yet)")
  endif()
  _qel_dll_windows_path(win)
  target_compile_definitions(${target} PRIVATE
    "QEL_DLL_PATH=L\"${win}\""
    "QEL_DLL_UNIX_PATH=L\"$<TARGET_FILE:QelNfcRM>\"")
  add_dependencies(${target} QelNfcRM)
endfunction()

# ---- The precompiled headers of the tests ---------------------------------------------------
# tests/support/test_pch.h, compiled once with the test support library and reused by every
# test program: the platform's, GoogleTest's and the standard library's headers are most of a
# test source's compile time. The programs share the support library's definitions, and the
# definitions of their own are none that those headers read, so one compilation serves them
# all; g++ refuses a precompiled header that does not fit (-Werror=invalid-pch) rather than
# compiling without it.
option(QEL_TEST_PCH "Precompile the tests' common headers once (tests/support/test_pch.h)" ON)
# With g++, a test program's sources compiled as one (unity build) take a fifth less time on top
# of the precompiled headers; with clang they take longer, so there it is off. A program whose
# sources define the same names in their anonymous namespaces says NO_UNITY.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  set(_qel_unity_default ON)
else()
  set(_qel_unity_default OFF)
endif()
option(QEL_TEST_UNITY "Compile each test program's sources as one (unity build)" ${_qel_unity_default})
function(qel_use_test_pch target)
  if(NOT QEL_TEST_PCH)
    return()
  endif()
  if(target STREQUAL "qel_test_support")
    target_precompile_headers(qel_test_support PRIVATE ${QEL_TESTS_SUPPORT_DIR}/test_pch.h)
  else()
    target_precompile_headers(${target} REUSE_FROM qel_test_support)
  endif()
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    target_compile_options(${target} PRIVATE -Winvalid-pch -Werror=invalid-pch)
    # g++ 12 keeps no "#pragma GCC diagnostic" in a precompiled header (13 does). libstdc++'s
    # char_traits.h turns these three off for its copies of a string's characters, where g++ 12
    # misreads the bounds of a short literal (a std::wstring made from L"", rights_check_test.cpp
    # and eight other sources): through the precompiled header they come back, as errors where
    # a target has -Werror. Off again, as the library has them, for the tests' sources only.
    if(CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
      target_compile_options(${target} PRIVATE
        -Wno-stringop-overflow -Wno-stringop-overread -Wno-array-bounds)
    endif()
  endif()
endfunction()

# ---- The test support library ----------------------------------------------------------------
if(NOT TARGET qel_test_support)
  add_library(qel_test_support STATIC
    ${QEL_TESTS_SUPPORT_DIR}/store_access.cpp
    ${QEL_TESTS_SUPPORT_DIR}/trace_capture.cpp
    ${QEL_TESTS_SUPPORT_DIR}/trace_session.cpp
    ${QEL_TESTS_SUPPORT_DIR}/handle_count.cpp
    ${QEL_TESTS_SUPPORT_DIR}/loaded_dll.cpp
    ${QEL_TESTS_SUPPORT_DIR}/leak_check.cpp
    ${QEL_TESTS_SUPPORT_DIR}/iat_hook.cpp
    ${QEL_TESTS_SUPPORT_DIR}/fault_injector.cpp
    ${QEL_TESTS_SUPPORT_DIR}/recording_sink.cpp
    ${QEL_TESTS_SUPPORT_DIR}/win_error.cpp
    ${QEL_TESTS_SUPPORT_DIR}/child_program.cpp
    ${QEL_TESTS_SUPPORT_DIR}/process_state.cpp
  )
  target_compile_features(qel_test_support PUBLIC cxx_std_20)
  target_include_directories(qel_test_support PUBLIC ${QEL_SOURCE_ROOT})
  target_compile_definitions(qel_test_support PUBLIC
    _WIN32_WINNT=0x0602 WINVER=0x0602 UNICODE _UNICODE WIN32_LEAN_AND_MEAN NOMINMAX)
  target_compile_options(qel_test_support PRIVATE
    -Wall -Wextra -Wpedantic -Wshadow -Wconversion -Wno-sign-conversion -Werror)
  # The support library ships its own copy of the interface ids it needs (common/guids.cpp
  # belongs to the system's library, which the tests of the DLL do not link).
  target_link_libraries(qel_test_support PUBLIC gtest setupapi ole32 oleaut32 advapi32 uuid ntdll)
  qel_use_test_pch(qel_test_support)
endif()

# GoogleTest's main with a crash report, and what running many cases in one process needs
# (see gtest_main.cpp).
if(NOT TARGET qel_gtest_main)
  add_library(qel_gtest_main STATIC ${QEL_TESTS_SUPPORT_DIR}/gtest_main.cpp)
  target_compile_options(qel_gtest_main PRIVATE
    -Wall -Wextra -Wpedantic -Wshadow -Wconversion -Wno-sign-conversion -Werror)
  target_link_libraries(qel_gtest_main PUBLIC qel_test_support gtest)
  qel_use_test_pch(qel_gtest_main)
endif()

function(qel_add_wine_gtest)
  cmake_parse_arguments(PARSE_ARGV 0 ARG "DRIVER;NO_UNITY" "TARGET;DLL;TEST_PREFIX;TIMEOUT;SHARDS"
    "SOURCES;LIBS")
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 120)
  endif()
  if(NOT ARG_SHARDS)
    set(ARG_SHARDS 1)
  endif()
  if(NOT ARG_TARGET OR NOT ARG_SOURCES)
    message(FATAL_ERROR "qel_add_wine_gtest needs TARGET and SOURCES")
  endif()
  add_executable(${ARG_TARGET} ${ARG_SOURCES})
  target_link_libraries(${ARG_TARGET} PRIVATE ${ARG_LIBS} qel_test_support qel_gtest_main gtest)
  qel_use_test_pch(${ARG_TARGET})
  if(QEL_TEST_UNITY AND NOT ARG_NO_UNITY)
    set_target_properties(${ARG_TARGET} PROPERTIES UNITY_BUILD ON)
  endif()
  # No mingw runtime DLLs at run time.
  target_link_options(${ARG_TARGET} PRIVATE -static -static-libgcc -static-libstdc++)
  set_target_properties(${ARG_TARGET} PROPERTIES CROSSCOMPILING_EMULATOR ${QEL_RUN_IN_PREFIX})
  if(ARG_DLL)
    qel_windows_path(${ARG_DLL} win)
    target_compile_definitions(${ARG_TARGET} PRIVATE "QEL_DLL_PATH=L\"${win}\"")
  elseif(TARGET QelNfcRM)
    qel_target_uses_built_dll(${ARG_TARGET})
  endif()
  # Labelled with the program's name, so that a run can pick programs (scripts/test.sh).
  set(props FIXTURES_REQUIRED qel_wine_prefix LABELS ${ARG_TARGET})
  if(ARG_DRIVER)
    list(APPEND props RESOURCE_LOCK qel_test_driver)
    set_property(GLOBAL APPEND PROPERTY QEL_DRIVER_TEST_TARGETS ${ARG_TARGET})
  endif()
  set_property(GLOBAL APPEND PROPERTY QEL_WINE_TEST_TARGETS ${ARG_TARGET})

  # The CTest tests come from the program's own list of its cases, made when CTest starts and
  # the program is newer than the list (QelTestCases.cmake).
  set(base ${CMAKE_CURRENT_BINARY_DIR}/${ARG_TARGET})
  string(JOIN "\n" content
    "if(EXISTS [==[$<TARGET_FILE:${ARG_TARGET}>]==])"
    "  if(NOT EXISTS [==[${base}_cases.cmake]==] OR"
    "     NOT [==[${base}_cases.cmake]==] IS_NEWER_THAN [==[$<TARGET_FILE:${ARG_TARGET}>]==] OR"
    "     NOT [==[${base}_cases.cmake]==] IS_NEWER_THAN \"\${CMAKE_CURRENT_LIST_FILE}\" OR"
    "     NOT [==[${base}_cases.cmake]==] IS_NEWER_THAN [==[${QEL_TESTS_SUPPORT_DIR}/QelTestCases.cmake]==])"
    "    include([==[${QEL_TESTS_SUPPORT_DIR}/QelTestCases.cmake]==])"
    "    qel_write_case_tests("
    "      TARGET [==[${ARG_TARGET}]==]"
    "      EXE [==[$<TARGET_FILE:${ARG_TARGET}>]==]"
    "      EMULATOR [==[${QEL_RUN_IN_PREFIX}]==]"
    "      OUT [==[${base}_cases.cmake]==]"
    "      PREFIX [==[${ARG_TEST_PREFIX}]==]"
    "      TIMEOUT ${ARG_TIMEOUT}"
    "      SHARDS ${ARG_SHARDS}"
    "      LIST_TIMEOUT 60"
    "      WORKING_DIR [==[${CMAKE_CURRENT_BINARY_DIR}]==]"
    "      PROPERTIES [==[${props}]==])"
    "  endif()"
    "  include([==[${base}_cases.cmake]==])"
    "else()"
    "  add_test([==[${ARG_TARGET}_NOT_BUILT]==] [==[${ARG_TARGET}_NOT_BUILT]==])"
    "endif()"
    "")
  file(GENERATE OUTPUT ${base}_cases_include.cmake CONTENT "${content}")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${base}_cases_include.cmake)
endfunction()
