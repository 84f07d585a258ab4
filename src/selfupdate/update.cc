/*
 * Brings an installed velna to the version a signed manifest names. Update resolves the program's
 * real path, picks the Ed25519 key and fetches the manifest for the channel. If the manifest's
 * version is newer, or the update is forced, it downloads an archive of exactly the manifest's
 * size and verifies its signature over the archive's SHA-256. Next it unpacks the program, writes
 * it beside the old one as a temporary file and test-runs it. Only then does it take the folder's
 * lock and swap it in, keeping the previous program as ".old". After the swap it may also install
 * tolmo-core. CleanUp removes that ".old" later under the same lock, so the two never race.
 */
#include "selfupdate/update.h"

#include <fcntl.h>
#include <limits.h>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <memory>

#include "base/base64.h"
#include "base/strings.h"
#include "selfupdate/archive.h"
#include "selfupdate/build_settings.h"
#include "selfupdate/run.h"
#include "selfupdate/url.h"
#include "selfupdate/version.h"
#include "sys/fd.h"
#include "sys/files.h"

namespace velna::selfupdate {

namespace {

// Both limits can be changed by tests through the setters below; they are process-wide and
// unguarded, so they are meant to be set between tests.
base::Duration testRunLimit = kTestRunLimit;
size_t manifestLimit = kMaxManifest;
// The threshold is 1 MiB: an archive below it is downloaded without progress lines.
constexpr int64_t kProgressFrom = int64_t{1} << 20;  // smaller archives come too fast to follow

// A path realpath can't resolve, such as a missing file, comes back unchanged.
std::string realPath(const std::string& path) {
  char buf[PATH_MAX];
  return realpath(path.c_str(), buf) ? std::string(buf) : path;
}

// The text from the last "." of the last path element.
std::string extension(const std::string& path) {
  // Only the last path element is searched, so "/opt/a.b/velna" gives "" and "velna.exe" gives
  // ".exe".
  std::string base = sys::Base(path);
  size_t dot = base.rfind('.');
  return dot == std::string::npos ? "" : base.substr(dot);
}

// A new file named by the pattern (its "*" a random part) in dir; its path comes back.
base::Result<std::string> createTemp(const std::string& dir, std::string_view prefix,
                                     const std::string& suffix, sys::Fd& fd) {
  std::string name = sys::Join({dir, std::string(prefix) + "XXXXXX" + suffix});
  // mkostemps fills the six X's just before the suffix, whose length it is told, so ".exe"
  // survives. O_CLOEXEC keeps programs started meanwhile from inheriting the descriptor.
  int f = mkostemps(name.data(), static_cast<int>(suffix.size()), O_CLOEXEC);
  if (f < 0)
    return std::unexpected(
        sys::ErrnoError("open " + sys::Join({dir, std::string(prefix) + "*" + suffix}), errno));
  fd = sys::Fd(f);
  return name;
}

// Write, close and mode 0755, each attempted; the failures as one text, one per line.
base::Error fill(sys::Fd fd, const std::string& path, std::string_view bytes) {
  std::vector<std::string> errs;
  // No step is skipped after an earlier failure, so the descriptor is always released and closed.
  if (auto e = sys::WriteAll(fd.get(), bytes, path)) errs.push_back(e.Text());
  if (close(fd.release()) != 0) errs.push_back(sys::ErrnoError("close " + path, errno).Text());
  if (chmod(path.c_str(), 0755) != 0)
    errs.push_back(sys::ErrnoError("chmod " + path, errno).Text());
  return errs.empty() ? base::Error() : base::Error(base::Join(errs, "\n"));
}

// After a successful swap the temporary name no longer exists, so this unlink then simply fails
// and the installed program stays.
struct RemoveOnReturn {
  std::string path;
  ~RemoveOnReturn() {
    if (!path.empty()) unlink(path.c_str());
  }
};

// Two updates of one program take turns at the swap: each holds its folder's lock meanwhile.
base::Result<sys::Fd> lockFolder(const std::string& dir) {
  sys::Fd fd(open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.valid()) return std::unexpected(sys::ErrnoError("open " + dir, errno));
  // flock blocks until the other holder closes its descriptor; an interrupted wait is retried, and
  // the lock lasts as long as the returned Fd.
  while (flock(fd.get(), LOCK_EX) != 0)
    if (errno != EINTR) return std::unexpected(sys::ErrnoError("flock " + dir, errno));
  return fd;
}

// For example, 3145728 bytes give "3.0".
std::string mib(int64_t n) { return fmt::format("{:.1f}", static_cast<double>(n) / (1 << 20)); }

}  // namespace

std::string_view defaultUpdateURL() { return VELNA_DEFAULT_UPDATE_URL; }
std::string_view builtInUpdateKey() { return VELNA_UPDATE_KEY; }

namespace {
std::string& testUpdateKey() {
  static std::string key;
  return key;
}
}  // namespace

void SetUpdateKeyForTest(std::string key) { testUpdateKey() = std::move(key); }

void SetTestRunLimitForTest(base::Duration limit) { testRunLimit = limit; }
void SetManifestLimitForTest(size_t limit) { manifestLimit = limit; }

base::Result<std::string> executablePath() {
  char buf[PATH_MAX];
  // readlink adds no terminating NUL, so its count alone gives the string's length.
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf);
  if (n < 0) return std::unexpected(sys::ErrnoError("readlink /proc/self/exe", errno));
  return std::string(buf, static_cast<size_t>(n));
}

