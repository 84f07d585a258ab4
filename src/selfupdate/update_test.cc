// The engine and the command against loopback servers: HTTPS with a certificate made for the
// test run, and plain http on 127.0.0.1.
#include "selfupdate/update.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <set>
#include <thread>

#include "base/base64.h"
#include "base/strings.h"
#include "selfupdate/command.h"
#include "selfupdate/restart.h"
#include "selfupdate/test_support.h"
#include "sys/env.h"
#include "sys/files.h"
#include "sys/process.h"
#include "testing/temp_home.h"

namespace velna::selfupdate {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// kOld is the program installed before each test and kNew the one most tests publish;
// expectUntouched expects kOld, run with "version", to print its text plus a newline, which is the
// output the engine's test run compares with the manifest's version.
const std::string kOld = Program("velna 0.6.1 linux/amd64");
const std::string kNew = Program("velna 0.6.2 linux/amd64");
// The path Update fetches: the base URL, then "update-", kPlatform and ".json"; ManifestURL shows
// the dev channel adds a "/dev" folder in front.
const std::string kManifestPath = "/cli/update-linux-amd64.json";

// A file that can't be read reads as "<missing>", so a missing file never compares equal to an
// empty one.
std::string read(const std::string& path) { return sys::ReadFile(path).value_or("<missing>"); }

// Every entry below dir, folders included, as relative paths, so a leftover ".old", temporary copy
// or "lib" folder shows up in the set.
std::set<std::string> listing(const std::string& dir) {
  std::set<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(dir))
    out.insert(fs::relative(e.path(), dir).string());
  return out;
}

// Each test gets a fresh home holding bin/velna with kOld at mode 0755, a client that trusts the
// certificate made for the run, and an HTTPS loopback server.
class UpdateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    bin = home.Path() + "/bin";
    program = bin + "/velna";
    // A base::Error is false on success, so ASSERT_FALSE passes when the folder and the file are
    // made.
    ASSERT_FALSE(sys::MkdirAll(bin, 0755));
    ASSERT_FALSE(sys::WriteFile(program, kOld, 0755));
    // Without this CA file the client would refuse the HTTPS server's certificate.
    client.CAFile = TestCerts().ca;
  }

  // Publishes the archive under name beside the manifest, signed with the test key.
  void publish(const std::string& version, const std::string& archive,
               const std::string& name = "velna-linux-amd64.tar.gz", std::string extra = "") {
    // The manifest's url is the bare name; the download goes to "/cli/" plus that name, so the
    // engine resolves it against the manifest's URL.
    std::string sig = Sign(archive);
    server->Serve("/cli/" + name, archive);
    // The doubled braces are literal ones for fmt; extra is pasted after the signature and must
    // begin with its own comma.
    server->Serve(kManifestPath, fmt::format(R"({{"version":"{}","url":"{}","size":{},)"
                                             R"("signature":"{}"{}}})",
                                             version, name, archive.size(), sig, extra));
  }
  // A tar.gz whose entries sit under a "velna-0.6.2/" folder; the engine has to find the program
  // and the core inside it.
  std::string tgz(const std::string& programBytes, bool core = true) {
    std::vector<ArchiveEntry> entries = {{"velna-0.6.2/velna", programBytes}};
    if (core) entries.push_back({"velna-0.6.2/tolmo-core", "core bytes"});
    return MakeArchive(false, entries);
  }

  // Fills only the fields left empty, so a test can point the update at another path or server,
  // but Progress is always replaced and every line lands in progress.
  std::pair<std::optional<Result>, base::Error> update(Request req = {}) {
    if (req.Path.empty()) req.Path = program;
    if (req.BaseURL.empty()) req.BaseURL = server->URL() + "/cli";
    if (!req.HTTP) req.HTTP = &client;
    req.Progress = [this](std::string_view s) { progress += s; };
    return Update(base::Context(), req);
  }
  // Any request other than the manifest counts as the archive. Hits gather over the whole test, so
  // once an archive is fetched this stays true for later calls.
  bool archiveFetched() const {
    for (const auto& h : server->Hits())
      if (h != kManifestPath) return true;
    return false;
  }
  // The installed program is the old one, it still runs, and nothing else lies beside it.
  void expectUntouched() {
    EXPECT_EQ(read(program), kOld);
    EXPECT_EQ(Sh(program + " version"), "velna 0.6.1 linux/amd64\n");
    // Exactly the one file: no ".old" and no temporary copy of a new program remain after a
    // refusal or a roll-back.
    EXPECT_EQ(listing(bin), std::set<std::string>{"velna"});
    // The core goes to lib/velna in the program folder's parent, so a failed update must not have
    // made that folder.
    EXPECT_FALSE(fs::exists(home.Path() + "/lib"));
  }

  testing::TempHome home{"velna-update"};
  std::string bin, program, progress;
  Client client;
  // true makes the server speak HTTPS; Server(false) below is plain http on 127.0.0.1.
  std::unique_ptr<Server> server = std::make_unique<Server>(true);
};

