# The warnings every target of our own is compiled with, in one place for the
# native builds, the fuzzers and the Windows cross build:
#   include(<source root>/cmake/warnings.cmake)
#   kerbday_warnings(target)
# KERBDAY_WERROR turns them into errors (scripts/test sets it; CI fails on any).
include_guard(GLOBAL)

option(KERBDAY_WERROR "Treat compiler warnings as errors" OFF)

set(KERBDAY_WARNING_FLAGS
    -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor -Wcast-qual -Wformat=2 -Wundef)

function(kerbday_warnings target)
  target_compile_options(${target} PRIVATE ${KERBDAY_WARNING_FLAGS})
  if(KERBDAY_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
endfunction()
