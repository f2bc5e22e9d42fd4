# Durations and the command-line flag parser.
kerbday_unit(kerbday_duration SOURCES src/platform/duration.cpp)
kerbday_unit(kerbday_flag SOURCES src/platform/flag.cpp DEPS kerbday_duration kerbday_base)

kerbday_test(duration_test SOURCES tests/duration_test.cpp DEPS kerbday_duration)
kerbday_test(flag_test SOURCES tests/flag_test.cpp DEPS kerbday_flag)