TEST_F(UpdateTest, InstallsANewerVersionWithItsCore) {
  publish("0.6.2", tgz(kNew));
  auto [res, err] = update();
  ASSERT_FALSE(err) << err.Text();
  // The request leaves Current empty, so it comes from ProgramVersion, which is 0.6.1 in this test
  // program; the User-Agent below carries the same version.
  EXPECT_EQ(res->Current, "0.6.1");
  EXPECT_EQ(res->Latest, "0.6.2");
  EXPECT_TRUE(res->Newer);
  EXPECT_TRUE(res->Updated);
  EXPECT_EQ(res->Exe, program);
  EXPECT_EQ(read(program), kNew);
  // The swap keeps the replaced program beside the new one at ".old".
  EXPECT_EQ(read(program + ".old"), kOld);
  // The program lies in home/bin, so the core goes to home/lib/velna.
  std::string core = home.Path() + "/lib/velna/tolmo-core";
  EXPECT_EQ(read(core), "core bytes");
  EXPECT_EQ(fs::status(core).permissions(), fs::perms(0755));
  EXPECT_EQ(fs::status(program).permissions(), fs::perms(0755));
  std::string archiveURL = server->URL() + "/cli/velna-linux-amd64.tar.gz";
  // Three lines in this order and no "Downloaded" lines, since this archive is far smaller than
  // the 2 MiB one below, which reports in tenths.
  EXPECT_EQ(progress, "Downloading 0.6.2 " + archiveURL + "…\nInstalled velna 0.6.2 at " + program +
                          ".\nInstalled tolmo-core at " + core + ".\n");
  EXPECT_EQ(listing(home.Path()), (std::set<std::string>{"bin", "bin/velna", "bin/velna.old", "lib",
                                                         "lib/velna", "lib/velna/tolmo-core"}));
  // Only the manifest is asked for with no-cache: a cached manifest could name an older version,
  // while the archive is held to the manifest's size and signature anyway.
  auto manifestHeaders = server->Headers(kManifestPath);
  EXPECT_EQ(manifestHeaders["User-Agent"], "velna/0.6.1 (linux-amd64)");
  EXPECT_EQ(manifestHeaders["Cache-Control"], "no-cache");
  EXPECT_EQ(server->Headers("/cli/velna-linux-amd64.tar.gz").count("Cache-Control"), 0u);

  // The next install of the core keeps the one before at ".old".
  publish("0.6.3", tgz(Program("velna 0.6.3 linux/amd64")));
  // Current is still 0.6.1, so 0.6.3 counts as newer and installs over kNew.
  ASSERT_FALSE(update().second);
  EXPECT_EQ(read(core + ".old"), "core bytes");
  // Each swap overwrites the previous ".old", which now holds the program the first update
  // installed.
  EXPECT_EQ(read(program + ".old"), kNew);
}

TEST_F(UpdateTest, ZipWithTheProgramInASubFolderAndNoCore) {
  // true makes a zip; the program lies one folder down and no core entry exists.
  std::string zip = MakeArchive(true, {{"dist/velna", kNew}});
  publish("0.6.2", zip, "velna.zip");
  auto [res, err] = update();
  ASSERT_FALSE(err) << err.Text();
  EXPECT_TRUE(res->Updated);
  EXPECT_EQ(read(program), kNew);
  // Without a core in the archive, nothing about it is reported and no lib folder appears.
  EXPECT_THAT(progress, Not(HasSubstr("tolmo-core")));
  EXPECT_FALSE(fs::exists(home.Path() + "/lib"));
}

TEST_F(UpdateTest, LinkedInstallIsUpdatedWhereItLies) {
  std::string link = home.Path() + "/velna-link";
  fs::create_symlink(program, link);
  publish("0.6.2", tgz(kNew, false));
  // The update resolves the link: Exe and the replaced file are the target, and the link itself
  // stays a link.
  auto [res, err] = update({.Path = link});
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(res->Exe, program);
  EXPECT_EQ(read(program), kNew);
  EXPECT_TRUE(fs::is_symlink(link));
}

TEST_F(UpdateTest, LongDownloadsReportProgressAndStopWithTheContext) {
  // 2 << 20 is 2,097,152 bytes, 2.0 MiB; ten lines come, one for each tenth, from 0.2 MiB (10%) to
  // 2.0 MiB (100%).
  std::string blob(2 << 20, 'x');
  server->Serve("/big", blob);
  std::vector<std::string> lines;
  auto got = download(base::Context(), client, server->URL() + "/big", blob.size(),
                      [&](std::string_view s) { lines.emplace_back(s); });
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(got->size(), blob.size());
  ASSERT_EQ(lines.size(), 10u);
  EXPECT_EQ(lines.front(), "Downloaded 0.2 of 2.0 MiB (10%)\n");
  EXPECT_EQ(lines.back(), "Downloaded 2.0 of 2.0 MiB (100%)\n");

  // A context canceled before the call makes download fail with ErrCanceled.
  auto [ctx, cancel] = base::WithCancel(base::Context());
  cancel();
  got = download(ctx, client, server->URL() + "/big", blob.size(), {});
  EXPECT_TRUE(base::Is(got.error(), base::ErrCanceled)) << got.error().Text();
}

TEST_F(UpdateTest, UpToDateCheckAndForce) {
  // The published version equals the current one: not newer, nothing installed, and the archive is
  // never requested.
  publish("0.6.1", tgz(kNew));
  auto [res, err] = update();
  ASSERT_FALSE(err);
  EXPECT_FALSE(res->Newer);
  EXPECT_FALSE(res->Updated);
  EXPECT_FALSE(archiveFetched());

  publish("0.6.2", tgz(kNew));
  // With both flags, Check decides: Newer is reported and nothing is downloaded.
  std::tie(res, err) = update({.Check = true, .Force = true});  // check wins: nothing installed
  ASSERT_FALSE(err);
  EXPECT_TRUE(res->Newer);
  EXPECT_FALSE(res->Updated);
  EXPECT_FALSE(archiveFetched());
  EXPECT_EQ(read(program), kOld);

  // A build from source only updates when forced.
  std::tie(res, err) = update({.Current = "dev", .Check = true});
  EXPECT_TRUE(res->Newer);
  // Without Force a build from source refuses, naming the version --force would install, before
  // the archive is requested.
  std::tie(res, err) = update({.Current = "dev"});
  EXPECT_EQ(err.Text(),
            "this velna was built from source, so it doesn't update itself (--force replaces it "
            "with 0.6.2)");
  EXPECT_FALSE(archiveFetched());

  // Force installs what is published even when it is not newer.
  publish("0.6.2", tgz(Program("velna 0.6.2 linux/amd64 again")));
  // Force installs a version equal to the current one: Newer stays false while Updated is true.
  std::tie(res, err) = update({.Current = "0.6.2", .Force = true});
  ASSERT_FALSE(err) << err.Text();
  EXPECT_FALSE(res->Newer);
  EXPECT_TRUE(res->Updated);
}

