# The TCP listener and the HTTP/1.1 server.
kerbday_unit(kerbday_http_server
  SOURCES src/platform/http_server.cpp src/platform/http_server_listener.cpp
          src/platform/http_server_pool.cpp src/platform/http_server_session.cpp
          src/platform/http_server_socket.cpp src/platform/http_conn.cpp src/platform/sniff.cpp
  DEPS kerbday_base Threads::Threads)
# Asio's fences are fine under the thread sanitizer; only its warning is not.
if(KERBDAY_SANITIZE MATCHES "thread")
  target_compile_options(kerbday_http_server PRIVATE -Wno-tsan)
endif()

kerbday_test(http_server_test SOURCES tests/http_server_test.cpp DEPS kerbday_http_server
             LABELS concurrency)

kerbday_benchmark(http_server_bench SOURCES bench/http_server_bench.cpp DEPS kerbday_http_server)
# A server answering one file's bytes, for load tests of the server alone.
add_executable(http_server_fixed bench/fixed_server.cpp)
target_link_libraries(http_server_fixed PRIVATE kerbday_http_server)
kerbday_warnings(http_server_fixed)

kerbday_test(resource_test SOURCES tests/resource_test.cpp DEPS kerbday_http_server
             LABELS concurrency)
