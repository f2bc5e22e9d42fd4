# The fuzz harnesses. Each body (fuzz/<name>_harness.cpp, declared in
# fuzz/harnesses.hpp) runs under two drivers:
#   - fuzz_regression_test replays the seed corpus and the saved crash inputs
#     through every body under GoogleTest, in every build;
#   - with KERBDAY_FUZZ (clang), <name>_fuzz is a libFuzzer executable at the
#     top of the build tree; target kerbday_fuzzers builds them all, fuzz/run
#     builds and runs them.
#   kerbday_fuzz_harness(NAME FUNCTION body DEPS lib...)
if(KERBDAY_FUZZ)
  add_custom_target(kerbday_fuzzers)
endif()

function(kerbday_fuzz_harness name)
  cmake_parse_arguments(H "" "FUNCTION" "DEPS" ${ARGN})
  set(source ${PROJECT_SOURCE_DIR}/fuzz/${name}_harness.cpp)
  set_property(GLOBAL APPEND PROPERTY KERBDAY_FUZZ_HARNESS_SOURCES ${source})
  set_property(GLOBAL APPEND PROPERTY KERBDAY_FUZZ_HARNESS_DEPS ${H_DEPS})
  if(NOT KERBDAY_FUZZ)
    return()
  endif()
  add_executable(${name}_fuzz ${PROJECT_SOURCE_DIR}/fuzz/entry.cpp ${source})
  target_include_directories(${name}_fuzz PRIVATE ${PROJECT_SOURCE_DIR}/fuzz ${PROJECT_SOURCE_DIR}/tests)
  target_compile_definitions(${name}_fuzz PRIVATE KERBDAY_FUZZ_HARNESS=${H_FUNCTION})
  target_link_libraries(${name}_fuzz PRIVATE ${H_DEPS})
  target_link_options(${name}_fuzz PRIVATE -fsanitize=fuzzer)
  kerbday_warnings(${name}_fuzz)
  add_dependencies(kerbday_fuzzers ${name}_fuzz)
endfunction()

kerbday_fuzz_harness(flag FUNCTION flagArgs DEPS kerbday_flag)
kerbday_fuzz_harness(duration FUNCTION durationText DEPS kerbday_base)
kerbday_fuzz_harness(ical FUNCTION icalCollections DEPS kerbday_collection kerbday_ical)
kerbday_fuzz_harness(router FUNCTION routerDispatch DEPS kerbday_router)
kerbday_fuzz_harness(page FUNCTION pageBytes DEPS kerbday_parser)
kerbday_fuzz_harness(joblist FUNCTION joblistRows DEPS kerbday_parser)
kerbday_fuzz_harness(logtext FUNCTION logText DEPS kerbday_log)
kerbday_fuzz_harness(connection FUNCTION connectionBytes DEPS kerbday_http_server)

get_property(_fuzz_sources GLOBAL PROPERTY KERBDAY_FUZZ_HARNESS_SOURCES)
get_property(_fuzz_deps GLOBAL PROPERTY KERBDAY_FUZZ_HARNESS_DEPS)
list(REMOVE_DUPLICATES _fuzz_deps)
kerbday_test(fuzz_regression_test
  SOURCES tests/fuzz_regression_test.cpp ${_fuzz_sources}
  DEPS ${_fuzz_deps})
if(TARGET fuzz_regression_test)
  target_include_directories(fuzz_regression_test PRIVATE ${PROJECT_SOURCE_DIR}/fuzz)
endif()