void CleanUp(const std::string& path) {
  if (path.empty()) return;
  // Under the swap's lock of each folder, so that a clean-up never takes the ".old" of an update
  // that is swapping at that moment.
  auto remove = [](const std::string& program) {
    // The lock lives only for this lambda call, so each folder is locked while its own ".old" is
    // removed.
    auto lock = lockFolder(sys::DirName(program));
    sys::Remove(program + ".old");
  };
  remove(path);
  // The swap works beside the resolved path, so a linked install leaves its ".old" there.
  if (std::string real = realPath(path); real != path) remove(real);
}

void CleanUp() {
  if (auto exe = executablePath()) CleanUp(*exe);
}

base::Error Verify(std::string_view publicKey, std::string_view archive,
                   std::string_view signature) {
  auto sig = base::Base64Decode(signature);
  // Ed25519 signatures are always 64 bytes, so any other decoded length is refused before OpenSSL
  // is used.
  if (!sig || sig->size() != 64)
    return base::Error("the manifest's signature isn't an Ed25519 signature");
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(archive.data()), archive.size(), digest);
  // The public key is taken as raw bytes; Update has already checked that it decodes to 32 bytes.
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr,
                                  reinterpret_cast<const unsigned char*>(publicKey.data()),
                                  publicKey.size()),
      EVP_PKEY_free);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  // Plain Ed25519 over the digest's raw bytes: no pre-hash, no context.
  bool ok = key && md &&
            EVP_DigestVerifyInit(md.get(), nullptr, nullptr, nullptr, key.get()) == 1 &&
            EVP_DigestVerify(md.get(), reinterpret_cast<const unsigned char*>(sig->data()),
                             sig->size(), digest, sizeof digest) == 1;
  if (!ok) return base::Error("not signed with Velna's update key: not installing it");
  return {};
}

base::Result<std::string> download(const base::Context& ctx, const Client& client,
                                   const std::string& url, int64_t size, const Sink& progress) {
  // A negative size marks the manifest, whose length is unknown and capped by manifestLimit
  // instead.
  bool manifest = size < 0;
  std::vector<std::string> headers = {
      fmt::format("User-Agent: velna/{} ({})", ProgramVersion, kPlatform)};
  if (manifest) headers.push_back("Cache-Control: no-cache");
  size_t limit = manifest ? manifestLimit : static_cast<size_t>(size);

  // For a long download, a line at every tenth of the way.
  int64_t got = 0, nextTenth = 1;
  std::function<void(size_t)> onBody;
  if (!manifest && progress && size >= kProgressFrom) {
    onBody = [&](size_t n) {
      got += static_cast<int64_t>(n);
      // The loop can print several lines for one piece. With size 10 MiB and a first piece of 3.5
      // MiB, it prints 10%, 20% and 30% and leaves nextTenth at 4. Comparing got*10 with
      // size*nextTenth avoids fractions.
      for (; nextTenth <= 10 && got * 10 >= size * nextTenth; ++nextTenth)
        progress(fmt::format("Downloaded {} of {} MiB ({}%)\n", mib(size * nextTenth / 10),
                             mib(size), nextTenth * 10));
    };
  }
  // Asking for one byte more than allowed tells an over-long body apart from one that exactly
  // fits: a manifest of limit+1 bytes fails as too big, and an archive of any length but size
  // fails the next check.
  auto resp = TRY(Get(ctx, client, url, headers, limit + 1, onBody));
  // Only a missing manifest means nothing is published; a 404 for the archive falls through to the
  // generic status error.
  if (resp.Status == 404 && manifest)
    return std::unexpected(
        base::Errorf("{}: nothing published for {} on this channel", url, kPlatform));
  if (resp.Status != 200) return std::unexpected(base::Errorf("{}: {}", url, resp.StatusText));
  if (manifest && resp.Body.size() > limit)
    return std::unexpected(base::Errorf("{}: too big", url));
  if (!manifest && resp.Body.size() != limit)
    return std::unexpected(
        base::Errorf("{}: {} bytes, not the manifest's {}", url, resp.Body.size(), size));
  return std::move(resp.Body);
}

