/*
 * Tests of the node's files, git and threads methods, driven as JSON-RPC calls through a
 * TestClient on one Node, with the largest reads and a permissions case made straight on the Node
 * instead. Each test gets a fresh temporary home as root and points the attachments folder inside
 * it, so nothing outside that home is written. A failed call comes back as the text
 * "error:-32000:" followed by the message, which failure builds for comparison. The tests cover
 * read pieces and sizes, refusal of what is no regular file, listing order and details, attachment
 * chunks, modes and containment, and refusal of NUL bytes by every method.
 */
#include "sys/files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>

#include "base/base64.h"
#include "claude/mentions.h"
#include "json/json.h"
#include "node/test_client.h"
#include "testing/temp_home.h"

namespace velna::node {
namespace {

namespace fs = std::filesystem;

// JSON-quotes a string so that it can be spliced into hand-written params.
std::string q(const std::string& s) { return *json::Marshal(s); }
std::string failure(const std::string& message) { return "error:-32000:" + message; }

class FilesTest : public ::testing::Test {
 protected:
  // The attachments folder is set before any call, so files.attach writes inside the temporary
  // home.
  void SetUp() override {
    root = home.Path();
    attach = sys::Join({root, "attachments"});
    claude::SetAttachDirForTest(attach);
  }
  void write(const std::string& path, const std::string& text) {
    fs::create_directories(sys::DirName(path));
    ASSERT_FALSE(sys::WriteFile(path, text, 0644));
  }
  std::string read(const std::string& path) {
    auto text = sys::ReadFile(path);
    // An absent file reads as "<missing>", which no expected content here equals.
    return text ? *text : "<missing>";
  }
  // The "data" of a files.read answer, decoded, and its "size"; the error text otherwise.
  std::pair<std::string, int64_t> readAnswer(const std::string& params) {
    // A size of -1 marks an error answer, whose text is returned in place of the data.
    std::string out = c.Call("files.read", params);
    if (out.starts_with("error:")) return {out, -1};
    auto v = json::Value::parse(out);
    auto data = base::Base64Decode(v["data"].get<std::string>());
    return {data ? *data : "<bad base64>", v["size"].get<int64_t>()};
  }
  std::string attachCall(const std::string& id, const std::string& name, int64_t offset,
                         const std::string& data) {
    // Braces are doubled for fmt; the offset goes in as a bare number and the data base64-encoded.
    return c.Call("files.attach", fmt::format(R"({{"id":{},"name":{},"offset":{},"data":{}}})",
                                              q(id), q(name), offset, q(base::Base64Encode(data))));
  }
  std::string dirAnswer(const std::string& dir) { return R"({"dir":)" + q(dir) + "}"; }

