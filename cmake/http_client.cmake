# The HTTPS client (libcurl), the council fetch, and the stand-in council.
kerbday_unit(kerbday_http_client WINDOWS
  SOURCES src/platform/http_client.cpp src/platform/http_client_failure.cpp
    src/platform/http_client_proxy.cpp src/platform/http_client_redirect.cpp
    src/platform/http_client_socket.cpp src/platform/http_client_transfer.cpp
    src/platform/http_client_gzip.cpp
  DEPS kerbday_base kerbday_curl ZLIB::ZLIB Threads::Threads ${KERBDAY_SOCKET_LIBS})
kerbday_unit(kerbday_fetch WINDOWS SOURCES src/fetch.cpp DEPS kerbday_http_client)
target_compile_definitions(kerbday_fetch PRIVATE
  KERBDAY_COUNCIL_ORIGIN="${KERBDAY_COUNCIL_ORIGIN}")

# The stand-in council: HTTPS job-list pages from files and a CONNECT proxy.
# It lands at the top of the build tree so tests and scripts find it at
# <build>/standin_council. It is a Linux program; the Windows test programs
# run the Linux build's (under wine, through KERBDAY_STANDIN).
if(NOT WIN32)
  add_executable(kerbday_standin
    tools/standin_council/main.cpp tools/standin_council/certs.cpp)
  set_target_properties(kerbday_standin PROPERTIES
    OUTPUT_NAME standin_council RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR})
  target_link_libraries(kerbday_standin PRIVATE
    Boost::boost OpenSSL::SSL OpenSSL::Crypto ZLIB::ZLIB Threads::Threads)
  target_compile_definitions(kerbday_standin PRIVATE
    KERBDAY_COUNCIL_ORIGIN="${KERBDAY_COUNCIL_ORIGIN}")
  kerbday_warnings(kerbday_standin)
  # Asio, Beast and OpenSSL glue under the sanitizers take minutes to compile,
  # and the stand-in is not what the tests examine.
  kerbday_without_sanitizers(kerbday_standin)
endif()

kerbday_test(http_client_test WINDOWS SOURCES tests/http_client_test.cpp
  DEPS kerbday_http_client LABELS concurrency)
kerbday_test(fetch_test WINDOWS SOURCES tests/fetch_test.cpp DEPS kerbday_fetch)
# The feed against a misbehaving council, end to end inside one process.
kerbday_test(council_faults_test WINDOWS SOURCES tests/council_faults_test.cpp DEPS kerbday_feed)
foreach(t http_client_test fetch_test council_faults_test)
  if(TARGET ${t} AND TARGET kerbday_standin)
    add_dependencies(${t} kerbday_standin)
    target_compile_definitions(${t} PRIVATE KERBDAY_STANDIN_PATH="$<TARGET_FILE:kerbday_standin>")
  endif()
endforeach()
foreach(t fetch_test council_faults_test)
  if(TARGET ${t})
    target_compile_definitions(${t} PRIVATE KERBDAY_COUNCIL_ORIGIN="${KERBDAY_COUNCIL_ORIGIN}")
  endif()
endforeach()
