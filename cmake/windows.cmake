# The libraries of the Windows build, cross-compiled with mingw-w64
# (cmake/toolchain-mingw.cmake) or built natively in MSYS2: libcurl (Schannel,
# zlib) and gumbo from CMAKE_PREFIX_PATH, Boost's headers, and GoogleTest
# built for the target. Offers the same names the Linux build finds:
# kerbday_curl, kerbday_gumbo, Boost::boost, ZLIB::ZLIB, Threads::Threads,
# GTest::gmock and GTest::gtest_main, and KERBDAY_SOCKET_LIBS for the units
# that use Winsock.
enable_language(C)

# Windows 10 and later; Asio reads this too.
add_compile_definitions(_WIN32_WINNT=0x0A00 WIN32_LEAN_AND_MEAN NOMINMAX)

# One file that runs alone: the C and C++ runtimes, winpthread, libcurl,
# gumbo and zlib all linked in.
add_link_options(-static)
set(ZLIB_USE_STATIC_LIBS ON)
set(CURL_USE_STATIC_LIBS ON)
find_package(Threads REQUIRED)
find_package(ZLIB REQUIRED)
find_package(CURL 8 CONFIG REQUIRED)
add_library(kerbday_curl INTERFACE)
if(TARGET CURL::libcurl_static)
  target_link_libraries(kerbday_curl INTERFACE CURL::libcurl_static)
else()
  target_link_libraries(kerbday_curl INTERFACE CURL::libcurl)
endif()
find_path(GUMBO_INCLUDE_DIR gumbo.h REQUIRED)
find_library(GUMBO_LIBRARY NAMES libgumbo.a gumbo REQUIRED)
add_library(kerbday_gumbo INTERFACE)
target_include_directories(kerbday_gumbo SYSTEM INTERFACE "${GUMBO_INCLUDE_DIR}")
target_link_libraries(kerbday_gumbo INTERFACE "${GUMBO_LIBRARY}")
set(KERBDAY_SOCKET_LIBS ws2_32 mswsock)

# Boost (Asio, Beast) is header-only here. Cross-compiling, its headers live
# among the host's: expose only that directory to the cross compiler.
if(CMAKE_CROSSCOMPILING)
  set(KERBDAY_BOOST_INCLUDE "/usr/include/boost" CACHE PATH "Boost headers")
  set(_boost_include "${PROJECT_BINARY_DIR}/boost-include")
  if(EXISTS "${KERBDAY_BOOST_INCLUDE}/version.hpp" AND NOT EXISTS "${_boost_include}/boost")
    file(MAKE_DIRECTORY "${_boost_include}")
    file(CREATE_LINK "${KERBDAY_BOOST_INCLUDE}" "${_boost_include}/boost" SYMBOLIC)
  endif()
else()
  find_path(_boost_include boost/asio.hpp REQUIRED)
endif()
add_library(Boost::boost INTERFACE IMPORTED)
set_target_properties(Boost::boost PROPERTIES INTERFACE_INCLUDE_DIRECTORIES "${_boost_include}"
                                              INTERFACE_SYSTEM_INCLUDE_DIRECTORIES "${_boost_include}")

if(KERBDAY_TESTS)
  # GoogleTest built for the target from Debian's sources (MSYS2: its package).
  set(KERBDAY_GOOGLETEST_SOURCE "/usr/src/googletest" CACHE PATH "GoogleTest sources")
  if(EXISTS "${KERBDAY_GOOGLETEST_SOURCE}/CMakeLists.txt")
    set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
    set(BUILD_GMOCK ON CACHE BOOL "" FORCE)
    add_subdirectory("${KERBDAY_GOOGLETEST_SOURCE}" googletest EXCLUDE_FROM_ALL SYSTEM)
  else()
    find_package(GTest REQUIRED)
  endif()
endif()
