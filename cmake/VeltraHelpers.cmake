# One way to add a library, a program, a test binary or a fuzz target, used by every folder.

# -Wno-restrict: GCC 12 at -O3 reports false overlaps in std::string concatenation (GCC bug 105329).
# Warnings stop the checked (debug) build that the tests use; the release build of `make run`
# reports them but still builds, because GCC 12's -O3 bounds warnings change with inlining
# and a program that compiles cleanly in the checked build must not fail a newcomer's start.
set(VELTRA_WARNINGS -Wall -Wextra -Wno-missing-field-initializers -Wno-restrict)
if(NOT CMAKE_BUILD_TYPE STREQUAL "Release")
  list(APPEND VELTRA_WARNINGS -Werror)
endif()

function(veltra_compile_options target)
  if(VELTRA_FUZZ)
    target_compile_options(${target} PRIVATE -Wall -Wextra -fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer)
    target_link_options(${target} PRIVATE -fsanitize=address,undefined)
    return()
  endif()
  target_compile_options(${target} PRIVATE ${VELTRA_WARNINGS})
  if(VELTRA_SANITIZE)
    target_compile_options(${target} PRIVATE -fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
    target_link_options(${target} PRIVATE -fsanitize=address,undefined)
  endif()
endfunction()

# veltra_library(NAME [PUBLIC_LIBS ...] [PRIVATE_LIBS ...])
# Sources: every .cpp below src/ (recursively); public headers under include/.
function(veltra_library name)
  cmake_parse_arguments(ARG "" "" "PUBLIC_LIBS;PRIVATE_LIBS" ${ARGN})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/src/*.cpp)
  if(NOT sources)
    # A library whose first module has not landed yet: headers only.
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${CMAKE_CURRENT_SOURCE_DIR}/include)
    target_link_libraries(${name} INTERFACE ${ARG_PUBLIC_LIBS})
    return()
  endif()
  add_library(${name} STATIC ${sources})
  target_include_directories(${name} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src)
  target_link_libraries(${name} PUBLIC ${ARG_PUBLIC_LIBS} PRIVATE ${ARG_PRIVATE_LIBS})
  veltra_compile_options(${name})
endfunction()

# veltra_tests(NAME LIBS ... [LOCALE_FILTER gtest-filter] [GROUP_FILTER gtest-filter]): one GoogleTest binary from every .cpp
# below tests/. ctest runs it in groups of a few cases of one suite (cmake/VeltraTestGroups.cmake
# lists them when the tests start), so `ctest -j` runs them in parallel without starting the
# binary once per case. The binaries take their locale from the environment, as the program
# does; the cases matched by LOCALE_FILTER (the ones that write numbers into texts) run a second
# time, as "nl_NL.<suite>", under LC_ALL=nl_NL.UTF-8, where a locale-dependent decimal point
# would show as a comma. GROUP_FILTER keeps cases out of the groups (a long run the caller
# registers on its own).
function(veltra_tests name)
  if(NOT VELTRA_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "LOCALE_FILTER;GROUP_FILTER" "LIBS" ${ARGN})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/*.cpp)
  if(NOT sources)
    return()
  endif()
  add_executable(${name} ${sources})
  target_include_directories(${name} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/tests ${CMAKE_CURRENT_SOURCE_DIR}/src)
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} veltra_testing veltra_testing_main GTest::gtest GTest::gmock)
  veltra_compile_options(${name})
  # ctest starts a test binary once per group of cases. Linked position-dependent, a sanitizer
  # build has no millions of relative relocations to apply at every start, which halves the
  # start time.
  target_link_options(${name} PRIVATE -no-pie)
  veltra_test_groups(${name} "${name}." "${ARG_GROUP_FILTER}" "")
  if(ARG_LOCALE_FILTER)
    veltra_test_groups(${name} "nl_NL.${name}." "${ARG_LOCALE_FILTER}" "nl_NL.UTF-8")
  endif()
endfunction()

# The ctest-time listing of one binary's case groups (see cmake/VeltraTestGroups.cmake).
function(veltra_test_groups name prefix filter locale)
  string(MAKE_C_IDENTIFIER "${prefix}" tag)
  set(include_file "${CMAKE_CURRENT_BINARY_DIR}/${tag}groups_include.cmake")
  file(GENERATE OUTPUT "${include_file}" CONTENT
"set(BINARY [==[$<TARGET_FILE:${name}>]==])
set(PREFIX [==[${prefix}]==])
set(FILTER [==[${filter}]==])
set(LOCALE [==[${locale}]==])
set(SOURCE_DIR [==[${PROJECT_SOURCE_DIR}]==])
set(LIST_FILE [==[${CMAKE_CURRENT_BINARY_DIR}/${tag}groups.cmake]==])
include([==[${PROJECT_SOURCE_DIR}/cmake/VeltraTestGroups.cmake]==])
")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${include_file}")
endfunction()

# veltra_fuzz(NAME SOURCE LIBS ...): a libFuzzer target; ctest runs it for VELTRA_FUZZ_SECONDS.
# Fuzz targets live in a clang build of their own (see the Makefile); they get no -Werror there
# because the libraries are compiled with clang's wider warning set.
set(VELTRA_FUZZ_SECONDS 20 CACHE STRING "How long each fuzz target runs under ctest")
function(veltra_fuzz name source)
  if(NOT VELTRA_FUZZ)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "LIBS" ${ARGN})
  add_executable(${name} ${source})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS})
  target_compile_options(${name} PRIVATE -fsanitize=fuzzer,address,undefined)
  target_link_options(${name} PRIVATE -fsanitize=fuzzer,address,undefined)
  set(corpus ${CMAKE_CURRENT_BINARY_DIR}/${name}-corpus)
  file(MAKE_DIRECTORY ${corpus})
  add_test(NAME fuzz.${name} COMMAND ${name} -max_total_time=${VELTRA_FUZZ_SECONDS} -rss_limit_mb=2048 ${corpus})
  set_tests_properties(fuzz.${name} PROPERTIES LABELS fuzz)
  if(NOT TARGET veltra_fuzz_targets)
    add_custom_target(veltra_fuzz_targets)
  endif()
  add_dependencies(veltra_fuzz_targets ${name})
endfunction()