  testing::TempHome home{"velna-files"};
  std::string root, attach;
  std::shared_ptr<Node> n = Node::New("n1");
  TestClient c{n};
};

TEST_F(FilesTest, ReadGivesAPieceAndTheWholeSize) {
  // The cap on one read, 8 << 20 = 8388608 bytes; the file is 1000 bytes longer, and its 'E' sits
  // at index kLimit, the first byte past a capped read from 0.
  constexpr int64_t kLimit = 8 << 20;
  std::string big(kLimit + 1000, 'b');
  big[kLimit] = 'E';
  std::string path = sys::Join({root, "big"});
  write(path, big);
  write(sys::Join({root, "small.txt"}), "hello world");

  struct {
    std::string params;
    std::string data;
    int64_t size;
  } cases[] = {
      {R"({"path":"~/small.txt"})", "hello world", 11},
      {R"({"path":"~/small.txt","offset":6,"max":3})", "wor", 11},
      {R"({"path":"~/small.txt","offset":6,"max":100})", "world", 11},
      {R"({"path":"~/small.txt","offset":11})", "", 11},
      {R"({"path":"~/small.txt","offset":50})", "", 11},
  };
  // At offset 6, max 3 gives "wor" and max 100 is clipped to the 5 bytes left; an offset at or
  // past the end gives no data, yet the size is always the whole 11.
  for (const auto& t : cases) {
    auto [data, size] = readAnswer(t.params);
    EXPECT_EQ(size, t.size) << t.params;
    // Compared with == and only the length printed, so a mismatch does not dump the data.
    EXPECT_TRUE(data == t.data) << t.params << ": " << data.size() << " bytes";
  }
  // The large reads straight from the node: 8 MiB through the sanitized JSON layers is slow.
  struct {
    int64_t offset, max;
    std::string data;
  } direct[] = {{0, 0, big.substr(0, kLimit)},
                {0, 99999999, big.substr(0, kLimit)},
                {0, -5, big.substr(0, kLimit)},
                {kLimit, 1, "E"},
                {kLimit - 2, 10, big.substr(kLimit - 2, 10)}};
  // A max of 0, one above the cap and a negative one all give exactly the first 8388608 bytes;
  // from kLimit - 2 = 8388606, ten bytes are "bb", the 'E' and seven more 'b's.
  for (const auto& t : direct) {
    auto got = n->ReadFile("~/big", t.offset, t.max);
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_EQ(got->Size, kLimit + 1000);
    EXPECT_TRUE(got->Data.data == t.data) << t.offset << " " << t.max;
  }
}

// A refusal quotes the path as the client gave it, while a failed open names the expanded path; a
// negative offset fails at the seek.
TEST_F(FilesTest, ReadRefusesWhatIsNoRegularFile) {
  std::string fifo = sys::Join({root, "fifo"});
  ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
  fs::create_directories(sys::Join({root, "sub"}));

  // A FIFO without a writer would block a reader for ever; it is refused at once.
  EXPECT_EQ(c.Call("files.read", R"({"path":"~/fifo"})"), failure("~/fifo isn't a regular file"));
  EXPECT_EQ(c.Call("files.read", R"({"path":"/dev/zero"})"),
            failure("/dev/zero isn't a regular file"));
  EXPECT_EQ(c.Call("files.read", R"({"path":"~/sub"})"), failure("~/sub is a folder"));
  std::string missing = c.Call("files.read", R"({"path":"~/none"})");
  EXPECT_TRUE(missing.starts_with(failure("open " + sys::Join({root, "none"}) + ": "))) << missing;
  write(sys::Join({root, "f"}), "x");
  std::string negative = c.Call("files.read", R"({"path":"~/f","offset":-1})");
  EXPECT_TRUE(negative.starts_with(failure("seek "))) << negative;
}

// Folders come before files, and each group is in byte order, so capitals go first: "Y" (0x59)
// before "z" (0x7a), and "A" before "a" before "b". The dangling link and the unreadable file are
// still listed, since their details come from the entries themselves and not from opening them.
TEST_F(FilesTest, ListPutsFoldersFirstAndComparesBytes) {
  std::string dir = sys::Join({root, "list"});
  write(sys::Join({dir, "b"}), "bb");
  write(sys::Join({dir, "A"}), "A");
  write(sys::Join({dir, "a"}), "aaa");
  fs::create_directories(sys::Join({dir, "z"}));
  fs::create_directories(sys::Join({dir, "Y"}));
  fs::create_symlink(sys::Join({root, "nowhere"}), sys::Join({dir, "dangling"}));
  write(sys::Join({dir, "locked"}), "1234");
  ASSERT_EQ(chmod(sys::Join({dir, "locked"}).c_str(), 0), 0);

  auto out = json::Value::parse(c.Call("files.list", R"({"dir":"~/list"})"));
  ASSERT_TRUE(out.is_array()) << out.dump();
  std::vector<std::string> names;
  for (const auto& e : out) names.push_back(e["name"].get<std::string>());
  EXPECT_EQ(names, (std::vector<std::string>{"Y", "z", "A", "a", "b", "dangling", "locked"}));
  EXPECT_EQ(out[0]["dir"], true);
  // A file's entry leaves out "dir" rather than setting it to false.
  EXPECT_FALSE(out[2].contains("dir"));
  EXPECT_EQ(out[3]["size"], 3);
  // A link is listed as itself: its own size, the length of what it points to.
  EXPECT_EQ(out[5]["size"], static_cast<int64_t>(sys::Join({root, "nowhere"}).size()));
  EXPECT_EQ(out[6]["size"], 4);
  auto mod = base::ParseRFC3339(out[3]["mod_time"].get<std::string>());
  ASSERT_TRUE(mod);
  EXPECT_LT(std::chrono::abs(*mod - base::Now()), std::chrono::minutes(5));

  std::string missing = c.Call("files.list", R"({"dir":"~/none"})");
  EXPECT_TRUE(missing.starts_with(failure("open "))) << missing;
}

// Takes the capabilities that pass over file permissions from this thread's effective set while
// it lives (tests run as root), so that permissions bind; gives them back at the end.
class PermissionsBind {
 public:
  // With version 3 of the header, capget fills two data words covering 64 capabilities; both DAC
  // capabilities sit below 32, so only the effective set of the first word needs clearing.
  PermissionsBind() {
    ok_ = syscall(SYS_capget, &hdr_, saved_) == 0;
    if (!ok_) return;
    __user_cap_data_struct less[2] = {saved_[0], saved_[1]};
    less[0].effective &= ~((1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH));
    // Capabilities belong to a thread, and pid 0 in the header names the calling one, so only this
    // thread loses them.
    ok_ = syscall(SYS_capset, &hdr_, less) == 0;
  }
  // Restores only when the reduced set was applied; if capset failed, nothing changed.
  ~PermissionsBind() {
    if (ok_) syscall(SYS_capset, &hdr_, saved_);
  }
  bool ok() const { return ok_; }

