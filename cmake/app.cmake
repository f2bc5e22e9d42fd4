# The server record, the feed, the middleware, start-up and the executable.
kerbday_unit(kerbday_server_core WINDOWS SOURCES src/server.cpp src/kept_log.cpp DEPS kerbday_log kerbday_collection)
kerbday_unit(kerbday_feed WINDOWS
  SOURCES src/middleware.cpp src/feed.cpp src/refresh.cpp src/routes.cpp
  DEPS kerbday_server_core kerbday_parser kerbday_fetch kerbday_router kerbday_ical)

# Every unit of the service in one library target, for whoever links it whole.
add_library(kerbday_core INTERFACE)
target_link_libraries(kerbday_core INTERFACE
  kerbday_feed kerbday_flag kerbday_command_line kerbday_http_server kerbday_http_client kerbday_console)

add_executable(kerbday src/main.cpp)
target_link_libraries(kerbday PRIVATE kerbday_core)
kerbday_warnings(kerbday)
if(WIN32)
  # wmain, so that the command line arrives whole in UTF-16 rather than in
  # the ANSI code page.
  target_link_options(kerbday PRIVATE -municode)
  # The ZIP holds the program at its top.
  install(TARGETS kerbday RUNTIME DESTINATION .)
else()
  install(TARGETS kerbday RUNTIME DESTINATION bin)
endif()

kerbday_test(middleware_test WINDOWS SOURCES tests/middleware_test.cpp DEPS kerbday_feed kerbday_http_server
  LABELS concurrency)
kerbday_test(feed_test WINDOWS SOURCES tests/feed_test.cpp DEPS kerbday_feed LABELS concurrency)
if(TARGET feed_test AND TARGET kerbday_standin)
  add_dependencies(feed_test kerbday_standin)
endif()
kerbday_test(kept_log_test WINDOWS SOURCES tests/kept_log_test.cpp DEPS kerbday_server_core)
kerbday_test(refresh_test WINDOWS SOURCES tests/refresh_test.cpp DEPS kerbday_feed)
kerbday_test(startup_test SOURCES tests/startup_test.cpp DEPS kerbday_http_server Threads::Threads)
if(TARGET startup_test)
  add_dependencies(startup_test kerbday)
endif()
kerbday_test(e2e_test SOURCES tests/e2e_test.cpp DEPS Threads::Threads)
if(TARGET e2e_test)
  add_dependencies(e2e_test kerbday kerbday_standin)
  target_compile_definitions(e2e_test PRIVATE
    KERBDAY_PUBLISHER_DOMAIN="${KERBDAY_PUBLISHER_DOMAIN}"
    KERBDAY_STANDIN_PATH="$<TARGET_FILE:kerbday_standin>")
endif()
