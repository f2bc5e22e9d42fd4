# The TCP listener and the HTTP/1.1 server.
kerbday_unit(kerbday_http_server WINDOWS
  SOURCES src/platform/http_server.cpp src/platform/http_server_listener.cpp
          src/platform/http_server_pool.cpp src/platform/http_server_session.cpp
          src/platform/http_server_socket.cpp src/platform/http_server_file_send.cpp
          src/platform/http_conn.cpp
          src/platform/http_request_parser.cpp src/platform/http_chunked.cpp
          src/platform/http_response_writer.cpp src/platform/http_framing.cpp
          src/platform/http_refusal.cpp src/platform/http_syntax.cpp src/platform/sniff.cpp
  DEPS kerbday_base kerbday_console Boost::boost Threads::Threads ${KERBDAY_SOCKET_LIBS})
# Asio's fences are fine under the thread sanitizer; only its warning is not.
if(KERBDAY_SANITIZE MATCHES "thread")
  target_compile_options(kerbday_http_server PRIVATE -Wno-tsan)
endif()

kerbday_test(http_server_test WINDOWS SOURCES tests/http_server_test.cpp DEPS kerbday_http_server
             LABELS concurrency)
kerbday_test(http_conn_test WINDOWS SOURCES tests/http_conn_test.cpp DEPS kerbday_http_server)

kerbday_benchmark(http_server_bench SOURCES bench/http_server_bench.cpp DEPS kerbday_http_server)
# The load tests' servers run on Linux only.
if(NOT WIN32)
  # A server answering one file's bytes, for load tests of the server alone.
  add_executable(http_server_fixed bench/fixed_server.cpp)
  target_link_libraries(http_server_fixed PRIVATE kerbday_http_server)
  kerbday_warnings(http_server_fixed)
  # The floor for the load benchmark: pre-built answer bytes from epoll, no HTTP server.
  add_executable(bare_server bench/bare_server.cpp)
  target_link_libraries(bare_server PRIVATE Threads::Threads)
  kerbday_warnings(bare_server)
endif()

kerbday_test(resource_test SOURCES tests/resource_test.cpp DEPS kerbday_http_server
             LABELS concurrency)