 private:
  __user_cap_header_struct hdr_{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct saved_[2]{};
  bool ok_ = false;
};

TEST_F(FilesTest, ListGivesEntriesThatCantBeExaminedWithoutDetails) {
  // A folder that can be read but not searched: its names are known, their details are not.
  std::string dir = sys::Join({root, "closed"});
  write(sys::Join({dir, "f"}), "12345");
  fs::create_directories(sys::Join({dir, "sub"}));
  // Mode 0400 gives read without search: the entries' names can be listed, but none can be stat'd.
  ASSERT_EQ(chmod(dir.c_str(), 0400), 0);
  base::Result<std::vector<FileEntry>> out;
  {
    // Straight from the node on this thread, whose capabilities are the ones taken away.
    PermissionsBind bind;
    struct stat st;
    // When the capabilities could not be taken, or an entry still stats, permissions don't bind;
    // the folder is reopened first so the temporary home can still be removed.
    if (!bind.ok() || stat(sys::Join({dir, "f"}).c_str(), &st) == 0) {
      chmod(dir.c_str(), 0755);
      GTEST_SKIP() << "permissions don't bind this user";
    }
    out = n->ListDir("~/closed");
  }
  // Reopened before any assertion, since a failed ASSERT returns at once and would leave a folder
  // that cannot be cleaned up.
  chmod(dir.c_str(), 0755);
  ASSERT_TRUE(out) << out.error().Text();
  // An entry that can't be examined keeps its name, and "sub" is still known as a folder and
  // listed first, but its size is 0 and its mod_time is the zero time.
  EXPECT_EQ(*json::Marshal(*out),
            R"([{"name":"sub","dir":true,"size":0,"mod_time":"0001-01-01T00:00:00Z"},)"
            R"({"name":"f","size":0,"mod_time":"0001-01-01T00:00:00Z"}])");
}

mode_t modeOf(const std::string& path) {
  struct stat st {};
  // 01000 on a failed stat is a value that st_mode & 0777 can never equal, so a missing path
  // matches no expected mode.
  return stat(path.c_str(), &st) == 0 ? st.st_mode & 0777 : 01000;
}

TEST_F(FilesTest, AttachWritesChunksAndReplacesAtOffsetZero) {
  // Where the cache folder is still to be made: every folder made on the way is the user's
  // alone, as the file is.
  attach = sys::Join({root, "cache", "velna", "attachments"});
  claude::SetAttachDirForTest(attach);
  std::string path = sys::Join({attach, "up1", "notes.txt"});
  // Offset 0 writes "hello", offset 5 appends " world", and a second write at offset 0 truncates
  // the file to "new".
  EXPECT_EQ(attachCall("up1", "notes.txt", 0, "hello"), dirAnswer(path));
  EXPECT_EQ(attachCall("up1", "notes.txt", 5, " world"), dirAnswer(path));
  EXPECT_EQ(read(path), "hello world");
  EXPECT_EQ(attachCall("up1", "notes.txt", 0, "new"), dirAnswer(path));
  EXPECT_EQ(read(path), "new");
  EXPECT_EQ(modeOf(path), 0600u);
  for (const auto& dir :
       {sys::DirName(path), attach, sys::DirName(attach), sys::Join({root, "cache"})})
    EXPECT_EQ(modeOf(dir), 0700u) << dir;
  // One an earlier version left open to others is closed, with its folder, when written again.
  ASSERT_EQ(chmod(path.c_str(), 0644), 0);
  ASSERT_EQ(chmod(sys::DirName(path).c_str(), 0755), 0);
  // Writing "er" at offset 3 of "new" gives "newer", and the write sets the file back to 0600 and
  // its folder to 0700.
  EXPECT_EQ(attachCall("up1", "notes.txt", 3, "er"), dirAnswer(path));
  EXPECT_EQ(read(path), "newer");
  EXPECT_EQ(modeOf(path), 0600u);
  EXPECT_EQ(modeOf(sys::DirName(path)), 0700u);
}

TEST_F(FilesTest, ANulInAClientsPathIsRefused) {
  fs::create_directories(sys::Join({root, "work"}));
  // The JSON escape decodes to a real NUL inside the string, which the refusal shows as \x00.
  const std::string path = R"("~/work\u0000x")";
  const std::string refused = failure(R"("~/work\x00x": a path can't hold a NUL byte)");
  const std::string calls[][2] = {
      {"files.read", R"({"path":)" + path + "}"},
      {"files.list", R"({"dir":)" + path + "}"},
      {"files.attach", R"({"id":"up","name":)" + path + R"(,"data":"eA=="})"},
      {"files.attach", R"({"id":)" + path + R"(,"name":"f","data":"eA=="})"},
      {"git.fetch", R"({"dir":)" + path + "}"},
      {"git.fetch", R"({"dir":"~/work","remote":)" + path + "}"},
      {"git.worktree", R"({"dir":"~/work","branch":)" + path + "}"},
      {"git.commit-wip", R"({"dir":)" + path + "}"},
      {"git.push-branch", R"({"dir":"~/work","branch":"b","remote":)" + path + "}"},
      {"git.take-branch", R"({"dir":)" + path + R"(,"branch":"b"})"},
      {"git.init-checkout", R"({"origin":)" + path + "}"},
      {"git.ensure-checkout", R"({"origin":"o","branch":)" + path + "}"},
      {"threads.read", R"({"thread":"t","dir":)" + path + "}"},
      {"threads.page", R"({"thread":"t","dir":)" + path + "}"},
      {"threads.get-transcript", R"({"thread":"t","dir":)" + path + "}"},
      {"threads.put-transcript", R"({"id":"t","dir":)" + path + R"(,"data":"eA=="})"},
      {"threads.start", R"({"dir":)" + path + "}"},
      {"threads.start", R"({"project":)" + path + "}"},
  };
  for (const auto& [method, params] : calls)
    EXPECT_EQ(c.Call(method, params), refused) << method << " " << params;
  // No attachments folder exists afterwards, so the refusal came before anything was made.
  EXPECT_FALSE(fs::exists(attach)) << "an attachment was stored";
}

TEST_F(FilesTest, AttachRefusesWhatIsNoRegularFile) {
  // A FIFO in an attachment's place is never written into, with or without a reader; without
  // one it would block the request for ever.
  std::string dir = sys::Join({attach, "up3"}), fifo = sys::Join({dir, "pipe"});
  fs::create_directories(dir);
  ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
  // A non-blocking reader lets the test see whether anything was written without hanging.
  int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  ASSERT_EQ(attachCall("up3", "pipe", 0, "x"), failure(fifo + " isn't a regular file"));
  char b;
  // A read of 0 bytes is end of file: no writer came and nothing was written into the FIFO.
  EXPECT_EQ(::read(reader, &b, 1), 0);
  close(reader);
  // Without a reader, the same call fails when opening the FIFO.
  EXPECT_TRUE(attachCall("up3", "pipe", 0, "x").starts_with(failure("open " + fifo + ": ")));

  // A negative offset is refused before anything is made.
  EXPECT_EQ(attachCall("up4", "f", -1, "x"),
            failure("writeat " + sys::Join({attach, "up4", "f"}) + ": negative offset"));
  EXPECT_FALSE(fs::exists(sys::Join({attach, "up4"})));
}

TEST_F(FilesTest, AttachKeepsToItsFolder) {
  // Names and ids are reduced to their last element.
  for (std::string name : {"../../x.png", "/etc/x.png", "a/b/x.png"}) {
    // The id "../up" becomes "up" and each name becomes "x.png", so every write lands at the same
    // file.
    EXPECT_EQ(attachCall("../up", name, 0, "img"), dirAnswer(sys::Join({attach, "up", "x.png"})))
        << name;
  }
  const std::string refused = failure("attach: a name and an id are needed");
  struct {
    std::string id, name;
  } bad[] = {{"..", "f"}, {"up", ".."}, {"up", "..x"}, {"", "f"},     {"up", ""},
             {".", "f"},  {"up", "/"},  {"/", "f"},    {"a/..", "f"}, {"up", "a/.."}};
  for (const auto& t : bad) EXPECT_EQ(attachCall(t.id, t.name, 0, "x"), refused) << t.id << t.name;

  // Links planted in the attachments folder lead nowhere outside it.
  std::string outside = sys::Join({root, "outside"});
  fs::create_directories(outside);
  write(sys::Join({outside, "victim"}), "keep");
  fs::create_directories(attach);
  // A link in place of an id folder, and one in place of a file, each fail at open; the victim
  // keeps its text and the outside folder gains no file.
  fs::create_symlink(outside, sys::Join({attach, "evil"}));
  EXPECT_TRUE(attachCall("evil", "f", 0, "x").starts_with(failure("open "))) << "id link";
  fs::create_directories(sys::Join({attach, "up2"}));
  fs::create_symlink(sys::Join({outside, "victim"}), sys::Join({attach, "up2", "f"}));
  EXPECT_TRUE(attachCall("up2", "f", 0, "x").starts_with(failure("open "))) << "file link";
  EXPECT_EQ(read(sys::Join({outside, "victim"})), "keep");
  EXPECT_EQ(std::distance(fs::directory_iterator(outside), fs::directory_iterator()), 1);

  // With no attachments folder set, every attach is refused.
  claude::SetAttachDirForTest("");
  EXPECT_EQ(attachCall("up", "f", 0, "x"), failure("attach: no folder to keep attachments in"));
}

}  // namespace
}  // namespace velna::node