base::Result<Manifest> fetchManifest(const base::Context& ctx, const Client& client,
                                     const std::string& url) {
  std::string body = TRY(download(ctx, client, url, -1, {}));
  Manifest m;
  if (auto e = json::Unmarshal(body, m)) return std::unexpected(base::Wrapf(e, "{}: {}", url, e));
  // A manifest missing a version, URL or signature, or with a size of zero or less, is refused
  // even when it parses as JSON.
  if (m.Version.empty() || m.URL.empty() || m.Signature.empty() || m.Size <= 0)
    return std::unexpected(base::Errorf("{}: not an update manifest", url));
  return m;
}

base::Error checkRuns(const base::Context& ctx, const std::string& path, std::string_view version) {
  // The timeout is a child of ctx, so the caller's stop still ends the run early. cancel releases
  // the timer once the run is over.
  auto [limited, cancel] = base::WithTimeout(ctx, testRunLimit);
  Combined run = runCombined(limited, {.Args = {path, "version"}});
  cancel();
  std::string_view trimmed = base::TrimSpace(run.output);
  if (run.err) return base::Errorf("the new velna doesn't run ({}): {}", run.err, trimmed);
  // The version only has to appear somewhere in the output, so "velna 0.6.2 (linux)" passes for
  // 0.6.2.
  if (!base::Contains(run.output, version))
    return base::Errorf("the new velna says it's {}, not {}", base::Quote(trimmed), version);
  return {};
}

base::Error swap(const std::string& newFile, const std::string& target) {
  std::string old = target + ".old";
  unlink(old.c_str());
  // ENOENT is tolerated so a target that doesn't exist yet is simply created by the second rename.
  if (rename(target.c_str(), old.c_str()) != 0 && errno != ENOENT)
    return sys::ErrnoError("rename " + target + " " + old, errno);
  if (rename(newFile.c_str(), target.c_str()) == 0) return {};
  base::Error err = sys::ErrnoError("rename " + newFile + " " + target, errno);
  // If installing fails, the previous program is moved back; the result of this rename is not
  // checked, and the first error is the one returned.
  rename(old.c_str(), target.c_str());
  return err;
}

base::Result<std::string> installTC(const std::string& programDir, std::string_view bytes) {
  // The library folder is a sibling of the program's folder: a program in /usr/local/bin puts
  // tolmo-core in /usr/local/lib/velna.
  std::string dir = sys::Join({sys::DirName(programDir), "lib", "velna"});
  TRY(sys::MkdirAll(dir, 0755));
  std::string target = sys::Join({dir, "tolmo-core"});
  sys::Fd fd;
  RemoveOnReturn tmp{TRY(createTemp(dir, ".tolmo-core-", "", fd))};
  TRY(fill(std::move(fd), tmp.path, bytes));
  TRY(selfupdate::swap(tmp.path, target));
  return target;
}

