// libcurl linked into the program: the table of its functions, filled at
// compile time, for the HTTPS client's calls through curl().
#include "platform/curl_library.hpp"

#include <string>

namespace kerbday {

namespace {

const CurlLibrary kLinked{
    ::curl_global_init, ::curl_version_info, ::curl_easy_init, ::curl_easy_cleanup,
    ::curl_easy_reset, ::curl_easy_setopt, ::curl_easy_getinfo, ::curl_easy_strerror,
    ::curl_multi_init, ::curl_multi_cleanup, ::curl_multi_setopt, ::curl_multi_add_handle,
    ::curl_multi_remove_handle, ::curl_multi_perform, ::curl_multi_poll, ::curl_multi_info_read,
    ::curl_url, ::curl_url_dup, ::curl_url_cleanup, ::curl_url_set, ::curl_url_get,
    ::curl_url_strerror, ::curl_slist_append, ::curl_slist_free_all, ::curl_free};

// curl_global_init once; empty when it succeeded.
const std::string& initialised() {
  static const std::string why = [] {
    CURLcode rc = ::curl_global_init(CURL_GLOBAL_ALL);
    return rc == CURLE_OK ? std::string()
                          : "curl_global_init failed (code " + std::to_string(static_cast<int>(rc)) + ")";
  }();
  return why;
}

}  // namespace

const CurlLibrary* loadCurl(std::string* why) {
  if (!initialised().empty()) {
    if (why != nullptr) *why = initialised();
    return nullptr;
  }
  return &kLinked;
}

const CurlLibrary& curl() { return kLinked; }

}  // namespace kerbday
