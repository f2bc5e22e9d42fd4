# The server record, the feed, the middleware, start-up and the executable.
kerbday_unit(kerbday_server_core SOURCES src/server.cpp DEPS kerbday_log kerbday_collection)
kerbday_unit(kerbday_feed
  SOURCES src/middleware.cpp src/feed.cpp src/routes.cpp
  DEPS kerbday_server_core kerbday_parser kerbday_fetch kerbday_router kerbday_ical)

kerbday_test(middleware_test SOURCES tests/middleware_test.cpp DEPS kerbday_feed LABELS concurrency)
kerbday_test(feed_test SOURCES tests/feed_test.cpp DEPS kerbday_feed LABELS concurrency)
