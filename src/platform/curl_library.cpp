/*
 * Finds libcurl at run time, fills a table of function pointers by symbol name, checks the version
 * and initialises the library. load goes through these stages in order and returns after the first
 * that fails, leaving a reason; loaded keeps its one result in a function-local static that
 * loadCurl and curl both read. A recorded failure therefore lasts as long as a success: later
 * calls report it without trying again. curl hands out the table without looking at the reason, so
 * loadCurl must have returned non-null first.
 */
#include "platform/curl_library.hpp"

#include <dlfcn.h>

#include <cstdio>

namespace kerbday {

namespace {

// The soname of libcurl's ABI, the same since 2006.
constexpr const char* kSoname = "libcurl.so.4";

// When why is set, lib may be only partly filled and must not be called through.
struct Loaded {
  CurlLibrary lib{};
  std::string why;  // empty when lib is usable
};

// Looks name up; the first one missing becomes the reason.
template <class F>
void bind(void* handle, const char* name, F& fn, std::string& why) {
  // F comes from the table's field, so a name paired with the wrong field still compiles and goes
  // wrong only when called.
  fn = reinterpret_cast<F>(::dlsym(handle, name));
  if (fn == nullptr && why.empty()) why = std::string(kSoname) + " lacks " + name;
}

// Unpacks one byte each for major, minor and patch: 0x075800 gives 7.88.0.
std::string versionText(unsigned v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%u.%u.%u", (v >> 16) & 0xff, (v >> 8) & 0xff, v & 0xff);
  return buf;
}

Loaded load() {
  Loaded r;
  // Never closed: libcurl and OpenSSL stay until the process ends.
  void* h = ::dlopen(kSoname, RTLD_NOW | RTLD_LOCAL);
  if (h == nullptr) {
    // Read once into e, as dlerror clears its message on returning it.
    const char* e = ::dlerror();
    r.why = e != nullptr ? e : std::string("cannot load ") + kSoname;
    return r;
  }
  CurlLibrary& l = r.lib;
  std::string& why = r.why;
  // Each field of the table needs a line here: lib starts zeroed, so one left out would stay null
  // with no reason recorded.
  bind(h, "curl_global_init", l.global_init, why);
  bind(h, "curl_version_info", l.version_info, why);
  bind(h, "curl_easy_init", l.easy_init, why);
  bind(h, "curl_easy_cleanup", l.easy_cleanup, why);
  bind(h, "curl_easy_reset", l.easy_reset, why);
  bind(h, "curl_easy_setopt", l.easy_setopt, why);
  bind(h, "curl_easy_getinfo", l.easy_getinfo, why);
  bind(h, "curl_easy_strerror", l.easy_strerror, why);
  bind(h, "curl_multi_init", l.multi_init, why);
  bind(h, "curl_multi_cleanup", l.multi_cleanup, why);
  bind(h, "curl_multi_setopt", l.multi_setopt, why);
  bind(h, "curl_multi_add_handle", l.multi_add_handle, why);
  bind(h, "curl_multi_remove_handle", l.multi_remove_handle, why);
  bind(h, "curl_multi_perform", l.multi_perform, why);
  bind(h, "curl_multi_poll", l.multi_poll, why);
  bind(h, "curl_multi_info_read", l.multi_info_read, why);
  bind(h, "curl_url", l.url, why);
  bind(h, "curl_url_dup", l.url_dup, why);
  bind(h, "curl_url_cleanup", l.url_cleanup, why);
  bind(h, "curl_url_set", l.url_set, why);
  bind(h, "curl_url_get", l.url_get, why);
  bind(h, "curl_url_strerror", l.url_strerror, why);
  bind(h, "curl_slist_append", l.slist_append, why);
  bind(h, "curl_slist_free_all", l.slist_free_all, why);
  bind(h, "curl_free", l.free, why);
  // Must come before the first call through the table, whose pointers may be null until here.
  if (!why.empty()) return r;

  // Options and behaviour this client relies on arrived up to the release
  // it was built against; an older library could accept them silently.
  const curl_version_info_data* v = l.version_info(CURLVERSION_NOW);
  if (v == nullptr || v->version_num < LIBCURL_VERSION_NUM) {
    r.why = std::string(kSoname) + " is version " + (v != nullptr ? v->version : "unknown") +
            ", older than " + versionText(LIBCURL_VERSION_NUM);
    return r;
  }
  // Comes last, so a library turned down above is not initialised.
  if (CURLcode rc = l.global_init(CURL_GLOBAL_ALL); rc != CURLE_OK)
    r.why = std::string("curl_global_init failed (code ") + std::to_string(static_cast<int>(rc)) + ")";
  return r;
}

// Threads that arrive during the first call wait for it and then share its result.
const Loaded& loaded() {
  static const Loaded once = load();
  return once;
}

}  // namespace

const CurlLibrary* loadCurl(std::string* why) {
  const Loaded& l = loaded();
  if (!l.why.empty()) {
    if (why != nullptr) *why = l.why;
    return nullptr;
  }
  return &l.lib;
}

const CurlLibrary& curl() { return loaded().lib; }

}  // namespace kerbday
