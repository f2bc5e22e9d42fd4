# The HTTP router.
kerbday_unit(kerbday_router SOURCES src/platform/router.cpp DEPS kerbday_base)
