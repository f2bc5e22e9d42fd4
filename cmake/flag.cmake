# Durations and the command-line flag parser.
kerbday_unit(kerbday_duration SOURCES src/platform/duration.cpp)
