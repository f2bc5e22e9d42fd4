# Replays the fuzzers' seed corpus and saved crash inputs through the harness
# bodies under GoogleTest. The fuzzers themselves are a separate clang project
# in fuzz/ (run with fuzz/run).
kerbday_test(fuzz_regression_test
  SOURCES tests/fuzz_regression_test.cpp fuzz/flag_harness.cpp fuzz/duration_harness.cpp
          fuzz/ical_harness.cpp fuzz/router_harness.cpp fuzz/page_harness.cpp
          fuzz/joblist_harness.cpp fuzz/logtext_harness.cpp fuzz/connection_harness.cpp
  DEPS kerbday_flag kerbday_collection kerbday_ical kerbday_router kerbday_parser kerbday_http_server)
if(TARGET fuzz_regression_test)
  target_include_directories(fuzz_regression_test PRIVATE ${PROJECT_SOURCE_DIR}/fuzz)
endif()
