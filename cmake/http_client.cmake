# The HTTPS client (libcurl), the council fetch, and the stand-in council.
kerbday_unit(kerbday_http_client
  SOURCES src/platform/http_client.cpp src/platform/http_client_failure.cpp
    src/platform/http_client_proxy.cpp src/platform/http_client_redirect.cpp
    src/platform/http_client_socket.cpp src/platform/http_client_transfer.cpp
  DEPS kerbday_base CURL::libcurl Threads::Threads)
kerbday_unit(kerbday_fetch SOURCES src/fetch.cpp DEPS kerbday_http_client)
target_compile_definitions(kerbday_fetch PRIVATE
  KERBDAY_COUNCIL_ORIGIN="${KERBDAY_COUNCIL_ORIGIN}")

# The stand-in council: HTTPS job-list pages from files and a CONNECT proxy.
# It lands at the top of the build tree so tests and scripts find it at
# <build>/standin_council.
add_executable(kerbday_standin
  tools/standin_council/main.cpp tools/standin_council/certs.cpp)
set_target_properties(kerbday_standin PROPERTIES
  OUTPUT_NAME standin_council RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR})
target_link_libraries(kerbday_standin PRIVATE
  Boost::boost OpenSSL::SSL OpenSSL::Crypto ZLIB::ZLIB Threads::Threads)
target_compile_definitions(kerbday_standin PRIVATE
  KERBDAY_COUNCIL_ORIGIN="${KERBDAY_COUNCIL_ORIGIN}")
kerbday_warnings(kerbday_standin)

kerbday_test(http_client_test SOURCES tests/http_client_test.cpp
  DEPS kerbday_http_client LABELS concurrency)
kerbday_test(fetch_test SOURCES tests/fetch_test.cpp DEPS kerbday_fetch)
# The feed against a misbehaving council, end to end inside one process.
kerbday_test(council_faults_test SOURCES tests/council_faults_test.cpp DEPS kerbday_feed)
foreach(t http_client_test fetch_test council_faults_test)
  if(TARGET ${t})
    add_dependencies(${t} kerbday_standin)
    target_compile_definitions(${t} PRIVATE KERBDAY_STANDIN_PATH="$<TARGET_FILE:kerbday_standin>")
  endif()
endforeach()
foreach(t fetch_test council_faults_test)
  if(TARGET ${t})
    target_compile_definitions(${t} PRIVATE KERBDAY_COUNCIL_ORIGIN="${KERBDAY_COUNCIL_ORIGIN}")
  endif()
endforeach()
# Asio's fences are fine under the thread sanitizer; only its warning is not.
if(KERBDAY_SANITIZE MATCHES "thread")
  target_compile_options(kerbday_standin PRIVATE -Wno-tsan)
endif()
