# Run by ctest before the tests start (a TEST_INCLUDE_FILES script): lists the cases of one
# GoogleTest binary and adds one ctest entry per group of cases of one suite. A sanitizer build
# takes seconds to start on a busy machine, so a process per case would spend much of a run on
# start-ups; a group of at most VELTRA_GROUP_CASES cases of one suite still lets `ctest -j`
# spread a large suite over its jobs. The list is made again only when the binary changed.
#
# Variables set by the including script: BINARY, PREFIX (entry name prefix), FILTER (optional
# gtest filter of the cases to list), LIST_FILE (the generated entries), SOURCE_DIR, LOCALE
# (optional LC_ALL value for the entries).

set(VELTRA_GROUP_CASES 6)

if(NOT EXISTS "${BINARY}")
  # Not built (a partial build): ctest reports the missing binary through this entry.
  add_test("${PREFIX}missing" "${BINARY}")
  return()
endif()

if(EXISTS "${LIST_FILE}" AND NOT "${BINARY}" IS_NEWER_THAN "${LIST_FILE}")
  include("${LIST_FILE}")
  return()
endif()

set(filter_arg)
if(FILTER)
  set(filter_arg "--gtest_filter=${FILTER}")
endif()
execute_process(COMMAND "${BINARY}" --gtest_list_tests ${filter_arg}
  TIMEOUT 120 OUTPUT_VARIABLE listing RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "Listing the cases of ${BINARY} failed (${result}):\n${listing}")
endif()

set(environment "VELTRA_SOURCE_DIR=${SOURCE_DIR}")
set(script "")
set(suite "")
set(group "")
set(group_size 0)
set(chunk 0)
set(suite_chunks 0)

# One entry for the cases gathered in `group`. Entries of a suite that fits one group carry the
# suite's name; the groups of a larger suite are numbered.
macro(flush_group)
  if(group_size GREATER 0)
    if(suite_chunks EQUAL 0 AND last_of_suite)
      set(entry "${PREFIX}${suite}")
    else()
      set(entry "${PREFIX}${suite}.${chunk}")
    endif()
    string(APPEND script "add_test([==[${entry}]==] [==[${BINARY}]==] [==[--gtest_filter=${group}]==])\n")
    string(APPEND script "set_tests_properties([==[${entry}]==] PROPERTIES ENVIRONMENT [==[${environment}]==] COST ${group_size})\n")
    if(LOCALE)
      string(APPEND script "set_tests_properties([==[${entry}]==] PROPERTIES ENVIRONMENT_MODIFICATION [==[LC_ALL=set:${LOCALE}]==])\n")
    endif()
    math(EXPR chunk "${chunk} + 1")
    math(EXPR suite_chunks "${suite_chunks} + 1")
    set(group "")
    set(group_size 0)
  endif()
endmacro()

string(REPLACE ";" "\\;" listing "${listing}")
string(REPLACE "\n" ";" lines "${listing}")
foreach(line IN LISTS lines)
  if(line STREQUAL "" OR line MATCHES "^Running main")
    continue()
  endif()
  if(NOT line MATCHES "^  ")
    set(last_of_suite TRUE)
    flush_group()
    string(REGEX REPLACE "\\.( +#.*)?$" "" suite "${line}")
    set(chunk 0)
    set(suite_chunks 0)
  else()
    string(STRIP "${line}" name)
    string(REGEX REPLACE " +#.*" "" name "${name}")
    if(group_size EQUAL VELTRA_GROUP_CASES)
      set(last_of_suite FALSE)
      flush_group()
    endif()
    if(group_size GREATER 0)
      string(APPEND group ":")
    endif()
    string(APPEND group "${suite}.${name}")
    math(EXPR group_size "${group_size} + 1")
  endif()
endforeach()
set(last_of_suite TRUE)
flush_group()

file(WRITE "${LIST_FILE}" "${script}")
include("${LIST_FILE}")
