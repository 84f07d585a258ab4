// Version order, URL rules, the flag parser and archives: the pieces without a server.
#include <archive.h>
#include <archive_entry.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "selfupdate/archive.h"
#include "selfupdate/flags.h"
#include "selfupdate/test_support.h"
#include "selfupdate/url.h"
#include "selfupdate/version.h"

namespace velna::selfupdate {
namespace {

using ::testing::HasSubstr;

TEST(Compare, Table) {
  struct Case {
    const char *a, *b;
    int want;
  } cases[] = {
      {"0.6.2", "0.6.1", 1},
      {"v0.6.1", "0.6.1", 0},
      {"0.10.0", "0.9.0", 1},
      {"1.0.0", "1.0.0-rc.1", 1},
      {"1.0.0-rc.10", "1.0.0-rc.2", 1},
      {"1.0.0-beta", "1.0.0-alpha", 1},
      {"1.0", "1.0.0", -1},
      {"01.2", "1.2", 0},
      {"1.a", "1.10", 1},
      {"V0.6.1", "0.6.1", 1},
      {"1.0.0-rc-1", "1.0.0-rc", 1},
      {"vv1", "v1", 1},
      {"1.+2", "1.2", 0},
      {"1.-1", "1.0", -1},
      {"1.99999999999999999999", "1.99", 1},  // beyond 64 bits: compared as text
      {"", "", 0},
      {"0.6.1", "0.6.1", 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Compare(c.a, c.b), c.want) << c.a << " vs " << c.b;
    EXPECT_EQ(Compare(c.b, c.a), -c.want) << c.b << " vs " << c.a;
  }
  EXPECT_EQ(compareDotted("rc.2", "rc.10"), -1);
  EXPECT_EQ(compareDotted("", "0"), -1);
}

TEST(URL, CheckURL) {
  struct Case {
    const char* url;
    bool ok;
  } cases[] = {
      {"https://updates.example.test/cli/x.json", true},
      {"HTTPS://updates.example.test/x", true},
      {"http://127.0.0.1:8080/cli", true},
      {"http://127.9.9.9/cli", true},
      {"http://[::1]:9/cli", true},
      {"http://localhost/cli", true},
      {"http://LOCALHOST/cli", false},
      {"http://example.test/cli", false},
      {"http://127.0.0.1.example.test/cli", false},
      {"http://[::2]/cli", false},
      {"ftp://127.0.0.1/cli", false},
      {"file:///etc/passwd", false},
  };
  for (const auto& c : cases) {
    base::Error e = checkURL(c.url);
    EXPECT_EQ(!e, c.ok) << c.url << ": " << e.Text();
    if (e && !c.ok) {
      EXPECT_EQ(e.Text(), std::string(c.url) + ": updates come over https only");
    }
  }
  EXPECT_THAT(checkURL("no scheme").Text(), HasSubstr("parse \"no scheme\""));
  EXPECT_THAT(checkURL("https://a/\n").Text(), HasSubstr("invalid control character"));
}

// The examples of RFC 3986, section 5.4.
TEST(URL, ResolveReference) {
  const char* base = "https://a/b/c/d;p?q";
  struct Case {
    const char *ref, *want;
  } cases[] = {
      {"g:h", "g:h"},
      {"g", "https://a/b/c/g"},
      {"./g", "https://a/b/c/g"},
      {"g/", "https://a/b/c/g/"},
      {"/g", "https://a/g"},
      {"//g", "https://g"},
      {"?y", "https://a/b/c/d;p?y"},
      {"g?y", "https://a/b/c/g?y"},
      {"#s", "https://a/b/c/d;p?q#s"},
      {"g#s", "https://a/b/c/g#s"},
      {"g?y#s", "https://a/b/c/g?y#s"},
      {";x", "https://a/b/c/;x"},
      {"g;x", "https://a/b/c/g;x"},
      {"g;x?y#s", "https://a/b/c/g;x?y#s"},
      {"", "https://a/b/c/d;p?q"},
      {".", "https://a/b/c/"},
      {"./", "https://a/b/c/"},
      {"..", "https://a/b/"},
      {"../", "https://a/b/"},
      {"../g", "https://a/b/g"},
      {"../..", "https://a/"},
      {"../../", "https://a/"},
      {"../../g", "https://a/g"},
      {"../../../g", "https://a/g"},
      {"../../../../g", "https://a/g"},
      {"/./g", "https://a/g"},
      {"/../g", "https://a/g"},
      {"g.", "https://a/b/c/g."},
      {".g", "https://a/b/c/.g"},
      {"g..", "https://a/b/c/g.."},
      {"..g", "https://a/b/c/..g"},
      {"./../g", "https://a/b/g"},
      {"./g/.", "https://a/b/c/g/"},
      {"g/./h", "https://a/b/c/g/h"},
      {"g/../h", "https://a/b/c/h"},
      {"g;x=1/./y", "https://a/b/c/g;x=1/y"},
      {"g;x=1/../y", "https://a/b/c/y"},
      {"g?y/./x", "https://a/b/c/g?y/./x"},
      {"g?y/../x", "https://a/b/c/g?y/../x"},
      {"g#s/./x", "https://a/b/c/g#s/./x"},
      {"g#s/../x", "https://a/b/c/g#s/../x"},
      {"https:g", "https:g"},
  };
  for (const auto& c : cases) EXPECT_EQ(resolveReference(base, c.ref), c.want) << c.ref;
  EXPECT_EQ(resolveReference("https://h", "x.zip"), "https://h/x.zip");
}

TEST(URL, Resolve) {
  const std::string manifest = "https://u.example.test/cli/dev/update-linux-amd64.json";
  EXPECT_EQ(resolve(manifest, "velna-0.6.2.tar.gz").value(),
            "https://u.example.test/cli/dev/velna-0.6.2.tar.gz");
  EXPECT_EQ(resolve(manifest, "https://cdn.example.test/a.zip").value(),
            "https://cdn.example.test/a.zip");
  EXPECT_EQ(resolve(manifest, "http://cdn.example.test/a.zip").error().Text(),
            "http://cdn.example.test/a.zip: updates come over https only");
  EXPECT_EQ(resolve(manifest, "//cdn.example.test/a.zip").value(),
            "https://cdn.example.test/a.zip");
  EXPECT_EQ(resolve("http://127.0.0.1:5/cli/m.json", "a.zip").value(),
            "http://127.0.0.1:5/cli/a.zip");
}

struct Parsed {
  int rc;
  std::string err;
  bool check = false, force = false;
  std::string channel;
  std::vector<std::string> rest;
};
Parsed parse(std::vector<std::string> args) {
  Parsed p;
  FlagSet fs("velna update", [&](std::string_view s) { p.err += s; });
  fs.Bool(&p.check, "check", false, "only say");
  fs.Bool(&p.force, "force", false, "install\nanyway");
  fs.String(&p.channel, "channel", "stable", "stable or dev");
  fs.Usage = [&] { p.err += "USAGE\n"; };
  base::Error e = fs.Parse(args);
  p.rc = !e ? 0 : base::Is(e, ErrHelp) ? 2 : 1;
  p.rest = fs.Args();
  return p;
}

TEST(Flags, GoSyntax) {
  auto p = parse({"--check", "-channel=dev", "rest", "--force"});
  EXPECT_EQ(p.rc, 0);
  EXPECT_TRUE(p.check);
  EXPECT_FALSE(p.force);  // parsing stops at the first word that is not a flag
  EXPECT_EQ(p.channel, "dev");
  EXPECT_THAT(p.rest, ::testing::ElementsAre("rest", "--force"));

  p = parse({"-channel", "dev", "--force=false", "-check=T", "--", "-x"});
  EXPECT_EQ(p.rc, 0);
  EXPECT_EQ(p.channel, "dev");
  EXPECT_FALSE(p.force);
  EXPECT_TRUE(p.check);
  EXPECT_THAT(p.rest, ::testing::ElementsAre("-x"));

  EXPECT_THAT(parse({"-", "x"}).rest, ::testing::ElementsAre("-", "x"));

  struct Case {
    std::vector<std::string> args;
    int rc;
    std::string err;
  } cases[] = {
      {{"-h"}, 2, "USAGE\n"},
      {{"--help"}, 2, "USAGE\n"},
      {{"-help=1"}, 2, "USAGE\n"},
      {{"--bogus"}, 1, "flag provided but not defined: -bogus\nUSAGE\n"},
      {{"--channel"}, 1, "flag needs an argument: -channel\nUSAGE\n"},
      {{"--check=maybe"}, 1, "invalid boolean value \"maybe\" for -check: parse error\nUSAGE\n"},
      {{"---x"}, 1, "bad flag syntax: ---x\nUSAGE\n"},
      {{"-=x"}, 1, "bad flag syntax: -=x\nUSAGE\n"},
  };
  for (const auto& c : cases) {
    auto got = parse(c.args);
    EXPECT_EQ(got.rc, c.rc) << c.args[0];
    EXPECT_EQ(got.err, c.err) << c.args[0];
  }
}

TEST(Flags, PrintDefaults) {
  std::string out;
  FlagSet fs("x", [&](std::string_view s) { out += s; });
  bool b, v;
  std::string s, empty;
  fs.Bool(&b, "check", false, "only say");
  fs.Bool(&v, "v", true, "verbose");
  fs.String(&s, "channel", "stable", "stable or dev");
  fs.String(&empty, "socket", "", "two\nlines");
  fs.PrintDefaults();
  EXPECT_EQ(out,
            "  -channel string\n    \tstable or dev (default \"stable\")\n"
            "  -check\n    \tonly say\n"
            "  -socket string\n    \ttwo\n    \tlines\n"
            "  -v\tverbose (default true)\n");
}

TEST(Archive, FindsTheProgramByBaseName) {
  using E = ArchiveEntry;
  // A zip keeps its program in a sub-folder; the first match counts, backslashes separate too.
  std::string zip =
      MakeArchive(true, {E{"README", "hi"}, E{"dist\\velna", "one"}, E{"dist/velna", "two"}});
  EXPECT_EQ(unpack("https://h/a.zip", zip).value(), "one");
  // ".zip" is compared with case and must end the URL; anything else is a tar.gz.
  EXPECT_EQ(unpack("https://h/a.ZIP", zip).error().Text(), "gzip: invalid header");
  EXPECT_EQ(unpack("https://h/a.zip?x=1", zip).error().Text(), "gzip: invalid header");

  // In a tar only regular files count: a link named velna is passed over.
  std::string tgz = MakeArchive(
      false, {E{"velna", "", E::Symlink, "/bin/sh"}, E{"other/velna", "", E::Hardlink, "README"},
              E{"velna/", "", E::Dir}, E{"pkg/velna", "real"}});
  EXPECT_EQ(unpack("https://h/a.tar.gz", tgz).value(), "real");
  EXPECT_EQ(unpackFile("https://h/a.tar.gz", tgz, {"tolmo-core", "tolmo-core.exe"}).error().Kind(),
            &errNotInArchive);
  EXPECT_EQ(unpack("https://h/a.tar.gz", MakeArchive(false, {E{"tolmo-core", "x"}})).error().Text(),
            "the archive has no velna binary");
  EXPECT_EQ(unpack("https://h/a.tar.gz", MakeArchive(false, {E{"x/velna.exe", "win"}})).value(),
            "win");
  EXPECT_FALSE(unpack("https://h/a.zip", "not a zip"));
}

TEST(Archive, CutsOffPastTheLimit) {
  SetFileLimitForTest(4);
  auto got = unpack("https://h/a.tar.gz", MakeArchive(false, {{"velna", "0123456789"}}));
  SetFileLimitForTest(kMaxFile);
  EXPECT_EQ(got.value(), "0123");
}

}  // namespace
}  // namespace velna::selfupdate
