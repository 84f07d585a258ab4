/*
 * Tests the mention and image helpers of the claude package. Table cases send each message through
 * both Message and SplitImages and check the parts, the images and the rewritten text. IsImage is
 * checked on extensions and separators, and Mention is checked to quote only when it must and to
 * read back through Message. A fixture points the attachments folder at a temporary home, so
 * keepImage's files, reuse, modes, concurrent callers, extension choice and failures can be
 * inspected on disk.
 */
#include "claude/mentions.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <latch>
#include <thread>

#include "base/base64.h"
#include "base/strings.h"
#include "sys/files.h"
#include "testing/temp_home.h"

namespace velna::claude {

// Lets gtest print a failing part as T("…") or F("…"); argument-dependent lookup finds it because
// it sits in MessagePart's namespace.
void PrintTo(const MessagePart& p, std::ostream* os) {
  *os << (p.File.empty() ? "T(" + base::Quote(p.Text) : "F(" + base::Quote(p.File)) << ")";
}

namespace {

// Builds a part holding only text; F below builds one holding only a file, as a MessagePart holds
// one or the other.
MessagePart T(std::string text) { return MessagePart{.Text = std::move(text)}; }
MessagePart F(std::string file) { return MessagePart{.File = std::move(file)}; }

// One table row: the message, the parts and images Message must give, and the text SplitImages
// must give; SplitImages' images are expected to equal Message's.
struct messageCase {
  std::string name;
  std::string text;
  std::vector<MessagePart> parts;
  std::vector<std::string> images;
  std::string split;  // SplitImages's text
};

TEST(MessageTest, Cases) {
  // "glued match hides a later @" shows that a rejected match still moves the scan past its end,
  // so the "@" inside "y@a/b" is never tried. "blanks dropped after a removed image" shows that
  // blanks and tabs after an image are trimmed but a newline stays: " \t y " becomes "y " and
  // "\t\n" becomes "\n".
  const std::vector<messageCase> cases = {
      {"file and image",
       "see @docs/plan.md, then @shot.png please",
       {T("see "), F("docs/plan.md"), T(", then please")},
       {"shot.png"},
       "see @docs/plan.md, then please"},
      {"at the start", "@src/a.go fix it", {F("src/a.go"), T(" fix it")}, {}, "@src/a.go fix it"},
      {"after a parenthesis and a newline",
       "look (@x.md)\n@y/z",
       {T("look ("), F("x.md"), T(")\n"), F("y/z")},
       {},
       "look (@x.md)\n@y/z"},
      {"glued to a word",
       "mail me@host.com now",
       {T("mail me@host.com now")},
       {},
       "mail me@host.com now"},
      {"glued match hides a later @",
       "x@y@a/b and @c/d",
       {T("x@y@a/b and "), F("c/d")},
       {},
       "x@y@a/b and @c/d"},
      {"quoted image with an escaped quote",
       "open @\"My Shots/a \\\"b\\\".png\"  now",
       {T("open now")},
       {"My Shots/a \"b\".png"},
       "open now"},
      {"quoted files written again when an image goes",
       "@\"src/my file.go\" and @\"src/plain.go\" @a.png",
       {F("src/my file.go"), T(" and "), F("src/plain.go"), T(" ")},
       {"a.png"},
       "@\"src/my file.go\" and @src/plain.go"},
      {"other backslashes stay", "@\"a\\\\b/c d\"", {F("a\\\\b/c d")}, {}, "@\"a\\\\b/c d\""},
      {"unclosed quote", "@\"a/b c", {T("@\"a/b c")}, {}, "@\"a/b c"},
      {"empty quotes", "@\"\" x", {T("@\"\" x")}, {}, "@\"\" x"},
      {"trailing punctuation stays in the text",
       "see @a/b.go.,;:!?) ok",
       {T("see "), F("a/b.go"), T(".,;:!?) ok")},
       {},
       "see @a/b.go.,;:!?) ok"},
      {"only punctuation", "wait @... ok", {T("wait @... ok")}, {}, "wait @... ok"},
      {"neither slash nor dot", "ask @name here", {T("ask @name here")}, {}, "ask @name here"},
      {"quoted without slash or dot", "@\"name\" x", {T("@\"name\" x")}, {}, "@\"name\" x"},
      {"same image twice", "@a.png and @a.png", {T("and ")}, {"a.png"}, "and"},
      {"blanks dropped after a removed image",
       "x @a.PNG \t y @b/c.jpg\t\n@d.md",
       {T("x y \n"), F("d.md")},
       {"a.PNG", "b/c.jpg"},
       "x y \n@d.md"},
      {"image at the end", "  here @a.gif", {T("  here ")}, {"a.gif"}, "here"},
      {"no mentions keeps blanks", "  hello  ", {T("  hello  ")}, {}, "  hello  "},
      {"empty", "", {}, {}, ""},
  };
  // SCOPED_TRACE labels every failure in this iteration with the case name.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [parts, images] = Message(c.text);
    EXPECT_EQ(parts, c.parts);
    EXPECT_EQ(images, c.images);
    // SplitImages runs Message itself, so its images must match the row's images too.
    auto [split, splitImages] = SplitImages(c.text);
    EXPECT_EQ(split, c.split);
    EXPECT_EQ(splitImages, c.images);
  }
}

// Only a dot after the last slash or backslash counts, so "x.png/file" and "x.png\\file" are not
// images, and "a." has the extension ".", which is no image.
TEST(IsImageTest, Extensions) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"a.PNG", true},    {"x.png/file", false}, {".bmp", true},
      {"a/b.jpeg", true}, {"a\\b.TIFF", true},   {"x.png\\file", false},
      {"a.heic", true},   {"a.txt", false},      {"noext", false},
      {"", false},        {"a.png.md", false},   {"a.", false},
  };
  for (const auto& [path, want] : cases) EXPECT_EQ(IsImage(path), want) << path;
}

