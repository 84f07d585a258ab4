// The update engine: the channel's manifest over HTTPS, the archive it names checked against the
// built-in Ed25519 key, the new program test-run and swapped in with a roll-back, and the core
// installed beside it.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/context.h"
#include "base/error.h"
#include "base/version.h"
#include "json/json.h"
#include "selfupdate/flags.h"
#include "selfupdate/http.h"

namespace velna::selfupdate {

using base::ProgramVersion;
inline constexpr std::string_view kPlatform = "linux-amd64";
inline constexpr size_t kMaxManifest = size_t{512} << 20;
inline constexpr base::Duration kTestRunLimit = std::chrono::seconds(15);

// The feed's base URL and the key that signs updates, as the build set them; the key is empty in
// a build without one.
std::string_view defaultUpdateURL();
std::string_view builtInUpdateKey();
// Trusts the key in place of the built-in one; only the test programs call it.
void SetUpdateKeyForTest(std::string key);

// What Update found and did.
struct Result {
  std::string Current;  // the version that runs
  std::string Latest;   // the manifest's
  bool Newer = false;   // Latest is newer than Current, or Current is "dev"
  bool Updated = false;
  std::string Exe;  // the program's path, links resolved where possible
};

// The channel's document.
struct Manifest {
  std::string Version, Date, URL;
  int64_t Size = 0;
  std::string Signature, Notes;
  static constexpr auto JsonFields() {
    return json::Fields(json::Field("version", &Manifest::Version),
                        json::Field("date", &Manifest::Date, json::OmitEmpty),
                        json::Field("url", &Manifest::URL), json::Field("size", &Manifest::Size),
                        json::Field("signature", &Manifest::Signature),
                        json::Field("notes", &Manifest::Notes, json::OmitEmpty));
  }
};

struct Request {
  std::string Path;              // the program; empty: the running program
  std::string Current;           // empty: ProgramVersion
  std::string BaseURL;           // empty: defaultUpdateURL()
  std::string Channel;           // "dev", or anything else for the main channel
  std::string Key;               // standard base64; empty: the built-in key
  bool Check = false;            // only find out whether a newer version is out
  bool Force = false;            // install even when not newer, or over a build from source
  const Client* HTTP = nullptr;  // none: a client of its own
  Sink Progress;                 // lines ending in "\n"; none: quiet
};

// Before the manifest is read a failure comes without a Result; from then on with what was
// found so far.
std::pair<std::optional<Result>, base::Error> Update(const base::Context& ctx, const Request& req);

// Removes what the last swap left beside the running program (or beside path).
void CleanUp();
void CleanUp(const std::string& path);

base::Error Verify(std::string_view publicKey, std::string_view archive,
                   std::string_view signature);

// The steps, for the tests.
base::Result<Manifest> fetchManifest(const base::Context& ctx, const Client& client,
                                     const std::string& url);
base::Result<std::string> download(const base::Context& ctx, const Client& client,
                                   const std::string& url, int64_t size, const Sink& progress);
base::Result<std::string> installTC(const std::string& programDir, std::string_view bytes);
base::Error checkRuns(const base::Context& ctx, const std::string& path, std::string_view version);
base::Error swap(const std::string& newFile, const std::string& target);
base::Result<std::string> executablePath();  // the running program's, from /proc/self/exe

void SetTestRunLimitForTest(base::Duration limit);
void SetManifestLimitForTest(size_t limit);

}  // namespace velna::selfupdate
