// libcurl, loaded when the first request needs it rather than at start.
// Linked in, it and the TLS, compression, naming and login libraries it
// brings add some ten megabytes to a service that answers from its cache for
// days between fetches; loaded on demand, they cost nothing until then.
#pragma once

#include <curl/curl.h>

#include <string>
#include <type_traits>

namespace kerbday {

// The libcurl functions the HTTPS client calls.
struct CurlLibrary {
  decltype(&::curl_global_init) global_init;
  decltype(&::curl_version_info) version_info;
  decltype(&::curl_easy_init) easy_init;
  decltype(&::curl_easy_cleanup) easy_cleanup;
  decltype(&::curl_easy_reset) easy_reset;
  decltype(&::curl_easy_setopt) easy_setopt;
  decltype(&::curl_easy_getinfo) easy_getinfo;
  decltype(&::curl_easy_strerror) easy_strerror;
  decltype(&::curl_multi_init) multi_init;
  decltype(&::curl_multi_cleanup) multi_cleanup;
  decltype(&::curl_multi_setopt) multi_setopt;
  decltype(&::curl_multi_add_handle) multi_add_handle;
  decltype(&::curl_multi_remove_handle) multi_remove_handle;
  decltype(&::curl_multi_perform) multi_perform;
  decltype(&::curl_multi_poll) multi_poll;
  decltype(&::curl_multi_info_read) multi_info_read;
  decltype(&::curl_url) url;
  decltype(&::curl_url_dup) url_dup;
  decltype(&::curl_url_cleanup) url_cleanup;
  decltype(&::curl_url_set) url_set;
  decltype(&::curl_url_get) url_get;
  decltype(&::curl_url_strerror) url_strerror;
  decltype(&::curl_slist_append) slist_append;
  decltype(&::curl_slist_free_all) slist_free_all;
  decltype(&::curl_free) free;
};

// Loads and initialises libcurl, once for the process: the library, or null
// with the reason in *why (the same reason on every later call).
const CurlLibrary* loadCurl(std::string* why);

// The library loadCurl loaded. Only for code that runs after it succeeded.
const CurlLibrary& curl();

// curl_easy_setopt with the value checked against the kind the option's
// number gives it: a variadic call passes the value as it is, and libcurl
// reads it as that kind.
template <CURLoption O, class T>
CURLcode setopt(CURL* e, T value) {
  if constexpr (O < CURLOPTTYPE_OBJECTPOINT)
    static_assert(std::is_same_v<T, long>, "this option takes a long");
  else if constexpr (O < CURLOPTTYPE_FUNCTIONPOINT)
    static_assert(std::is_pointer_v<T> || std::is_null_pointer_v<T>, "this option takes a pointer");
  else if constexpr (O < CURLOPTTYPE_OFF_T)
    static_assert(std::is_function_v<std::remove_pointer_t<T>>, "this option takes a function");
  else if constexpr (O < CURLOPTTYPE_BLOB)
    static_assert(std::is_same_v<T, curl_off_t>, "this option takes a curl_off_t");
  else
    static_assert(std::is_same_v<T, curl_blob*>, "this option takes a blob");
  return curl().easy_setopt(e, O, value);
}

}  // namespace kerbday