TEST_F(UpdateTest, RefusesWhatIsNotSignedByTheKey) {
  std::string archive = tgz(kNew);
  std::string url = server->URL() + "/cli/velna-linux-amd64.tar.gz";
  std::string otherKey = home.Path() + "/other.pem";
  // A second Ed25519 key, whose signatures must not pass for the built-in one.
  Sh("openssl genpkey -algorithm ed25519 -out '" + otherKey + "'");
  std::string tampered = archive;
  // Flipping the low bit of the middle byte keeps the size the same, so the size check passes and
  // the signature check is what refuses it.
  tampered[tampered.size() / 2] ^= 1;
  struct Case {
    const char* what;
    std::string served, signature, want;
  } cases[] = {
      {"another key", archive, Sign(archive, otherKey),
       url + ": not signed with Velna's update key: not installing it"},
      {"tampered", tampered, Sign(archive),
       url + ": not signed with Velna's update key: not installing it"},
      {"short", archive, base::Base64Encode(std::string(63, 'x')),
       url + ": the manifest's signature isn't an Ed25519 signature"},
      {"not base64", archive, "!!!!",
       url + ": the manifest's signature isn't an Ed25519 signature"},
  };
  for (const auto& c : cases) {
    server->Serve("/cli/velna-linux-amd64.tar.gz", c.served);
    server->Serve(kManifestPath,
                  fmt::format(R"({{"version":"0.6.2","url":"velna-linux-amd64.tar.gz",)"
                              R"("size":{},"signature":"{}"}})",
                              c.served.size(), c.signature));
    auto [res, err] = update();
    EXPECT_EQ(err.Text(), c.want) << c.what;
    // These failures come after the manifest was read, so Update returns a Result with them.
    ASSERT_TRUE(res);
    EXPECT_FALSE(res->Updated);
    expectUntouched();
  }
  // A key that is not one stops before any traffic.
  auto [res, err] = update({.Key = "c2hvcnQ="});
  EXPECT_EQ(err.Text(), "the update key isn't an Ed25519 public key");
  EXPECT_FALSE(res);
}

TEST_F(UpdateTest, ArchiveOfAnotherSize) {
  std::string archive = tgz(kNew);
  std::string url = server->URL() + "/cli/a.tar.gz";
  // The manifest claims one byte less, then one byte more, than the archive holds.
  for (int64_t delta : {-1, 1}) {
    server->Serve("/cli/a.tar.gz", archive);
    int64_t claimed = static_cast<int64_t>(archive.size()) + delta;
    server->Serve(
        kManifestPath,
        fmt::format(R"({{"version":"0.6.2","url":"a.tar.gz","size":{},"signature":"{}"}})", claimed,
                    Sign(archive)));
    auto [res, err] = update();
    // A longer body is read only to the claimed size and one byte more.
    int64_t reported = std::min<int64_t>(archive.size(), claimed + 1);
    EXPECT_EQ(err.Text(),
              fmt::format("{}: {} bytes, not the manifest's {}", url, reported, claimed));
    expectUntouched();
  }
}

TEST_F(UpdateTest, NewProgramThatDoesNotRunIsRolledBack) {
  // A short limit so the case whose program keeps running ends after half a second instead of 15.
  SetTestRunLimitForTest(std::chrono::milliseconds(500));
  struct Case {
    std::string program, want;
  } cases[] = {
      {Program("velna 0.6.3 linux/amd64"),
       "the new velna says it's \"velna 0.6.3 linux/amd64\", not 0.6.2"},
      {Program("boom\n", 1), "the new velna doesn't run (exit status 1): boom"},
      {Program("started", 0, true),
       "the new velna doesn't run (context deadline exceeded): started"},
      {"\x7f"
       "ELF garbage",
       "the new velna doesn't run (fork/exec "},
  };
  for (const auto& c : cases) {
    publish("0.6.2", tgz(c.program));
    auto [res, err] = update();
    EXPECT_THAT(err.Text(), StartsWith(c.want));
    EXPECT_FALSE(res->Updated);
    // Each refused program is rolled back: the old one is in place and neither ".old" nor the new
    // copy is left.
    expectUntouched();
  }
  // Puts the limit back so the runs that follow get the full time.
  SetTestRunLimitForTest(kTestRunLimit);
  // The test is containment: 0.6.20 says 0.6.2 too.
  publish("0.6.2", tgz(Program("velna 0.6.20")));
  EXPECT_FALSE(update().second);
}

TEST_F(UpdateTest, EntryNamesThatLeaveTheFolderWriteNothingOutside) {
  std::string deep = home.Path() + "/a/b/bin/velna";
  ASSERT_FALSE(sys::MkdirAll(home.Path() + "/a/b/bin", 0755));
  ASSERT_FALSE(sys::WriteFile(deep, kOld, 0755));
  // One entry climbs out with "..", the other has an absolute path; the engine places both by
  // their last name only.
  std::string archive =
      MakeArchive(false, {{"../../velna", kNew}, {home.Path() + "/escaped/tolmo-core", "c"}});
  publish("0.6.2", archive);
  auto [res, err] = update({.Path = deep});
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(read(deep), kNew);
  EXPECT_EQ(read(home.Path() + "/a/b/lib/velna/tolmo-core"), "c");
  // Nothing appears outside a/b apart from the fixture's own bin, which keeps its single program.
  EXPECT_EQ(
      listing(home.Path()),
      (std::set<std::string>{"a", "a/b", "a/b/bin", "a/b/bin/velna", "a/b/bin/velna.old", "a/b/lib",
                             "a/b/lib/velna", "a/b/lib/velna/tolmo-core", "bin", "bin/velna"}));
}

TEST_F(UpdateTest, ManifestFailures) {
  std::string url = server->URL() + kManifestPath;
  struct Case {
    std::string body;
    int status;
    std::string want;
  } cases[] = {
      {"", 404, url + ": nothing published for linux-amd64 on this channel"},
      {"", 503, url + ": 503 Service Unavailable"},
      {"<html>", 200, url + ": "},
      {R"({"version":"0.6.2","url":"a.tar.gz","signature":"x"})", 200,
       url + ": not an update manifest"},
      {R"({"version":"0.6.2","url":"a.tar.gz","size":0,"signature":"x"})", 200,
       url + ": not an update manifest"},
      {R"({"version":"","url":"a.tar.gz","size":1,"signature":"x"})", 200,
       url + ": not an update manifest"},
      {R"({"version":"0.6.2","url":"http://cdn.example.test/a.tar.gz","size":1,"signature":"x"})",
       200, "http://cdn.example.test/a.tar.gz: updates come over https only"},
  };
  for (const auto& c : cases) {
    server->Serve(kManifestPath, c.body, c.status);
    auto [res, err] = update();
    EXPECT_THAT(err.Text(), StartsWith(c.want)) << c.body;
    expectUntouched();
  }
  // Keys match without regard to case; keys nobody declares are ignored.
  server->Serve(kManifestPath,
                R"({"Version":"0.6.1","URL":"a.tar.gz","SIZE":5,"signature":"x","extra":[1]})");
  auto [res, err] = update();
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(res->Latest, "0.6.1");

  // The body is read up to the limit, never to a claimed length.
  SetManifestLimitForTest(16);
  server->Serve(kManifestPath, std::string(17, ' '));
  std::tie(res, err) = update();
  // Put back before the assertions, so the limit holds only for the one call.
  SetManifestLimitForTest(kMaxManifest);
  EXPECT_EQ(err.Text(), url + ": too big");
  EXPECT_FALSE(res);
}