TEST(MentionTest, QuotesOnlyWhenNeeded) {
  EXPECT_EQ(Mention("docs/plan.md"), "@docs/plan.md");
  EXPECT_EQ(Mention("My Shots/a b.png"), "@\"My Shots/a b.png\"");
  EXPECT_EQ(Mention("a\tb.md"), "@\"a\tb.md\"");
  // A double quote inside the path is escaped with a backslash inside the quotes.
  EXPECT_EQ(Mention("say \"hi\".md"), "@\"say \\\"hi\\\".md\"");
  // A mention reads back as the same path.
  for (std::string path : {"My Shots/a b.png", "say \"hi\".md", "a/b.go"}) {
    // The "x " prefix puts a blank before the "@", which lets the mention count.
    auto [parts, images] = Message("x " + Mention(path));
    // An image path comes back among the images; any other path comes back as the last part's
    // file.
    EXPECT_EQ(images.empty() ? parts.back().File : images.front(), path);
  }
}

// SetUp points AttachDir at the temporary home before each test, and TearDown empties it so no
// later test writes there.
class KeepImageTest : public ::testing::Test {
 protected:
  void SetUp() override { SetAttachDirForTest(root_); }
  void TearDown() override { SetAttachDirForTest(""); }
  // Lists the files in the transcripts folder, or nothing when the folder does not exist.
  std::vector<std::string> kept() {
    auto names = sys::ReadDir(sys::Join({root_, "transcripts"}));
    return names ? *names : std::vector<std::string>{};
  }
  velna::testing::TempHome home_{"velna-keep"};
  // Members are initialised in declaration order, so home_ exists before root_ reads its path;
  // swapping the two lines would read a home not yet built.
  std::string root_ = home_.Path();
};

TEST_F(KeepImageTest, SameDataWrittenOnce) {
  // "aGVsbG8=" is "hello"; the name comes from the SHA-256 of the base64 text.
  std::string path = keepImage("image/png", "aGVsbG8=");
  // The name is 24 hex digits, the first 12 bytes of the digest, followed by the extension chosen
  // from the media type.
  EXPECT_EQ(path, sys::Join({root_, "transcripts", "333d6b3a3c1f5db6c9bdda59.png"}));
  EXPECT_EQ(sys::ReadFile(path).value_or(""), "hello");
  // For the user alone, as every other file of the node.
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(stat(sys::DirName(path).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // A second keep finds the file and neither decodes nor writes again.
  ASSERT_FALSE(sys::WriteFile(path, "untouched", 0644));
  EXPECT_EQ(keepImage("image/png", "aGVsbG8="), path);
  EXPECT_EQ(sys::ReadFile(path).value_or(""), "untouched");
  EXPECT_EQ(kept(), std::vector<std::string>{"333d6b3a3c1f5db6c9bdda59.png"});
}

// Each round, eight threads keep the same new image at once. Each must get a path whose file holds
// all the decoded bytes, and after ten rounds exactly ten files may remain.
TEST_F(KeepImageTest, CallsAtOnceEachGetTheWholeFile) {
  std::string bytes(128 << 10, '\0');
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7);
  constexpr int kCallers = 8;
  for (int round = 0; round < 10; ++round) {
    bytes[0] = static_cast<char>(round);  // a new image each round
    std::string data = base::Base64Encode(bytes);
    // arrive_and_wait holds every thread until all eight have arrived, so their calls start
    // together.
    std::latch go(kCallers);
    // jthreads join when the vector is destroyed at the end of each round, so the rounds never
    // overlap.
    std::vector<std::jthread> callers;
    for (int i = 0; i < kCallers; ++i) {
      callers.emplace_back([&] {
        go.arrive_and_wait();
        std::string path = keepImage("image/png", data);
        ASSERT_FALSE(path.empty());
        EXPECT_EQ(sys::ReadFile(path).value_or(""), bytes);
      });
    }
  }
  EXPECT_EQ(kept().size(), 10u) << "no temporary file stays";
}

TEST_F(KeepImageTest, ExtensionFromMediaType) {
  EXPECT_TRUE(keepImage("image/gif", "R0lG").ends_with(".gif"));
  EXPECT_TRUE(keepImage("image/jpeg", "/9j/").ends_with(".jpg"));
  EXPECT_TRUE(keepImage("image/webp", "UklG").ends_with(".webp"));
  // "image/heic" has no extension of its own and falls back to ".png"; four different data give
  // four files.
  EXPECT_TRUE(keepImage("image/heic", "AAAA").ends_with(".png"));
  EXPECT_EQ(kept().size(), 4u);
}

TEST_F(KeepImageTest, FailuresGiveNothing) {
  // Data that is not base64, base64 without padding, and empty data each give an empty path and
  // write nothing.
  EXPECT_EQ(keepImage("image/png", "not base64!"), "");
  EXPECT_EQ(keepImage("image/png", "aGVsbG8"), "");  // padding missing
  EXPECT_EQ(keepImage("image/png", ""), "");
  EXPECT_TRUE(kept().empty());

  // A file where the folder belongs: nothing kept, nothing left behind.
  ASSERT_FALSE(sys::WriteFile(sys::Join({root_, "transcripts"}), "", 0644));
  EXPECT_EQ(keepImage("image/png", "aGVsbG8="), "");
  EXPECT_EQ(sys::ReadDir(root_).value_or(std::vector<std::string>{}),
            std::vector<std::string>{"transcripts"});

  // With no attachments folder, nothing is stored.
  SetAttachDirForTest("");
  EXPECT_EQ(keepImage("image/png", "aGVsbG8="), "");
}

}  // namespace
}  // namespace velna::claude
