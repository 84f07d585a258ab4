/*
 * Checks update URLs against the https-only rule and resolves references against a base URL.
 * parseChecked rejects control characters, lets libcurl parse any scheme, then passes https, or
 * plain http whose host is loopback. resolve checks the base, rejects control characters in the
 * reference, joins the two with resolveReference and checks the result again. resolveReference
 * works on text alone: split cuts each string into parts, the merge picks each part from the
 * reference or the base, and removeDotSegments collapses "." and ".." before the parts are joined
 * back.
 */
#include "selfupdate/url.h"

#include <arpa/inet.h>

#include <optional>

#include "base/strings.h"
#include "sys/dynlib.h"

namespace velna::selfupdate {

// Called only once libcurl has loaded: a parsed URL exists.
void CurlURLFree::operator()(Curl_URL* u) const { sys::Curl().value()->url_cleanup(u); }

namespace {

// True for "localhost", any IPv4 address whose first byte is 127, ::1, and IPv4-mapped IPv6
// addresses starting 127. Brackets around an IPv6 literal are stripped first, so "[::1]" passes;
// text neither inet_pton call accepts is not loopback.
bool loopback(std::string host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  if (host == "localhost") return true;  // with case, as written
  in_addr v4;
  if (inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6;
  if (inet_pton(AF_INET6, host.c_str(), &v6) != 1) return false;
  if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
  // In ::ffff:a.b.c.d the IPv4 address fills bytes 12 to 15, so byte 12 is its first byte.
  return IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127;
}

// Any failure, including a part the URL lacks, gives "", which matches neither scheme test in
// parseChecked and is not loopback.
std::string part(Curl_URL* u, CURLUPart which) {
  const sys::CurlLib& lib = *sys::Curl().value();  // u was parsed by it
  char* text = nullptr;
  if (lib.url_get(u, which, &text, 0) != CURLUE_OK || !text) return "";
  std::string out(text);
  lib.free(text);
  return out;
}

// A URI reference split into its five parts; absent parts are none, not empty.
struct Parts {
  std::optional<std::string> scheme, authority, query, fragment;
  std::string path;
};

Parts split(std::string_view s) {
  Parts p;
  if (size_t hash = s.find('#'); hash != std::string_view::npos) {
    p.fragment = std::string(s.substr(hash + 1));
    s = s.substr(0, hash);
  }
  if (size_t q = s.find('?'); q != std::string_view::npos) {
    p.query = std::string(s.substr(q + 1));
    s = s.substr(0, q);
  }
  size_t colon = s.find(':');
  if (colon != std::string_view::npos && colon > 0 && s.substr(0, colon).find('/') == s.npos) {
    std::string_view scheme = s.substr(0, colon);
    bool valid = isalpha(static_cast<unsigned char>(scheme[0]));
    for (char c : scheme)
      valid = valid && (isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.');
    if (valid) {
      p.scheme = std::string(scheme);
      s = s.substr(colon + 1);
    }
  }
  if (s.starts_with("//")) {
    size_t end = s.find('/', 2);
    if (end == std::string_view::npos) end = s.size();
    p.authority = std::string(s.substr(2, end - 2));
    s = s.substr(end);
  }
  p.path = std::string(s);
  return p;
}

void dropLastSegment(std::string& out) {
  size_t slash = out.rfind('/');
  out.resize(slash == std::string::npos ? 0 : slash);
}

// Consumes the input from the front. Dot prefixes are dropped or turned into "/", and the ".."
// forms also pop the last output segment; other text moves one segment, with its leading '/', to
// the output. Example: "/a/b/../c" outputs "/a" and then "/b"; "/../c" becomes "/c" and drops
// "/b"; "/c" follows, giving "/a/c".
std::string removeDotSegments(std::string_view in) {
  std::string out;
  while (!in.empty()) {
    if (in.starts_with("../")) {
      in.remove_prefix(3);
    } else if (in.starts_with("./")) {
      in.remove_prefix(2);
    } else if (in.starts_with("/./")) {
      in.remove_prefix(2);
    } else if (in == "/.") {
      in = "/";
    } else if (in.starts_with("/../")) {
      // Removing three characters keeps the '/' that starts the next segment.
      in.remove_prefix(3);
      dropLastSegment(out);
    } else if (in == "/..") {
      in = "/";
      dropLastSegment(out);
    } else if (in == "." || in == "..") {
      in = {};
    } else {
      size_t next = in.find('/', in[0] == '/' ? 1 : 0);
      if (next == std::string_view::npos) next = in.size();
      out += in.substr(0, next);
      in.remove_prefix(next);
    }
  }
  return out;
}

}  // namespace

// A reference with a scheme is taken whole. One with an authority keeps its own authority, path
// and query, and takes the base's scheme. An empty path keeps the base path, and the base query
// when the reference has none. Any other path is merged with the base path. The fragment is always
// the reference's.
std::string resolveReference(std::string_view baseText, std::string_view refText) {
  Parts base = split(baseText), ref = split(refText), t;
  if (ref.scheme) {
    t = ref;
    t.path = removeDotSegments(ref.path);
  } else {
    if (ref.authority) {
      t.authority = ref.authority;
      t.path = removeDotSegments(ref.path);
      t.query = ref.query;
    } else {
      if (ref.path.empty()) {
        t.path = base.path;
        t.query = ref.query ? ref.query : base.query;
      } else {
        if (ref.path[0] == '/') {
          t.path = removeDotSegments(ref.path);
        } else if (base.authority && base.path.empty()) {
          t.path = removeDotSegments("/" + ref.path);
        } else {
          // Example: base path "/dir/m.json" and reference "a/b.tar" merge to "/dir/a/b.tar". With
          // no '/' in the base path, the reference path stands alone.
          size_t slash = base.path.rfind('/');
          std::string merged =
              slash == std::string::npos ? ref.path : base.path.substr(0, slash + 1) + ref.path;
          t.path = removeDotSegments(merged);
        }
        t.query = ref.query;
      }
      t.authority = base.authority;
    }
    t.scheme = base.scheme;
  }
  t.fragment = ref.fragment;

  // Parts that are none are left out, but a present empty query or fragment still writes its '?'
  // or '#'.
  std::string out;
  if (t.scheme) out += *t.scheme + ":";
  if (t.authority) out += "//" + *t.authority;
  out += t.path;
  if (t.query) out += "?" + *t.query;
  if (t.fragment) out += "#" + *t.fragment;
  return out;
}

base::Result<ParsedURL> parseChecked(std::string_view url) {
  std::string text(url);
  const sys::CurlLib& lib = *TRY(sys::Curl());
  ParsedURL u(lib.url());
  if (!u) return std::unexpected(base::Error("out of memory"));
  for (char c : text)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
      return std::unexpected(
          base::Errorf("parse {}: invalid control character in URL", base::Quote(text)));
  // Any scheme parses, so that a refused one gets the https text rather than a parse error.
  if (CURLUcode rc = lib.url_set(u.get(), CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME))
    return std::unexpected(base::Errorf("parse {}: {}", base::Quote(text), lib.url_strerror(rc)));
  std::string scheme = part(u.get(), CURLUPART_SCHEME);
  // Every other scheme, and http to any other host, falls through to the error.
  if (scheme == "https" || (scheme == "http" && loopback(part(u.get(), CURLUPART_HOST)))) return u;
  return std::unexpected(base::Errorf("{}: updates come over https only", text));
}

base::Error checkURL(std::string_view url) { return base::ErrOf(parseChecked(url)); }

base::Result<std::string> resolve(std::string_view base, std::string_view ref) {
  TRY(parseChecked(base));
  for (char c : ref)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
      return std::unexpected(
          base::Errorf("parse {}: invalid control character in URL", base::Quote(ref)));
  std::string out = resolveReference(base, ref);
  TRY(parseChecked(out));
  return out;
}

}  // namespace velna::selfupdate
