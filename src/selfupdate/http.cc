/*
 * Performs an HTTP GET through libcurl loaded at run time, following redirects by hand so that
 * each hop's URL goes through parseChecked. Each hop gets a fresh easy handle and an Exchange
 * shared by three callbacks: the header callback records the status and Location, the data
 * callback keeps up to limit bytes of a 200 body and reports each added count to onBody, and the
 * progress callback aborts when the context is canceled. A single deadline taken from
 * client.Timeout covers all hops together, and the proxy exclusions and resolve pins are built
 * once and reused on each hop.
 */
#include "selfupdate/http.h"

#include <algorithm>
#include <charconv>
#include <memory>
#include <mutex>

#include "base/strings.h"
#include "selfupdate/url.h"
#include "sys/dynlib.h"
#include "sys/env.h"

namespace velna::selfupdate {

namespace {

// Made only once libcurl has loaded.
const sys::CurlLib& curl() { return *sys::Curl().value(); }

struct EasyFree {
  void operator()(CURL* h) const { curl().easy_cleanup(h); }
};
struct ListFree {
  void operator()(curl_slist* l) const { curl().slist_free_all(l); }
};
using List = std::unique_ptr<curl_slist, ListFree>;

// Items are appended in order; no items give a null list, which Get then treats as no pins.
List makeList(const std::vector<std::string>& items) {
  curl_slist* l = nullptr;
  for (const auto& s : items) l = curl().slist_append(l, s.c_str());
  return List(l);
}

// Supplies a reason only when the status line carries none, as HTTP/2 lines do: "HTTP/2 404"
// becomes "404 Not Found", while an unlisted code keeps just its number.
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

// Called for each header line of every response in the transfer, interim ones included; returning
// n tells libcurl the line was taken.
size_t onHeader(char* data, size_t, size_t n, void* p) {
  auto& x = *static_cast<Exchange*>(p);
  std::string_view line(data, n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {  // a new response begins
    // Cleared at each status line so a Location from an earlier response in the same transfer is
    // not reused.
    x.location.clear();
    size_t sp = line.find(' ');
    std::string_view rest = sp == line.npos ? "" : line.substr(sp + 1);
    int code = 0;
    // Only up to three digits after the first space are read: "HTTP/1.1 302 Found" gives 302, and
    // the text from offset 4 of the rest gives "Found".
    std::from_chars(rest.data(), rest.data() + std::min<size_t>(rest.size(), 3), code);
    x.status = code;
    std::string_view why = rest.size() > 4 ? base::TrimSpace(rest.substr(4)) : "";
    if (why.empty()) why = reason(code);
    x.statusText = std::to_string(code);
    if (!why.empty()) x.statusText.append(" ").append(why);
  } else if (size_t colon = line.find(':');
             colon != line.npos && base::EqualFoldASCII(line.substr(0, colon), "location")) {
    x.location = std::string(base::TrimSpace(line.substr(colon + 1)));
  }
  return n;
}

size_t onData(char* data, size_t, size_t n, void* p) {
  auto& x = *static_cast<Exchange*>(p);
  // Returning less than n makes libcurl fail with CURLE_WRITE_ERROR; stopped lets Get tell this
  // deliberate end from a real failure.
  if (x.status != 200) {  // nobody reads an error page or a redirect's body
    x.stopped = true;
    return 0;
  }
  // This never underflows, because body is never allowed to grow past limit.
  size_t take = std::min(n, x.limit - x.body.size());
  x.body.append(data, take);
  if (take && *x.onBody) (*x.onBody)(take);
  // With limit 10, 8 bytes held and a 5-byte chunk, take is 2, the body ends at 10 and the
  // transfer stops.
  if (take < n) {  // past the limit: what was read is all the caller wants
    x.stopped = true;
    return 0;
  }
  return n;
}

int onProgress(void* p, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  // A non-zero return aborts the transfer with CURLE_ABORTED_BY_CALLBACK; Get sets NOPROGRESS to 0
  // so this is called at all.
  return static_cast<Exchange*>(p)->ctx->Canceled() ? 1 : 0;
}

bool redirects(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

}  // namespace

base::Result<Response> Get(const base::Context& ctx, const Client& client, std::string url,
                           const std::vector<std::string>& headers, size_t limit,
                           const std::function<void(size_t)>& onBody) {
  const sys::CurlLib& lib = *TRY(sys::Curl());
  // One deadline for every hop: each hop's timeout is only what is left of it.
  auto deadline = std::chrono::steady_clock::now() + client.Timeout;
  List headerList = makeList(headers), pins = makeList(client.Resolve);
  // Proxies from the environment serve other hosts; this machine is reached directly, as Go's
  // client does.
  std::string noProxy = sys::Getenv("no_proxy");
  if (noProxy.empty()) noProxy = sys::Getenv("NO_PROXY");
  noProxy.append(noProxy.empty() ? "" : ",").append("localhost,127.0.0.0/8,::1");
  for (const auto& pin : client.Resolve)  // a pinned host is reached at its pinned address
    noProxy.append(",").append(pin, 0, pin.find(':'));
  for (int hop = 0;; ++hop) {
    // Every URL, the first included, passes parseChecked, so a redirect target it refuses is never
    // fetched.
    ParsedURL parsed = TRY(parseChecked(url));
    std::unique_ptr<CURL, EasyFree> h(lib.easy_init());
    if (!h) return std::unexpected(base::Error("out of memory"));
    Exchange x{.ctx = &ctx, .limit = limit, .onBody = &onBody};
    char errors[CURL_ERROR_SIZE] = "";
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    CURL* c = h.get();
    lib.easy_setopt(c, CURLOPT_CURLU, parsed.get());
    lib.easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    lib.easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);  // followed below, each hop checked
    // Keeps libcurl from using signals for its timeouts, which a multithreaded process needs.
    lib.easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    // Clamped to at least 1 ms because 0 would mean no timeout to libcurl; a spent deadline
    // therefore fails almost at once.
    lib.easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<int64_t>(left.count(), 1)));
    lib.easy_setopt(c, CURLOPT_NOPROXY, noProxy.c_str());
    lib.easy_setopt(c, CURLOPT_HTTPHEADER, headerList.get());
    if (pins) lib.easy_setopt(c, CURLOPT_RESOLVE, pins.get());
    if (!client.CAFile.empty()) lib.easy_setopt(c, CURLOPT_CAINFO, client.CAFile.c_str());
    lib.easy_setopt(c, CURLOPT_ERRORBUFFER, errors);
    lib.easy_setopt(c, CURLOPT_HEADERFUNCTION, onHeader);
    lib.easy_setopt(c, CURLOPT_HEADERDATA, &x);
    lib.easy_setopt(c, CURLOPT_WRITEFUNCTION, onData);
    lib.easy_setopt(c, CURLOPT_WRITEDATA, &x);
    lib.easy_setopt(c, CURLOPT_XFERINFOFUNCTION, onProgress);
    lib.easy_setopt(c, CURLOPT_XFERINFODATA, &x);
    lib.easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
    CURLcode rc = lib.easy_perform(c);
    // A write error the data callback caused on purpose (a non-200 body or the limit reached)
    // counts as success.
    if (rc != CURLE_OK && !(rc == CURLE_WRITE_ERROR && x.stopped)) {
      // A cancellation is wrapped around the context's error so callers can match on it.
      if (rc == CURLE_ABORTED_BY_CALLBACK && ctx.Err())
        return std::unexpected(base::Wrapf(ctx.Err(), "Get {}: {}", base::Quote(url), ctx.Err()));
      return std::unexpected(
          base::Errorf("Get {}: {}", base::Quote(url), *errors ? errors : lib.easy_strerror(rc)));
    }
    // A redirect status without a Location is returned like any other response.
    if (!(redirects(x.status) && !x.location.empty()))
      return Response{x.status, std::move(x.statusText), std::move(x.body)};
    // hop counts the redirects already followed, so one more redirect after kMaxRedirects fails,
    // naming where it would have led.
    if (hop == kMaxRedirects)
      return std::unexpected(base::Errorf("Get {}: stopped after {} redirects",
                                          base::Quote(resolveReference(url, x.location)),
                                          kMaxRedirects));
    // The Location is resolved against the current URL, so relative redirects work.
    url = TRY(resolve(url, x.location));
  }
}

}  // namespace velna::selfupdate
