# The HTTP router.
kerbday_unit(kerbday_router WINDOWS SOURCES src/platform/router.cpp DEPS kerbday_base)

kerbday_test(router_test WINDOWS SOURCES tests/router_test.cpp DEPS kerbday_router LABELS concurrency)