TEST_F(UpdateTest, ManifestURL) {
  server->Serve("/cli/dev/update-linux-amd64.json",
                R"({"version":"0.6.1","url":"a.zip","size":1,"signature":"x"})");
  // The extra slashes after the base collapse into one, and the dev channel adds its folder.
  auto [res, err] = update({.BaseURL = server->URL() + "/cli///", .Channel = "dev"});
  EXPECT_FALSE(err) << err.Text();
  // Only the manifest is fetched: 0.6.1 is not newer than the current version.
  EXPECT_THAT(server->Hits(), ElementsAre("/cli/dev/update-linux-amd64.json"));

  // Plain http only to this machine, refused before anything is fetched.
  Server plain(false);
  plain.Serve(kManifestPath, R"({"version":"0.6.1","url":"a.zip","size":1,"signature":"x"})");
  std::tie(res, err) = update({.BaseURL = plain.URL() + "/cli"});
  EXPECT_FALSE(err) << err.Text();
  // The host is never resolved: the refusal comes from the URL alone, so no Result is returned.
  std::tie(res, err) = update({.BaseURL = "http://updates.example.test/cli"});
  EXPECT_EQ(
      err.Text(),
      "http://updates.example.test/cli/update-linux-amd64.json: updates come over https only");
  EXPECT_FALSE(res);

  // This path was never created, so the refusal follows from where the path lies, not from its
  // file.
  std::tie(res, err) = update({.Path = home.Path() + "/Velna.app/Contents/MacOS/velna"});
  EXPECT_EQ(err.Text(),
            "this velna is part of Velna.app and updates with it: Velna ▸ Check for Updates…");
}

TEST_F(UpdateTest, RedirectsAreHeldToTheSameRule) {
  // The client would reach the named host on this machine only, where a server counts visits.
  Server elsewhere(false);
  elsewhere.Serve(kManifestPath, "{}");
  client.Resolve = {"updates.example.test:" + std::to_string(elsewhere.Port()) + ":127.0.0.1",
                    "updates.example.test:" + std::to_string(server->Port()) + ":127.0.0.1"};
  std::string plainURL =
      "http://updates.example.test:" + std::to_string(elsewhere.Port()) + kManifestPath;
  // The HTTPS server sends the manifest on to plain http; the engine refuses the redirect without
  // following it, as elsewhere's empty hits show.
  server->Redirect(kManifestPath, plainURL);
  auto [res, err] = update();
  EXPECT_EQ(err.Text(), plainURL + ": updates come over https only");
  EXPECT_TRUE(elsewhere.Hits().empty());

  // https to a name, and relative references, are followed.
  std::string archive = tgz(kNew);
  server->Redirect(kManifestPath,
                   "https://updates.example.test:" + std::to_string(server->Port()) + "/m1", 301);
  // A relative reference: "m2?x=1" resolves against /m1 to /m2 with a query, which the server's
  // /m2 answers.
  server->Redirect("/m1", "m2?x=1", 307);
  // The archive's "/a.tar.gz" resolves against the manifest's final URL, the named host on the
  // HTTPS server.
  server->Serve("/m2", fmt::format(R"({{"version":"0.6.2","url":"/a.tar.gz","size":{},)"
                                   R"("signature":"{}"}})",
                                   archive.size(), Sign(archive)));
  server->Serve("/a.tar.gz", archive);
  std::tie(res, err) = update();
  EXPECT_FALSE(err) << err.Text();
  EXPECT_TRUE(res && res->Updated);

  // Ten are followed, the eleventh is not.
  for (int i = 0; i <= 10; ++i)
    server->Redirect("/r" + std::to_string(i), "/r" + std::to_string(i + 1));
  server->Serve("/r11", "{}");
  // From /r1 it takes ten redirects to reach /r11, which are followed; from /r0 it takes eleven,
  // and the error names /r11.
  auto got = Get(base::Context(), client, server->URL() + "/r1", {}, 100);
  EXPECT_TRUE(got) << got.error().Text();
  got = Get(base::Context(), client, server->URL() + "/r0", {}, 100);
  EXPECT_EQ(got.error().Text(), "Get \"" + server->URL() + "/r11\": stopped after 10 redirects");
}

