# Error values, streams, contexts, formatting, the console, the logger, the
# HTTP vocabulary and the collection model.
kerbday_unit(kerbday_base WINDOWS
  SOURCES src/platform/io.cpp src/platform/utf8.cpp src/platform/terminal_text.cpp
          src/platform/format.cpp src/platform/http.cpp
          src/platform/socket_error.cpp
  DEPS kerbday_duration ${KERBDAY_SOCKET_LIBS})
kerbday_unit(kerbday_console WINDOWS SOURCES src/platform/console.cpp)
kerbday_unit(kerbday_log WINDOWS SOURCES src/log.cpp DEPS kerbday_base kerbday_console)
kerbday_unit(kerbday_collection WINDOWS SOURCES src/bin.cpp src/collection.cpp DEPS kerbday_base kerbday_ical)

kerbday_test(foundation_test WINDOWS
  SOURCES tests/utf8_test.cpp tests/terminal_text_test.cpp tests/format_test.cpp tests/context_test.cpp tests/log_test.cpp
          tests/collection_test.cpp tests/http_headers_test.cpp tests/same_text_test.cpp
          tests/socket_error_test.cpp
  DEPS kerbday_log kerbday_collection)
kerbday_test(console_test WINDOWS SOURCES tests/console_test.cpp DEPS kerbday_console)
