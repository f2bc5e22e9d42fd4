# The iCalendar serializer, its tests, the interop check and the benchmark.

# The domain goes into PRODID verbatim and into a string literal, so only a
# bare host name is taken: no scheme, no path, nothing that needs escaping.
set(_kerbday_label "[A-Za-z0-9]([A-Za-z0-9-]*[A-Za-z0-9])?")
if(NOT KERBDAY_PUBLISHER_DOMAIN MATCHES "^${_kerbday_label}(\\.${_kerbday_label})*$")
  message(FATAL_ERROR "KERBDAY_PUBLISHER_DOMAIN must be a bare domain name such as "
                      "kerbday.invalid, not \"${KERBDAY_PUBLISHER_DOMAIN}\"")
endif()

kerbday_unit(kerbday_ical WINDOWS SOURCES src/ical.cpp DEPS kerbday_base)
target_compile_definitions(kerbday_ical PRIVATE
                           KERBDAY_PUBLISHER_DOMAIN="${KERBDAY_PUBLISHER_DOMAIN}")

kerbday_test(ical_test WINDOWS SOURCES tests/ical_test.cpp DEPS kerbday_collection kerbday_ical
             LABELS concurrency)
if(TARGET ical_test)
  target_compile_definitions(ical_test PRIVATE
                             KERBDAY_PUBLISHER_DOMAIN="${KERBDAY_PUBLISHER_DOMAIN}")
endif()

# Interop: the writer's own output, read back by two independent calendar
# parsers. Needs node with npm (ical.js is installed from the lock file at test
# time, so an unreachable registry fails the test) and Debian's python3-icalendar.
if(KERBDAY_TESTS AND NOT WIN32)
  add_executable(ical_interop_sample tests/interop/sample.cpp)
  target_link_libraries(ical_interop_sample PRIVATE kerbday_collection kerbday_ical)
  kerbday_warnings(ical_interop_sample)
  foreach(reader icaljs python)
    add_test(NAME ical_interop_${reader}
             COMMAND bash ${PROJECT_SOURCE_DIR}/tests/interop/run.sh ${reader}
                     $<TARGET_FILE:ical_interop_sample> ${PROJECT_BINARY_DIR}/interop/${reader})
    set_tests_properties(ical_interop_${reader} PROPERTIES LABELS interop TIMEOUT 300)
  endforeach()
endif()

kerbday_benchmark(ical_bench SOURCES bench/ical_bench.cpp DEPS kerbday_collection kerbday_ical)
