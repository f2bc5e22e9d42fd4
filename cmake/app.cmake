# The server record, the feed, the middleware, start-up and the executable.
kerbday_unit(kerbday_server_core SOURCES src/server.cpp DEPS kerbday_log kerbday_collection)
