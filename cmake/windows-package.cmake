# The Windows package: kerbday-<version>-win64.zip holding kerbday.exe, how to
# run it (README-windows.txt) and the licence texts of what the program links
# in. Made with `cpack -G ZIP` in the Windows build tree.
#
# The licence files default to the third-party sources beside the project and
# Debian's copyright files of the cross toolchain; an MSYS2 build points them
# at its packages' (ucrt64/share/licenses/...).
set(_third_party "${PROJECT_SOURCE_DIR}/../shared/third_party")
set(KERBDAY_CURL_LICENSE "${_third_party}/curl-8.21.0/COPYING" CACHE FILEPATH "libcurl's licence")
set(KERBDAY_GUMBO_LICENSE "${_third_party}/gumbo-0.10.1/COPYING" CACHE FILEPATH "gumbo's licence")
set(KERBDAY_ZLIB_LICENSE "/usr/share/doc/libz-mingw-w64-dev/copyright" CACHE FILEPATH "zlib's licence")
set(KERBDAY_MINGW_LICENSES
    "/usr/share/doc/mingw-w64-x86-64-dev/copyright;/usr/share/doc/gcc-mingw-w64-base/copyright"
    CACHE STRING "Licences of the mingw-w64 runtime, winpthreads, libgcc and libstdc++")

set(_licenses "${PROJECT_BINARY_DIR}/licenses")
file(MAKE_DIRECTORY "${_licenses}")
foreach(pair curl:KERBDAY_CURL_LICENSE gumbo:KERBDAY_GUMBO_LICENSE zlib:KERBDAY_ZLIB_LICENSE)
  string(REPLACE ":" ";" pair "${pair}")
  list(GET pair 0 name)
  list(GET pair 1 var)
  if(NOT EXISTS "${${var}}")
    message(FATAL_ERROR "${var}: ${${var}} not found")
  endif()
  configure_file("${${var}}" "${_licenses}/${name}.txt" COPYONLY)
endforeach()
# The runtime's texts in one file, each under the name of where it came from.
set(_mingw "")
foreach(f IN LISTS KERBDAY_MINGW_LICENSES)
  if(NOT EXISTS "${f}")
    message(FATAL_ERROR "KERBDAY_MINGW_LICENSES: ${f} not found")
  endif()
  file(READ "${f}" _text)
  string(APPEND _mingw "==== ${f}\n\n${_text}\n")
endforeach()
file(WRITE "${_licenses}/mingw-w64.txt" "${_mingw}")

install(FILES "${PROJECT_SOURCE_DIR}/packaging/README-windows.txt" DESTINATION .)
install(FILES "${_licenses}/curl.txt" "${_licenses}/gumbo.txt" "${_licenses}/zlib.txt"
              "${_licenses}/mingw-w64.txt"
        DESTINATION licenses)

set(CPACK_GENERATOR ZIP)
set(CPACK_PACKAGE_NAME kerbday)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_SYSTEM_NAME win64)
set(CPACK_STRIP_FILES ON)
set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY ON)
include(CPack)
