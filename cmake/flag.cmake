# Durations and the command-line flag parser.
kerbday_unit(kerbday_duration WINDOWS SOURCES src/platform/duration.cpp)
kerbday_unit(kerbday_flag WINDOWS SOURCES src/platform/flag.cpp DEPS kerbday_duration kerbday_base)
kerbday_unit(kerbday_command_line WINDOWS SOURCES src/platform/command_line.cpp)

kerbday_test(duration_test WINDOWS SOURCES tests/duration_test.cpp DEPS kerbday_duration)
kerbday_test(flag_test WINDOWS SOURCES tests/flag_test.cpp DEPS kerbday_flag)
