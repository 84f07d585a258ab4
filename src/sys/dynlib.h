// Shared libraries opened on first use, for what only some commands need: a run that never
// needs one (a serving node above all) maps neither it nor the libraries it brings along.
#pragma once

#include <curl/curl.h>

#include <string>

#include "base/error.h"

namespace velna::sys {

using base::Error;
using base::Result;

// An open shared library; it stays open for the rest of the run.
class DynLib {
 public:
  // Opens the library by its file name ("libcurl.so.4"), resolving all its symbols at once.
  static Result<DynLib> Open(const char* name);
  // The address of the symbol, or an error naming it and the library.
  Result<void*> Symbol(const char* symbol) const;

 private:
  DynLib(void* handle, std::string name) : handle_(handle), name_(std::move(name)) {}
  void* handle_;
  std::string name_;
};

// Fills each function pointer of a table from the library's symbol of the same name.
template <class F>
Error Bind(const DynLib& lib, const char* symbol, F& slot) {
  auto p = lib.Symbol(symbol);
  if (!p) return p.error();
  slot = reinterpret_cast<F>(*p);
  return {};
}

// The functions of libcurl that this program calls, without their "curl_" prefix (the name
// "curl_easy_setopt" is a macro of curl.h's type checks).
// clang-format off
#define VELNA_CURL_FUNCTIONS(X)                                                  \
  X(global_init) X(easy_init) X(easy_cleanup) X(easy_setopt) X(easy_perform)     \
  X(easy_strerror) X(slist_append) X(slist_free_all) X(url) X(url_cleanup)       \
  X(url_set) X(url_get) X(url_strerror) X(free)
// clang-format on

struct CurlLib {
#define VELNA_CURL_SLOT(f) decltype(&::curl_##f) f = nullptr;
  VELNA_CURL_FUNCTIONS(VELNA_CURL_SLOT)
#undef VELNA_CURL_SLOT
};

// libcurl, loaded and globally initialised on the first call; later calls give the same
// outcome.
Result<const CurlLib*> Curl();

}  // namespace velna::sys
