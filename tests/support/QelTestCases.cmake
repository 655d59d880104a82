# Run by CTest before its run (the include file qel_add_wine_gtest generates), when the test
# program is newer than its list: asks the program for its cases (--qel_list, see
# gtest_main.cpp) and writes the CTest tests that run them:
#   <prefix><target>              the cases not marked QEL_OWN_PROCESS, in one process
#                                 (--qel_shared); with SHARDS n > 1, n processes
#                                 <prefix><target>.<i>of<n> that GoogleTest's sharding gives a
#                                 share each;
#   <prefix><Suite.Name>          each marked case, in a process of its own (--qel_own).
# Every test gets PROPERTIES; the time limit is the case's (TIMEOUT, s, enforced per case by the
# test main) times the cases a process runs.
function(qel_write_case_tests)
  cmake_parse_arguments(ARG "" "TARGET;EXE;EMULATOR;OUT;PREFIX;TIMEOUT;SHARDS;WORKING_DIR;LIST_TIMEOUT"
    "PROPERTIES" ${ARGN})
  execute_process(
    COMMAND "${ARG_EMULATOR}" "${ARG_EXE}" --qel_list
    WORKING_DIRECTORY "${ARG_WORKING_DIR}"
    TIMEOUT ${ARG_LIST_TIMEOUT}
    RESULT_VARIABLE status
    OUTPUT_VARIABLE output
    ERROR_VARIABLE errors)

  set(props "")
  foreach(p IN LISTS ARG_PROPERTIES)
    string(APPEND props " [==[${p}]==]")
  endforeach()
  set(run "[==[${ARG_EMULATOR}]==] [==[${ARG_EXE}]==]")
  set(common "WORKING_DIRECTORY [==[${ARG_WORKING_DIR}]==]${props}")

  if(NOT status EQUAL 0)
    # A test that fails with what the listing said, so that the run shows it.
    string(REPLACE "]==]" "] ==]" said "${output}${errors}")
    string(CONCAT content
      "add_test([==[${ARG_PREFIX}${ARG_TARGET}.listing]==] ${run} --qel_list)\n"
      "set_tests_properties([==[${ARG_PREFIX}${ARG_TARGET}.listing]==] PROPERTIES ${common}"
      " TIMEOUT ${ARG_LIST_TIMEOUT} FAIL_REGULAR_EXPRESSION [==[qel-list:]==])\n"
      "# The listing gave ${status}:\n# [==[${said}]==]\n")
    _qel_write_atomically("${ARG_OUT}" "${content}")
    return()
  endif()

  # A reason may hold a ';', which would split a CMake list: lines are taken one by one.
  string(REPLACE ";" "," output "${output}")
  string(REPLACE "\n" ";" lines "${output}")
  set(shared "")
  set(content "# Written by QelTestCases.cmake from ${ARG_EXE} --qel_list.\n")
  foreach(line IN LISTS lines)
    if(line MATCHES "^qel-case shared ([^ \r]+)")
      list(APPEND shared "${CMAKE_MATCH_1}")
    elseif(line MATCHES "^qel-case own ([^ \r]+) ([^\r]*)")
      set(name "${ARG_PREFIX}${CMAKE_MATCH_1}")
      string(APPEND content
        "# ${CMAKE_MATCH_2}\n"
        "add_test([==[${name}]==] ${run} [==[--qel_own=${CMAKE_MATCH_1}]==]"
        " --qel_case_timeout=${ARG_TIMEOUT})\n"
        "set_tests_properties([==[${name}]==] PROPERTIES ${common} TIMEOUT ${ARG_TIMEOUT})\n")
    endif()
  endforeach()

  list(LENGTH shared count)
  if(count GREATER 0)
    set(shards ${ARG_SHARDS})
    if(shards GREATER count)
      set(shards ${count})
    endif()
    # The cases of the largest share, each up to its limit, and a minute for the process.
    math(EXPR per_shard "(${count} + ${shards} - 1) / ${shards}")
    math(EXPR limit "${per_shard} * ${ARG_TIMEOUT} + 60")
    string(APPEND content "# ${count} cases in ${shards} process(es).\n")
    if(shards EQUAL 1)
      set(name "${ARG_PREFIX}${ARG_TARGET}")
      string(APPEND content
        "add_test([==[${name}]==] ${run} --qel_shared --qel_case_timeout=${ARG_TIMEOUT})\n"
        "set_tests_properties([==[${name}]==] PROPERTIES ${common} TIMEOUT ${limit})\n")
    else()
      math(EXPR last "${shards} - 1")
      foreach(i RANGE ${last})
        math(EXPR n "${i} + 1")
        set(name "${ARG_PREFIX}${ARG_TARGET}.${n}of${shards}")
        string(APPEND content
          "add_test([==[${name}]==] ${run} --qel_shared --qel_case_timeout=${ARG_TIMEOUT})\n"
          "set_tests_properties([==[${name}]==] PROPERTIES ${common} TIMEOUT ${limit}"
          " ENVIRONMENT [==[GTEST_TOTAL_SHARDS=${shards};GTEST_SHARD_INDEX=${i}]==])\n")
      endforeach()
    endif()
  endif()
  _qel_write_atomically("${ARG_OUT}" "${content}")
endfunction()

# Another CTest in the same build (ctest -N beside a run) may read the file meanwhile: it sees
# the old file or the new one, whole.
function(_qel_write_atomically file content)
  string(RANDOM LENGTH 8 tag)
  file(WRITE "${file}.${tag}" "${content}")
  file(RENAME "${file}.${tag}" "${file}")
endfunction()
