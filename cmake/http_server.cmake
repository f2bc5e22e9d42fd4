# The TCP listener and the HTTP/1.1 server.
kerbday_unit(kerbday_http_server
  SOURCES src/platform/http_server.cpp src/platform/http_conn.cpp src/platform/sniff.cpp
  DEPS kerbday_base Threads::Threads)

kerbday_test(http_server_test SOURCES tests/http_server_test.cpp DEPS kerbday_http_server
             LABELS concurrency)
