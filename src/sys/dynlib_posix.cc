/*
 * Opens shared libraries with dlopen and looks up their symbols. Curl loads libcurl, binds every
 * listed function and runs the global init once. A function-local static keeps the result, success
 * or error, and every call returns that result.
 */
#include <dlfcn.h>

#include "sys/dynlib.h"

namespace velna::sys {

Result<DynLib> DynLib::Open(const char* name) {
  void* h = dlopen(name, RTLD_NOW | RTLD_LOCAL);
  if (!h) return std::unexpected(Error(dlerror()));
  return DynLib(h, name);
}

Result<void*> DynLib::Symbol(const char* symbol) const {
  dlerror();
  void* p = dlsym(handle_, symbol);
  // A null address counts as missing, and dlerror's text is not used.
  if (!p) return std::unexpected(base::Errorf("{}: no symbol {}", name_, symbol));
  return p;
}

Result<const CurlLib*> Curl() {
  static const Result<const CurlLib*> lib = []() -> Result<const CurlLib*> {
    static CurlLib l;
    DynLib so = TRY(DynLib::Open("libcurl.so.4"));
#define VELNA_CURL_BIND(f) TRY(Bind(so, "curl_" #f, l.f));
    VELNA_CURL_FUNCTIONS(VELNA_CURL_BIND)
#undef VELNA_CURL_BIND
    if (CURLcode rc = l.global_init(CURL_GLOBAL_DEFAULT); rc != CURLE_OK)
      return std::unexpected(base::Errorf("curl: {}", l.easy_strerror(rc)));
    return &l;
  }();
  return lib;
}

}  // namespace velna::sys
