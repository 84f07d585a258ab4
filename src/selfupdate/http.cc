#include "selfupdate/http.h"

#include <curl/curl.h>

#include <algorithm>
#include <charconv>
#include <memory>
#include <mutex>

#include "base/strings.h"
#include "selfupdate/url.h"
#include "sys/env.h"

namespace velna::selfupdate {

namespace {

struct EasyFree {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct ListFree {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using List = std::unique_ptr<curl_slist, ListFree>;

List makeList(const std::vector<std::string>& items) {
  curl_slist* l = nullptr;
  for (const auto& s : items) l = curl_slist_append(l, s.c_str());
  return List(l);
}

std::string_view reason(int code) {
  switch (code) {
    case 200: return "OK";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 410: return "Gone";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    default: return "";
  }
}

// One exchange's state, shared with libcurl's callbacks.
struct Exchange {
  const base::Context* ctx;
  size_t limit;
  const std::function<void(size_t)>* onBody;
  int status = 0;
  std::string statusText, location;
  std::string body;
  bool stopped = false;  // we ended the transfer on purpose
};

size_t onHeader(char* data, size_t, size_t n, void* p) {
  auto& x = *static_cast<Exchange*>(p);
  std::string_view line(data, n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {  // a new response begins
    x.location.clear();
    size_t sp = line.find(' ');
    std::string_view rest = sp == line.npos ? "" : line.substr(sp + 1);
    int code = 0;
    std::from_chars(rest.data(), rest.data() + std::min<size_t>(rest.size(), 3), code);
    x.status = code;
    std::string_view why = rest.size() > 4 ? base::TrimSpace(rest.substr(4)) : "";
    if (why.empty()) why = reason(code);
    x.statusText = std::to_string(code);
    if (!why.empty()) x.statusText += " " + std::string(why);
  } else if (size_t colon = line.find(':');
             colon != line.npos && base::EqualFoldASCII(line.substr(0, colon), "location")) {
    x.location = std::string(base::TrimSpace(line.substr(colon + 1)));
  }
  return n;
}

size_t onData(char* data, size_t, size_t n, void* p) {
  auto& x = *static_cast<Exchange*>(p);
  if (x.status != 200) {  // nobody reads an error page or a redirect's body
    x.stopped = true;
    return 0;
  }
  size_t take = std::min(n, x.limit - x.body.size());
  x.body.append(data, take);
  if (take && *x.onBody) (*x.onBody)(take);
  if (take < n) {  // past the limit: what was read is all the caller wants
    x.stopped = true;
    return 0;
  }
  return n;
}

int onProgress(void* p, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<Exchange*>(p)->ctx->Canceled() ? 1 : 0;
}

bool redirects(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

}  // namespace

base::Result<Response> Get(const base::Context& ctx, const Client& client, std::string url,
                           const std::vector<std::string>& headers, size_t limit,
                           const std::function<void(size_t)>& onBody) {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  auto deadline = std::chrono::steady_clock::now() + client.Timeout;
  List headerList = makeList(headers), pins = makeList(client.Resolve);
  // Proxies from the environment serve other hosts; this machine is reached directly, as Go's
  // client does.
  std::string noProxy = sys::Getenv("no_proxy");
  if (noProxy.empty()) noProxy = sys::Getenv("NO_PROXY");
  noProxy += (noProxy.empty() ? "" : ",") + std::string("localhost,127.0.0.0/8,::1");
  for (const auto& pin : client.Resolve)  // a pinned host is reached at its pinned address
    noProxy += "," + pin.substr(0, pin.find(':'));
  for (int hop = 0;; ++hop) {
    ParsedURL parsed = TRY(parseChecked(url));
    std::unique_ptr<CURL, EasyFree> h(curl_easy_init());
    if (!h) return std::unexpected(base::Error("out of memory"));
    Exchange x{.ctx = &ctx, .limit = limit, .onBody = &onBody};
    char errors[CURL_ERROR_SIZE] = "";
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    CURL* c = h.get();
    curl_easy_setopt(c, CURLOPT_CURLU, parsed.get());
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);  // followed below, each hop checked
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<int64_t>(left.count(), 1)));
    curl_easy_setopt(c, CURLOPT_NOPROXY, noProxy.c_str());
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, headerList.get());
    if (pins) curl_easy_setopt(c, CURLOPT_RESOLVE, pins.get());
    if (!client.CAFile.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, client.CAFile.c_str());
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errors);
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, onHeader);
    curl_easy_setopt(c, CURLOPT_HEADERDATA, &x);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, onData);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &x);
    curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, onProgress);
    curl_easy_setopt(c, CURLOPT_XFERINFODATA, &x);
    curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
    CURLcode rc = curl_easy_perform(c);
    if (rc != CURLE_OK && !(rc == CURLE_WRITE_ERROR && x.stopped)) {
      if (rc == CURLE_ABORTED_BY_CALLBACK && ctx.Err())
        return std::unexpected(base::Wrapf(ctx.Err(), "Get {}: {}", base::Quote(url), ctx.Err()));
      return std::unexpected(
          base::Errorf("Get {}: {}", base::Quote(url), *errors ? errors : curl_easy_strerror(rc)));
    }
    if (!(redirects(x.status) && !x.location.empty()))
      return Response{x.status, std::move(x.statusText), std::move(x.body)};
    if (hop == kMaxRedirects)
      return std::unexpected(base::Errorf("Get {}: stopped after {} redirects",
                                          base::Quote(resolveReference(url, x.location)),
                                          kMaxRedirects));
    url = TRY(resolve(url, x.location));
  }
}

}  // namespace velna::selfupdate
