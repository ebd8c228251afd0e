# corvane_test(<name> SOURCES <files>... DEPS <libraries>... [LABELS <labels>...]
#              [TIMEOUT <seconds>] [TSAN_FILTER <gtest pattern>])
#
# One GoogleTest executable; every test case becomes a CTest test. Tests that
# need the throwaway PostgreSQL server carry the label "postgres". Tests that
# run threads of the project's own carry the label "tsan": the ThreadSanitizer
# run (scripts/test-sanitizers --tsan) is `ctest -L tsan`. The labels apply to
# every test of the executable; with TSAN_FILTER (one positive GoogleTest
# pattern, e.g. "LoadTest.SixtyFour*") only the tests that match it carry
# "tsan" besides them.
if(CORVANE_BUILD_TESTS)
  enable_testing()
  find_package(GTest REQUIRED)
  include(GoogleTest)
endif()

function(corvane_test name)
  if(NOT CORVANE_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "TIMEOUT;TSAN_FILTER" "SOURCES;DEPS;LABELS" ${ARGN})
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 120)
  endif()
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  if(NOT ARG_TSAN_FILTER)
    _corvane_discover_tests(${name} ${name}_TESTS "" "${ARG_LABELS}" ${ARG_TIMEOUT})
    return()
  endif()
  if(ARG_TSAN_FILTER MATCHES "[-:]" OR "tsan" IN_LIST ARG_LABELS)
    message(FATAL_ERROR "${name}: TSAN_FILTER takes one positive pattern, without LABELS tsan")
  endif()
  _corvane_discover_tests(${name} ${name}_TSAN_TESTS "${ARG_TSAN_FILTER}"
                          "${ARG_LABELS};tsan" ${ARG_TIMEOUT})
  _corvane_discover_tests(${name} ${name}_TESTS "-${ARG_TSAN_FILTER}" "${ARG_LABELS}"
                          ${ARG_TIMEOUT})
endfunction()

# Discovers the tests of `target` that match `filter` (all when empty) into
# the CTest list variable `list`, and gives them `labels`.
function(_corvane_discover_tests target list filter labels timeout)
  set(filter_args)
  if(filter)
    set(filter_args TEST_FILTER "${filter}")
  endif()
  gtest_discover_tests(${target}
    ${filter_args}
    TEST_LIST ${list}
    DISCOVERY_TIMEOUT 60
    PROPERTIES TIMEOUT ${timeout}
    WORKING_DIRECTORY ${PROJECT_SOURCE_DIR})
  list(REMOVE_ITEM labels "")
  if(NOT labels)
    return()
  endif()
  # gtest_discover_tests passes its PROPERTIES through generated scripts that
  # split a list value into separate words, so more than one label would turn
  # the second into a property name. The labels are set by a CTest script of
  # our own instead, run after the discovered tests are added.
  set(script "${CMAKE_CURRENT_BINARY_DIR}/${list}_labels.cmake")
  file(WRITE "${script}"
    "if(${list})\n"
    "  set_tests_properties(\${${list}} PROPERTIES LABELS [==[${labels}]==])\n"
    "endif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${script}")
endfunction()
