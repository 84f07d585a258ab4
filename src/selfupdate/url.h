// The update's URL rules: https only, except plain http to this machine; archive references
// resolved against the manifest's URL as RFC 3986 resolves relative references.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"

struct Curl_URL;  // libcurl's CURLU

namespace velna::selfupdate {

struct CurlURLFree {
  void operator()(Curl_URL* u) const;
};
// A URL as libcurl parsed it, which is what a transfer then uses.
using ParsedURL = std::unique_ptr<Curl_URL, CurlURLFree>;

// Parses url and passes it when it is https, or http to a loopback address or "localhost".
base::Result<ParsedURL> parseChecked(std::string_view url);
base::Error checkURL(std::string_view url);

// The reference resolved against base, then held to checkURL.
base::Result<std::string> resolve(std::string_view base, std::string_view ref);
// The resolution alone (RFC 3986 section 5.2) of a reference against an absolute URL.
std::string resolveReference(std::string_view base, std::string_view ref);

}  // namespace velna::selfupdate