std::pair<std::optional<Result>, base::Error> Update(const base::Context& ctx, const Request& req) {
  // none means the failure came before a manifest was read, so there is no Result to report; with
  // carries the Result filled so far.
  auto none = [](base::Error e) { return std::pair{std::optional<Result>(), std::move(e)}; };
  std::string path = req.Path;
  if (path.empty()) {
    auto exe = executablePath();
    if (!exe) return none(exe.error());
    path = *exe;
  }
  // The swap must replace the real file, not a link to it, or the link itself would be renamed
  // away.
  path = realPath(path);
  std::string slashed = path;
  // Backslashes become slashes only for this test, so Windows-style paths into an app bundle are
  // caught too.
  std::replace(slashed.begin(), slashed.end(), '\\', '/');
  if (base::Contains(slashed, ".app/Contents/"))
    return none(base::Error(
        "this velna is part of Velna.app and updates with it: Velna ▸ Check for Updates…"));
  std::string current = req.Current.empty() ? std::string(ProgramVersion) : req.Current;
  // The key is chosen in this order: the request's, then a test key, then the one built in.
  std::string_view keyText = !req.Key.empty()           ? std::string_view(req.Key)
                             : !testUpdateKey().empty() ? std::string_view(testUpdateKey())
                                                        : builtInUpdateKey();
  if (keyText.empty()) return none(base::Error("this build has no update key: it can't update"));
  auto key = base::Base64Decode(keyText);
  if (!key || key->size() != 32)
    return none(base::Error("the update key isn't an Ed25519 public key"));
  Client own;
  const Client& client = req.HTTP ? *req.HTTP : own;
  std::string baseURL = req.BaseURL.empty() ? std::string(defaultUpdateURL()) : req.BaseURL;
  while (baseURL.ends_with('/')) baseURL.pop_back();
  if (req.Channel == "dev") baseURL += "/dev";
  std::string manifestURL = fmt::format("{}/update-{}.json", baseURL, kPlatform);
  if (auto e = checkURL(manifestURL)) return none(e);
  auto manifest = fetchManifest(ctx, client, manifestURL);
  if (!manifest) return none(manifest.error());
  const Manifest& m = *manifest;

  Result res{.Current = current, .Latest = m.Version, .Exe = path};
  // A version of "dev" counts as older than anything published; the check below still refuses to
  // replace it without --force.
  res.Newer = current == "dev" || Compare(m.Version, current) > 0;
  auto with = [&](base::Error e) { return std::pair{std::optional<Result>(res), std::move(e)}; };
  auto say = [&](std::string line) {
    if (req.Progress) req.Progress(line);
  };
  // A check stops here with the versions known and nothing downloaded.
  if (req.Check) return with({});
  if (current == "dev" && !req.Force)
    return with(base::Errorf(
        "this velna was built from source, so it doesn't update itself (--force replaces it "
        "with {})",
        m.Version));
  if (!res.Newer && !req.Force) return with({});

  // A relative archive name is taken relative to the manifest's URL, and the result must pass
  // checkURL.
  auto archiveURL = resolve(manifestURL, m.URL);
  if (!archiveURL) return with(archiveURL.error());
  say(fmt::format("Downloading {} {}…\n", m.Version, *archiveURL));
  auto archive = download(ctx, client, *archiveURL, m.Size, req.Progress);
  if (!archive) return with(archive.error());
  // The signature is verified before unpacking, so libarchive only ever reads signed bytes.
  if (auto e = Verify(*key, *archive, m.Signature))
    return with(base::Wrapf(e, "{}: {}", *archiveURL, e));
  auto program = unpack(*archiveURL, *archive);
  if (!program) return with(program.error());

  std::string dir = sys::DirName(path);
  sys::Fd fd;
  auto made = createTemp(dir, ".velna-update-", extension(path), fd);
  if (!made)
    return with(base::Wrapf(made.error(), "can't write beside {}: {}", path, made.error()));
  RemoveOnReturn tmp{*made};
  if (auto e = fill(std::move(fd), tmp.path, *program)) return with(e);
  // The test run happens before the lock is taken, so a slow new program doesn't hold up another
  // update of the same folder.
  if (auto e = checkRuns(ctx, tmp.path, m.Version)) return with(e);

  // The lock is held until Update returns, covering both the swap and the tolmo-core install
  // below.
  auto lock = lockFolder(dir);
  if (!lock) return with(lock.error());
  // A stop asked for while another update held the folder still leaves the program as it was.
  if (ctx.Canceled()) return with(ctx.Err());
  if (auto e = selfupdate::swap(tmp.path, path)) return with(e);
  res.Updated = true;
  say(fmt::format("Installed velna {} at {}.\n", m.Version, path));

  // Any failure to find tolmo-core skips it without a word. A failed install is only reported, and
  // the update still counts as done.
  if (auto core = unpackFile(*archiveURL, *archive, {"tolmo-core", "tolmo-core.exe"})) {
    if (auto installed = installTC(dir, *core))
      say(fmt::format("Installed tolmo-core at {}.\n", *installed));
    else
      say(fmt::format("tolmo-core wasn't installed: {}\n", installed.error()));
  }
  return with({});
}

}  // namespace velna::selfupdate