// Two updates take turns at the swap: while another holds the folder's lock, this one waits.
TEST_F(UpdateTest, SwapWaitsForTheFoldersLock) {
  publish("0.6.2", tgz(kNew, false));
  sys::Fd dir(open(bin.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // This lock is held on the program's folder, the one the swap locks.
  ASSERT_EQ(flock(dir.get(), LOCK_EX), 0);
  std::pair<std::optional<Result>, base::Error> got;
  std::jthread other([&] { got = update(); });
  // The kernel lists a waiter for the folder's lock as "-> FLOCK ..." with its inode.
  struct stat st;
  ASSERT_EQ(stat(bin.c_str(), &st), 0);
  // Lines in /proc/locks end with device and inode, then the range "0 EOF"; matching the inode
  // finds the entry for this folder.
  std::string inode = fmt::format(":{}", st.st_ino);
  // Twenty seconds for the other thread to download, test-run and reach the lock.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  bool waiting = false;
  while (!waiting && std::chrono::steady_clock::now() < deadline) {
    for (const auto& line : base::Split(read("/proc/locks"), "\n"))
      waiting = waiting || (base::Contains(line, "-> FLOCK") && line.ends_with(inode + " 0 EOF"));
    if (!waiting) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(waiting);
  // While the lock is held the old program is still in place.
  EXPECT_EQ(read(program), kOld);
  flock(dir.get(), LOCK_UN);
  // got is written by the other thread, so it is read only after the join.
  other.join();
  ASSERT_FALSE(got.second) << got.second.Text();
  EXPECT_EQ(read(program), kNew);
}

TEST_F(UpdateTest, SwapPutsTheOldProgramBack) {
  // The new file is gone when its rename comes: the old program returns to its place.
  EXPECT_TRUE(swap(bin + "/missing", program));
  EXPECT_EQ(read(program), kOld);
  EXPECT_FALSE(fs::exists(program + ".old"));
  // Without a program in place the new one simply arrives.
  std::string fresh = bin + "/fresh";
  ASSERT_FALSE(sys::WriteFile(bin + "/new", "n", 0755));
  // With no file at the target, the swap simply moves the new file there.
  EXPECT_FALSE(swap(bin + "/new", fresh));
  EXPECT_EQ(read(fresh), "n");
}

// The committed test key is for the test programs only: the library never holds it, and a build
// without a key says so before any traffic.
TEST_F(UpdateTest, TestKeyOnlyInTestPrograms) {
  // The built-in key must never be the test key that this test program trusts instead.
  EXPECT_NE(builtInUpdateKey(), VELNA_TEST_UPDATE_KEY);
  // A build with a key skips the rest, which checks the message for a build without one.
  if (!builtInUpdateKey().empty()) return;
  // An empty trusted key, as in a build without one; the error must come before any request.
  SetUpdateKeyForTest("");
  auto [res, err] = update();
  // Puts the test key back right after the call, so later tests verify with it again.
  SetUpdateKeyForTest(VELNA_TEST_UPDATE_KEY);
  EXPECT_EQ(err.Text(), "this build has no update key: it can't update");
  EXPECT_FALSE(res);
  EXPECT_TRUE(server->Hits().empty());
}

// The clean-up waits for a swap in the same folder, which holds the folder's lock.
TEST_F(UpdateTest, CleanUpTakesTheSwapsLock) {
  ASSERT_FALSE(sys::WriteFile(program + ".old", "old", 0755));
  int dir = open(bin.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(dir, 0);
  // The lock is held on the folder, not on the ".old" file that CleanUp removes.
  ASSERT_EQ(flock(dir, LOCK_EX), 0);
  std::thread cleaning([&] { CleanUp(program); });
  // After 200 ms the clean-up is expected to be waiting for the lock, so the file must still
  // exist.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_TRUE(fs::exists(program + ".old"));  // still waiting for the lock
  // Closing the only descriptor releases the flock, and the waiting clean-up can go on.
  close(dir);
  cleaning.join();
  EXPECT_FALSE(fs::exists(program + ".old"));
}

TEST_F(UpdateTest, CleanUpRemovesTheOldProgramAlsoBehindALink) {
  ASSERT_FALSE(sys::WriteFile(program + ".old", "old", 0755));
  std::string link = home.Path() + "/velna";
  fs::create_symlink(program, link);
  // The link is resolved first: the ".old" beside the target goes, not one beside the link.
  CleanUp(link);
  EXPECT_FALSE(fs::exists(program + ".old"));
}

// The command, with its streams captured and the restart's surroundings in the test's hands.
class CommandTest : public UpdateTest {
 protected:
  void SetUp() override {
    UpdateTest::SetUp();
    std::string sbin = home.Path() + "/sbin";
    ASSERT_FALSE(sys::MkdirAll(sbin, 0755));
    // sbin comes first on PATH, so the command's systemctl is this one, which writes its calls to
    // SYSTEMCTL_LOG.
    fs::create_symlink(VELNA_STANDIN_DIR "/standin_systemctl", sbin + "/systemctl");
    path = sys::Getenv("PATH");
    setenv("PATH", (sbin + ":" + path).c_str(), 1);
    setenv("SYSTEMCTL_LOG", (home.Path() + "/systemctl.log").c_str(), 1);
    // The command finds the feed through VELNA_UPDATE_URL; VELNA_CHANNEL is cleared so a value
    // from outside can't pick the channel.
    setenv("VELNA_UPDATE_URL", (server->URL() + "/cli").c_str(), 1);
    unsetenv("VELNA_CHANNEL");
  }
  // The environment is process-wide, so the next test must not see these values.
  void TearDown() override {
    setenv("PATH", path.c_str(), 1);
    unsetenv("SYSTEMCTL_LOG");
    unsetenv("VELNA_UPDATE_URL");
    unsetenv("VELNA_CHANNEL");
  }
  int run(std::vector<std::string> args) {
    out.clear(), err.clear();
    Command cmd{.Stdout = [this](std::string_view s) { out += s; },
                .Stderr = [this](std::string_view s) { err += s; },
                .Program = program,
                .HTTP = &client};
    // The restart's signals are only recorded and reported as sent, so no process is signalled.
    cmd.Restart.Kill = [this](pid_t pid, int sig) {
      killed.push_back({pid, sig});
      return 0;
    };
    return selfupdate::run(args, cmd);
  }
  // A user unit whose ExecStart runs the given program with "node serve".
  void installUnit(const std::string& execStart) {
    std::string dir = home.Path() + "/.config/systemd/user";
    ASSERT_FALSE(sys::MkdirAll(dir, 0755));
    ASSERT_FALSE(sys::WriteFile(dir + "/velna-node.service",
                                "[Service]\nType=exec\nExecStart=" + execStart + " node serve\n",
                                0644));
  }
  // The log keeps growing within a test, so later checks also see the earlier calls.
  std::string systemctlCalls() {
    return sys::ReadFile(home.Path() + "/systemctl.log").value_or("");
  }

  std::string path, out, err;
  std::vector<std::pair<pid_t, int>> killed;
};

TEST_F(CommandTest, UsageAndFlagErrorsExitWith2) {
  const std::string usage =
      std::string(kUsageLine) +
      "\n  -channel string\n    \tstable or dev (default \"stable\")\n"
      "  -check\n    \tonly say whether a newer version is out\n"
      "  -force\n    \tinstall the latest even if it isn't newer, or over a build from source\n"
      "  -no-restart\n    \tdon't restart the node's service\n";
  // -h counts as a usage error: exit 2, usage on standard error, nothing on standard output.
  EXPECT_EQ(run({"-h"}), 2);
  EXPECT_EQ(err, usage);
  EXPECT_EQ(out, "");
  EXPECT_EQ(run({"--bogus"}), 2);
  EXPECT_EQ(err, "flag provided but not defined: -bogus\n" + usage);
  EXPECT_EQ(run({"--channel", "beta"}), 2);
  EXPECT_EQ(err, "velna update: --channel is stable or dev\n");
  // VELNA_CHANNEL is checked like --channel, and -h shows it as the default.
  setenv("VELNA_CHANNEL", "beta", 1);
  EXPECT_EQ(run({}), 2);
  EXPECT_EQ(err, "velna update: --channel is stable or dev\n");
  EXPECT_EQ(run({"-h"}), 2);
  EXPECT_THAT(err, HasSubstr("stable or dev (default \"beta\")"));
  // None of these runs got as far as a request.
  EXPECT_TRUE(server->Hits().empty());
  // --channel overrides the variable.
  EXPECT_EQ(run({"--channel=dev", "--check"}), 1);
  EXPECT_THAT(server->Hits(), ElementsAre("/cli/dev/update-linux-amd64.json"));
  EXPECT_EQ(err, "velna update: " + server->URL() +
                     "/cli/dev/update-linux-amd64.json: nothing published for linux-amd64 on "
                     "this channel\n");
}

TEST_F(CommandTest, CheckAndLatest) {
  publish("0.6.2", tgz(kNew));
  EXPECT_EQ(run({"--check"}), 0);
  // --check only reports: the archive is never requested.
  EXPECT_EQ(out, "velna 0.6.2 is out (this is 0.6.1): velna update installs it\n");
  EXPECT_FALSE(archiveFetched());
  publish("0.6.1", tgz(kNew));
  EXPECT_EQ(run({"--check"}), 0);
  EXPECT_EQ(out, "velna 0.6.1 is the latest\n");
  EXPECT_EQ(run({}), 0);
  EXPECT_EQ(out, "velna 0.6.1 is the latest\n");
  // Without an install, systemctl is never run.
  EXPECT_EQ(systemctlCalls(), "");
}

TEST_F(CommandTest, InstallsAndRestartsTheUnit) {
  publish("0.6.2", tgz(kNew));
  EXPECT_EQ(run({"--no-restart"}), 0);
  // The version change goes to standard output and the progress lines to standard error; Current
  // stays 0.6.1 in every run, since it comes from ProgramVersion.
  EXPECT_EQ(out, "velna 0.6.1 → 0.6.2\n");
  EXPECT_THAT(err, StartsWith("Downloading 0.6.2 "));
  EXPECT_EQ(systemctlCalls(), "");
  EXPECT_TRUE(killed.empty());

  // No unit: updated, nothing said about a restart.
  publish("0.6.3", tgz(Program("velna 0.6.3")));
  EXPECT_EQ(run({}), 0);
  EXPECT_EQ(out, "velna 0.6.1 → 0.6.3\n");
  EXPECT_THAT(err, Not(HasSubstr("Restarted")));
  // Without a unit only "cat" runs, and nothing is stopped or started.
  EXPECT_EQ(systemctlCalls(), "--user cat velna-node.service\n");

  installUnit(program);
  publish("0.6.4", tgz(Program("velna 0.6.4")));
  EXPECT_EQ(run({}), 0);
  EXPECT_EQ(out, "velna 0.6.1 → 0.6.4\n");
  EXPECT_THAT(err, HasSubstr("\nRestarted the \"velna-node.service\" unit.\n"));
  // The log still holds the first "cat"; with the unit the command stops it and then starts it.
  EXPECT_EQ(systemctlCalls(),
            "--user cat velna-node.service\n--user cat velna-node.service\n"
            "--user stop velna-node.service\n--user start velna-node.service\n");

  // A start that fails: the update stands, the exit code tells.
  installUnit(home.Path() + "/nowhere");
  publish("0.6.5", tgz(Program("velna 0.6.5")));
  // The start fails, so the exit code is 1 although the program was replaced.
  EXPECT_EQ(run({}), 1);
  EXPECT_EQ(out, "");
  EXPECT_THAT(err, HasSubstr("velna update: updated, but systemctl --user start: exit status 1: "
                             "Job for velna-node.service failed"));
  EXPECT_EQ(read(program), Program("velna 0.6.5"));
}

TEST_F(CommandTest, UpdateFailureExitsWith1) {
  publish("0.6.2", tgz(Program("velna 0.6.9")));
  EXPECT_EQ(run({}), 1);
  // A test run that fails exits with 1 and writes nothing to standard output.
  EXPECT_THAT(err, HasSubstr("velna update: the new velna says it's \"velna 0.6.9\", not 0.6.2\n"));
  EXPECT_EQ(out, "");
  expectUntouched();
}

// The stopping step finds processes by the file they run, not by name, and stops them only
// where the unit can start the node again. The signal sender lets through only processes this
// test started, so no fault can reach another one.
TEST(RestartService, StopsWhatRunsThePreviousProgramOnlyWithTheUnit) {
  testing::TempHome home("velna-restart");
  std::string program = home.Path() + "/velna", other = home.Path() + "/other/velna";
  fs::create_directories(home.Path() + "/other");
  // Copies of sleep, one at the previous program's ".old" place and one at another path; both are
  // the same file, and only the first runs from the place after the swap.
  fs::copy_file("/bin/sleep", program + ".old");
  fs::copy_file("/bin/sleep", other);
  auto old = sys::Process::Start({.Args = {program + ".old", "60"}}).value();
  auto named = sys::Process::Start({.Args = {other, "60"}}).value();
  std::set<pid_t> ours = {old->Pid(), named->Pid()};
  std::vector<pid_t> signalled;
  // Every signal must be SIGKILL, and it is sent only to the two processes started here; any other
  // pid is recorded but spared.
  RestartOptions opts{.Kill = [&](pid_t pid, int sig) {
    signalled.push_back(pid);
    EXPECT_EQ(sig, SIGKILL);
    return ours.count(pid) ? ::kill(pid, sig) : 0;
  }};
  std::string sbin = home.Path() + "/sbin";
  fs::create_directories(sbin);
  fs::create_symlink(VELNA_STANDIN_DIR "/standin_systemctl", sbin + "/systemctl");
  std::string path = sys::Getenv("PATH");
  setenv("PATH", (sbin + ":" + path).c_str(), 1);

  // No unit: the node would not come back, so nothing is stopped, and the update says so.
  auto msg = RestartService(program, opts);
  ASSERT_TRUE(msg) << msg.error().Text();
  // Without a unit nothing is stopped, since nothing would start the node again, and the message
  // says so.
  EXPECT_EQ(*msg, kNotRestarted);
  EXPECT_TRUE(signalled.empty());
  // Nothing runs the previous program: nothing to say.
  EXPECT_EQ(RestartService(home.Path() + "/nowhere/velna", opts).value_or("?"), "");

  fs::create_directories(home.Path() + "/.config/systemd/user");
  ASSERT_FALSE(sys::WriteFile(home.Path() + "/.config/systemd/user/velna-node.service",
                              "[Service]\nType=exec\nExecStart=/bin/true\n", 0644));
  msg = RestartService(program, opts);
  // PATH is put back before the ASSERT, which would otherwise return with sbin still in front.
  setenv("PATH", path.c_str(), 1);
  ASSERT_TRUE(msg) << msg.error().Text();
  EXPECT_EQ(*msg, "Restarted the \"velna-node.service\" unit.");
  // Only the process running from program's ".old" is stopped; the copy at another path runs on.
  EXPECT_THAT(signalled, ElementsAre(old->Pid()));
  EXPECT_EQ(old->Wait().signal, SIGKILL);
  named->Kill();
  named->Wait();
}

// A home with the update harness installed as bin/velna, and a plain loopback server that
// publishes 0.6.2 with the program given.
struct Installed {
  // The harness becomes bin/velna, and the archive holds the new program at its top level with no
  // core.
  explicit Installed(const std::string& newProgram) : home("velna-cmd"), plain(false) {
    bin = home.Path() + "/bin";
    fs::create_directories(bin);
    fs::copy_file(VELNA_STANDIN_DIR "/update_harness", bin + "/velna");
    std::string archive = MakeArchive(false, {{"velna", newProgram}});
    plain.Serve("/cli/a.tar.gz", archive);
    plain.Serve(kManifestPath,
                fmt::format(R"({{"version":"0.6.2","url":"a.tar.gz","size":{},"signature":"{}"}})",
                            archive.size(), Sign(archive)));
  }
  // Only these three variables reach the harness: the temporary home, a plain PATH, and the plain
  // server's feed.
  std::vector<std::string> Env() const {
    return {"HOME=" + home.Path(), "PATH=/usr/bin:/bin",
            "VELNA_UPDATE_URL=" + plain.URL() + "/cli"};
  }
  // Runs the update with its standard output on the file at out; its code and standard error.
  std::pair<int, std::string> Run(std::vector<std::string> args, const std::string& out) {
    // Opened without O_CREAT, so out must already exist, as /dev/full does.
    sys::Fd file(open(out.c_str(), O_WRONLY | O_CLOEXEC));
    args.insert(args.begin(), {bin + "/velna", "update"});
    auto p = sys::Process::Start({.Args = args,
                                  .Env = Env(),
                                  .In = sys::Stdio::Discard(),
                                  .Out = sys::Stdio::From(file.get()),
                                  .Err = sys::Stdio::Piped()})
                 .value();
    // Closes the parent's copy once the child holds it.
    file.Close();
    return {Ended(*p), readAll(p->Stderr().get())};
  }
  // Reads until end of file; a read that fails, such as after the 30 s timeout, ends the loop with
  // what was read.
  static std::string readAll(int fd) {
    std::string s;
    char buf[4096];
    auto [ctx, cancel] = base::WithTimeout(base::Context(), std::chrono::seconds(30));
    while (auto n = sys::ReadContext(ctx, fd, buf, sizeof buf)) {
      if (*n == 0) break;
      s.append(buf, *n);
    }
    cancel();
    return s;
  }
  // Its exit code; it is killed when it hasn't ended in 30 s.
  static int Ended(sys::Process& p) {
    // The watcher kills the process after 30 s unless Set wakes it first; the jthread joins when
    // the function returns.
    base::Signal ended;
    std::jthread limit([&] {
      if (!ended.WaitFor(std::chrono::seconds(30))) p.Kill();
    });
    auto st = p.Wait();
    ended.Set();
    // A process ended by a signal gives -1.
    return st.exited ? st.code : -1;
  }
  testing::TempHome home;
  Server plain;
  std::string bin;
};

// Ctrl-C or a termination during the test run: the run ends, the new program's copy is gone,
// the installed one stays, and the command says it stopped.
TEST(UpdateCommand, StopsDuringTheTestRun) {
  for (int sig : {SIGINT, SIGTERM}) {
    std::string tmp = std::string(base::TrimSpace(Sh("mktemp -d")));
    std::string pidFile = tmp + "/run.pid";
    // The new program writes its pid to a ".new" file and renames it into place, so the file
    // appears whole; exec keeps that pid for the sleep.
    Installed at("#!/bin/sh\necho $$ >'" + pidFile + ".new' && mv '" + pidFile + ".new' '" +
                 pidFile + "'\nexec sleep 60\n");
    auto p = sys::Process::Start({.Args = {at.bin + "/velna", "update"},
                                  .Env = at.Env(),
                                  .In = sys::Stdio::Discard(),
                                  .Out = sys::Stdio::Discard(),
                                  .Err = sys::Stdio::Piped()})
                 .value();
    // The test run says it has begun by its process id.
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // The pid file appears only once the test run has started, so the signal below arrives during
    // that run.
    while (!fs::exists(pidFile) && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(fs::exists(pidFile)) << Installed::readAll(p->Stderr().get());
    std::string run = std::string(base::TrimSpace(read(pidFile)));
    ASSERT_EQ(kill(p->Pid(), sig), 0);
    EXPECT_EQ(Installed::Ended(*p), 1) << sig;
    std::string err = Installed::readAll(p->Stderr().get());
    EXPECT_THAT(err, ::testing::EndsWith("\nvelna update: stopped\n")) << err;
    // Only the installed program remains: the new copy was removed.
    EXPECT_EQ(listing(at.bin), std::set<std::string>{"velna"});
    if (fs::exists("/proc/" + run)) {
      ADD_FAILURE() << "the test run " << run << " still runs";
      kill(std::stoi(run), SIGKILL);  // started by this test, through the update
    }
    Sh("rm -rf '" + tmp + "'");
  }
}

// Writes that fail are failures, and name what they wrote to.
TEST(UpdateCommand, WriteFailuresNameTheirFile) {
  // The new program is padded with 64 KiB of comment so its copy is far larger than the 4 KiB the
  // limit below allows.
  Installed at(Program("velna 0.6.2 linux/amd64") + "#" + std::string(64 << 10, 'x') + "\n");
  // Standard output on /dev/full: the check's message can't be written, and the error names
  // /dev/stdout.
  auto [code, err] = at.Run({"--check"}, "/dev/full");
  EXPECT_EQ(code, 1);
  EXPECT_EQ(err, "velna update: write /dev/stdout: no space left on device\n");

  // A disk that takes no more than 4 KiB of a file: the new program's copy can't be written.
  std::string script = "trap '' XFSZ; ulimit -f 8; exec \"$0\" update";
  auto p = sys::Process::Start({.Args = {"/bin/sh", "-c", script, at.bin + "/velna"},
                                .Env = at.Env(),
                                .In = sys::Stdio::Discard(),
                                .Out = sys::Stdio::Discard(),
                                .Err = sys::Stdio::Piped()})
               .value();
  EXPECT_EQ(Installed::Ended(*p), 1);
  err = Installed::readAll(p->Stderr().get());
  EXPECT_THAT(err, HasSubstr("\nvelna update: write " + at.bin + "/.velna-update-")) << err;
  EXPECT_THAT(err, ::testing::EndsWith(": file too large\n")) << err;
  // The temporary copy in bin that failed is removed.
  EXPECT_EQ(listing(at.bin), std::set<std::string>{"velna"});
}

// The real command in a process namespace of its own. With the unit it replaces itself, stops
// the idle copy that still runs the previous program, leaves another velna running, and restarts
// the unit; without it, it stops nothing and says that the node runs on the previous version.
TEST(UpdateCommand, EndToEndInAProcessNamespace) {
  // Skipped where unshare can't create a process namespace with its own /proc.
  if (Sh("unshare -p -f --mount-proc true >/dev/null 2>&1 && echo yes || true") != "yes\n")
    GTEST_SKIP() << "no process namespaces here";
  for (bool unit : {true, false}) {
    testing::TempHome home("velna-e2e");
    std::string bin = home.Path() + "/bin", other = home.Path() + "/other";
    fs::create_directories(bin), fs::create_directories(other),
        fs::create_directories(home.Path() + "/sbin");
    fs::copy_file(VELNA_STANDIN_DIR "/update_harness", bin + "/velna");
    fs::copy_file(VELNA_STANDIN_DIR "/update_harness", other + "/velna");
    // A leftover ".old" that the swap must replace with the harness.
    ASSERT_FALSE(sys::WriteFile(bin + "/velna.old", "left from before", 0755));
    fs::create_symlink(VELNA_STANDIN_DIR "/standin_systemctl", home.Path() + "/sbin/systemctl");
    if (unit) {
      fs::create_directories(home.Path() + "/.config/systemd/user");
      ASSERT_FALSE(sys::WriteFile(home.Path() + "/.config/systemd/user/velna-node.service",
                                  "[Service]\nExecStart=/bin/true\n", 0644));
    }

    Server plain(false);
    std::string archive = MakeArchive(false, {{"velna", kNew}, {"tolmo-core", "core"}});
    plain.Serve("/cli/a.tar.gz", archive);
    plain.Serve(kManifestPath,
                fmt::format(R"({{"version":"0.6.2","url":"a.tar.gz","size":{},"signature":"{}"}})",
                            archive.size(), Sign(archive)));
    // The idle copy is ended by the script in the end, unless the update has killed it.
    std::string script = R"(
      mkfifo "$HOME/f1" "$HOME/f2"
      "$HOME/bin/velna" idle >"$HOME/f1" & old=$!
      "$HOME/other/velna" idle >"$HOME/f2" & named=$!
      read a <"$HOME/f1"; read b <"$HOME/f2"
      "$HOME/bin/velna" update >"$HOME/out" 2>"$HOME/err"; echo "rc=$?"
      kill -0 $named && echo named=running
      kill $old 2>/dev/null; wait $old; echo "old=$?"
    )";
    // In its own process namespace with its own /proc, the update sees only the processes this
    // script starts.
    auto run = sys::Run(base::Context(),
                        {.Args = {"unshare", "-p", "-f", "--mount-proc", "/bin/sh", "-c", script},
                         .Env = std::vector<std::string>{
                             "HOME=" + home.Path(), "PATH=" + home.Path() + "/sbin:/usr/bin:/bin",
                             "VELNA_UPDATE_URL=" + plain.URL() + "/cli",
                             "SYSTEMCTL_LOG=" + home.Path() + "/calls"}});
    std::string err = read(home.Path() + "/err");
    // The shell reports 128 plus the signal: 137 when the update sent SIGKILL to the idle copy,
    // 143 when the script's own SIGTERM ended it because no unit existed.
    EXPECT_EQ(run.out, unit ? "rc=0\nnamed=running\nold=137\n" : "rc=0\nnamed=running\nold=143\n")
        << run.err << err;
    EXPECT_EQ(read(home.Path() + "/out"), "velna 0.6.1 → 0.6.2\n");
    EXPECT_THAT(err, HasSubstr(unit ? std::string("Restarted the \"velna-node.service\" unit.\n")
                                    : "\n" + std::string(kNotRestarted) + "\n"));
    EXPECT_EQ(read(bin + "/velna"), kNew);
    // The ".old" now holds the previous program, the harness, not the leftover written before.
    EXPECT_EQ(read(bin + "/velna.old"), read(other + "/velna"));  // the harness, not the leftover
    EXPECT_EQ(read(home.Path() + "/lib/velna/tolmo-core"), "core");
    // With the unit, stop and start follow "cat"; without it only "cat" runs.
    EXPECT_EQ(read(home.Path() + "/calls"),
              unit ? "--user cat velna-node.service\n--user stop velna-node.service\n"
                     "--user start velna-node.service\n"
                   : "--user cat velna-node.service\n");
  }
}

}  // namespace
}  // namespace velna::selfupdate
