# Read by CTest (a test directory's include file, see tolvarin_test): lists a GoogleTest
# executable's cases and adds one CTest test per group of up to group_size cases
# (TOLVARIN_TEST_GROUP_SIZE). A sanitizer test process spends a second or more starting and
# ending (the sanitizers' own data for every module is set up and scanned), so one process per
# case would spend as much on that as on the tests. A group is named <short>.<Suite>, with .<n>
# when a suite has several, and <short>.<Suite>+<N> when N more whole suites follow it in one.
#
# Expects: exe, short, group_size, work_dir, labels, serial, source_dir, list_file.

if(NOT EXISTS "${exe}")
  add_test("${short}_NOT_BUILT" "${exe}")
  return()
endif()

# The list is made again only when the executable is newer than it.
if(NOT EXISTS "${list_file}" OR "${exe}" IS_NEWER_THAN "${list_file}")
  execute_process(COMMAND "${exe}" --gtest_list_tests
    WORKING_DIRECTORY "${work_dir}"
    TIMEOUT 120
    OUTPUT_VARIABLE listed
    ERROR_QUIET
    RESULT_VARIABLE listed_rc)
  if(NOT listed_rc EQUAL 0)
    # A test that fails with the reason, rather than a tree that silently has none.
    add_test("${short}_NOT_LISTED" /bin/sh -c "echo '${short}: listing its cases failed (${listed_rc})' >&2; exit 1")
    return()
  endif()
  file(WRITE "${list_file}" "${listed}")
else()
  file(READ "${list_file}" listed)
endif()

string(REPLACE ";" "\\;" listed "${listed}")
string(REPLACE "\n" ";" lines "${listed}")
set(suites)
set(suite "")
foreach(line IN LISTS lines)
  # A parameterised case or suite carries a "  # GetParam() = ..." comment.
  string(REGEX REPLACE "[ ]+#.*$" "" line "${line}")
  if(line STREQUAL "")
    continue()
  endif()
  if(line MATCHES "^  (.+)$")
    string(REGEX REPLACE "^ +" "" case "${line}")
    if(case MATCHES "^DISABLED_" OR suite MATCHES "DISABLED_")
      continue()
    endif()
    string(MAKE_C_IDENTIFIER "${suite}" key)
    list(APPEND cases_${key} "${suite}${case}")
  else()
    set(suite "${line}")
    list(APPEND suites "${suite}")
  endif()
endforeach()

# Whole suites are packed into one group while it stays within group_size cases; a larger suite is
# split into groups of its own.
set(pending_cases)
set(pending_first "")
set(pending_suites 0)

function(add_group name cases)
  list(LENGTH cases n)
  list(JOIN cases ":" filter)
  add_test("${name}" "${exe}" "--gtest_filter=${filter}")
  # Each case keeps the five minutes it had as a test of its own.
  math(EXPR timeout "300 * ${n}")
  set_tests_properties("${name}" PROPERTIES
    WORKING_DIRECTORY "${work_dir}"
    LABELS "${labels}"
    TIMEOUT ${timeout}
    RUN_SERIAL ${serial}
    ENVIRONMENT "TOLVARIN_SOURCE_DIR=${source_dir}")
endfunction()

# The pending group of whole suites: named by its first suite, "+N" when N more follow it.
macro(flush_pending)
  if(pending_cases)
    if(pending_suites GREATER 1)
      math(EXPR more "${pending_suites} - 1")
      add_group("${short}.${pending_first}+${more}" "${pending_cases}")
    else()
      add_group("${short}.${pending_first}" "${pending_cases}")
    endif()
  endif()
  set(pending_cases)
  set(pending_first "")
  set(pending_suites 0)
endmacro()

foreach(suite IN LISTS suites)
  string(MAKE_C_IDENTIFIER "${suite}" key)
  if(NOT DEFINED cases_${key})
    continue()
  endif()
  set(cases ${cases_${key}})
  list(LENGTH cases count)
  string(REGEX REPLACE "\\.$" "" suite_name "${suite}")
  if(count GREATER group_size)
    math(EXPR groups "(${count} + ${group_size} - 1) / ${group_size}")
    math(EXPR last "${groups} - 1")
    foreach(g RANGE 0 ${last})
      math(EXPR from "${g} * ${group_size}")
      list(SUBLIST cases ${from} ${group_size} members)
      math(EXPR number "${g} + 1")
      add_group("${short}.${suite_name}.${number}" "${members}")
    endforeach()
    continue()
  endif()
  list(LENGTH pending_cases pending_count)
  math(EXPR together "${pending_count} + ${count}")
  if(together GREATER group_size)
    flush_pending()
  endif()
  if(pending_first STREQUAL "")
    set(pending_first "${suite_name}")
  endif()
  list(APPEND pending_cases ${cases})
  math(EXPR pending_suites "${pending_suites} + 1")
endforeach()
flush_pending()
