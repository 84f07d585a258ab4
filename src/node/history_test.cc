/*
 * Exercises how the node reads, pages and moves thread histories through its
 * threads.get-transcript, threads.put-transcript, threads.read and threads.page calls, and how
 * packBundle writes a bundle. HistoryTest points Claude Code at a folder under a temporary home
 * and registers the Claude adapter and Keeper, a second adapter whose calls are recorded. It then
 * drives the node through a TestClient, whose replies are the result's JSON or an "error:" text.
 * The first tests use threads the node doesn't hold, found by "dir" or by agent and session.
 * HeldHistoryTest swaps in a node whose sessions are stubs, so a started thread's own spec and log
 * fill what a request leaves out.
 */
#include "node/history.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "base/base64.h"
#include "base/strings.h"
#include "claude/adapter.h"
#include "claude/transcript.h"
#include "json/json.h"
#include "node/test_client.h"
#include "node/test_session.h"
#include "node/threads.h"
#include "sys/files.h"
#include "testing/temp_home.h"

namespace velna::node {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The string as a quoted JSON literal, for splicing into request text.
std::string q(const std::string& s) { return *json::Marshal(s); }
// The reply text TestClient gives for a failed call with code -32000, so whole error replies can
// be compared.
std::string failure(const std::string& message) { return "error:-32000:" + message; }

// A user line whose uuid "p<i>" comes back as the entry id that userIDs collects.
std::string Prompt(int i) {
  return fmt::format(
      R"({{"type":"user","uuid":"p{}","message":{{"role":"user","content":"prompt {}"}}}})"
      "\n",
      i, i);
}
// A line of a kind that gives no event, to make a transcript large.
std::string Filler(size_t pad) {
  return R"({"type":"progress","pad":")" + std::string(pad, 'x') + "\"}\n";
}
// pad sets the text's length, so tests can size a transcript without adding prompts.
std::string Assistant(const std::string& id, size_t pad) {
  return fmt::format(
      R"({{"type":"assistant","uuid":"{}","message":{{"id":"m-{}","role":"assistant","content":[{{"type":"text","text":"{}"}}]}}}})"
      "\n",
      id, id, std::string(pad, 'x'));
}

// An agent that keeps each session in one file of its own folder, one line per event, and moves
// it as that file: what the node asks of an agent that is not Claude Code.
class Keeper : public agent::Adapter, public agent::Mover {
 public:
  explicit Keeper(std::string dir) : dir_(std::move(dir)) {}
  agent::Caps Caps() const override { return {}; }
  agent::Availability Check(const base::Context&) override { return {.Installed = true}; }
  std::unique_ptr<agent::Codec> Codec(const agent::Spec&) override { return nullptr; }
  base::Result<agent::CommandLine> Command(const agent::Spec&) override {
    return agent::CommandLine{};
  }
  // The last turns lines (20 when 0 or less) before the line at offset before (the end when
  // negative).
  base::Result<agent::Page> History(const agent::Spec& spec, int64_t before, int turns) override {
    {
      // Each spec History is asked with is kept, so tests can check what the node filled in.
      std::lock_guard lock(mu);
      specs.push_back(spec);
    }
    std::string text = TRY(sys::ReadFile(path(spec.Session)));
    // A before past the end leaves the text whole, as a negative one does.
    if (before >= 0 && before < static_cast<int64_t>(text.size())) text.resize(before);
    auto lines = base::Split(text, "\n");
    // A file ending in a newline splits into a last empty piece, which is no line.
    if (!lines.empty() && lines.back().empty()) lines.pop_back();
    if (turns <= 0) turns = 20;
    // Worked through "one\ntwo\nthree\n" with turns 1: three lines, so from is 2 and Start is 4+4
    // = 8, the "before":8 the paging test expects.
    size_t from = lines.size() > static_cast<size_t>(turns) ? lines.size() - turns : 0;
    agent::Page page;
    for (size_t i = 0; i < from; ++i) page.Start += lines[i].size() + 1;
    for (size_t i = from; i < lines.size(); ++i) {
      model::Event e;
      e.Kind = "note";
      e.Text = lines[i];
      page.Events.push_back(std::move(e));
    }
    return page;
  }
  std::string Name() const override { return "keeper"; }
  base::Result<agent::TUICommand> TUI(const agent::Spec&, const std::string&) override {
    return agent::TUICommand{};
  }
  base::Result<std::vector<agent::File>> Files(const agent::Spec& spec) override {
    std::string data = TRY(sys::ReadFile(path(spec.Session)));
    // Each session is one file named after the session, under the root "keeper".
    return std::vector<agent::File>{{"keeper", spec.Session + ".log", {data}}};
  }
  base::Error Place(const agent::Spec& spec, const std::vector<agent::File>& files) override {
    std::lock_guard lock(mu);
    // Recorded before any check, so a refused placement still shows in placed.
    placed.push_back({spec, files});
    for (const auto& f : files) {
      std::string target = sys::Join({dir_, f.Path});
      // A path that leaves the folder, or names the folder itself, is refused before anything is
      // written.
      if (!sys::Within(dir_, target) || target == dir_)
        return base::Error("outside its folder: " + f.Path);
      TRY(sys::WriteFile(target, f.Data.data, 0600));
    }
    return {};
  }
  std::string path(const std::string& session) { return sys::Join({dir_, session + ".log"}); }

  std::mutex mu;
  std::vector<agent::Spec> specs;
  std::vector<std::pair<agent::Spec, std::vector<agent::File>>> placed;

 private:
  std::string dir_;
};

class HistoryTest : public ::testing::Test {
 protected:
  // The node is given by subclasses, as HeldHistoryTest does; c is built after n, since n is
  // declared first.
  explicit HistoryTest(std::shared_ptr<Node> node = Node::New("n1")) : n(std::move(node)), c(n) {}
  void SetUp() override {
    root = home.Path();
    dir = sys::Join({root, "work"});
    fs::create_directories(dir);
    // transcript() depends on the Claude Code folder set here; switching it later stands for
    // another node's folder.
    useClaudeDir("claude-a");
    claude::Register();
    fs::create_directories(sys::Join({root, "keeper"}));
    keeper = std::make_shared<Keeper>(sys::Join({root, "keeper"}));
    agent::Register(keeper);
  }

  void useClaudeDir(const std::string& name) {
    setenv("CLAUDE_CONFIG_DIR", sys::Join({root, name}).c_str(), 1);
  }
  std::string transcript(const std::string& id) {
    return sys::Join({claude::ProjectDir(dir), id + ".jsonl"});
  }
  void write(const std::string& path, const std::string& text) {
    fs::create_directories(sys::DirName(path));
    ASSERT_FALSE(sys::WriteFile(path, text, 0600));
  }
  std::string read(const std::string& path) {
    auto text = sys::ReadFile(path);
    return text ? *text : "<missing>";
  }
  std::string put(const std::string& id, const std::string& data) {
    return c.Call("threads.put-transcript", fmt::format(R"({{"id":{},"dir":{},"data":{}}})", q(id),
                                                        q(dir), q(base::Base64Encode(data))));
  }
  // The ids of the user entries in a list of events.
  static std::vector<std::string> userIDs(const json::Value& events) {
    std::vector<std::string> ids;
    // A reply that isn't a list, such as an error, gives no ids.
    if (!events.is_array()) return ids;
    for (const auto& e : events) {
      if (e["kind"] == "user" && e.contains("entry")) ids.push_back(e["entry"]["id"]);
    }
    return ids;
  }
  // Pages the thread back to its start; gives the user entries' ids, oldest first, and every
  // page's "before".
  std::pair<std::vector<std::string>, std::vector<int64_t>> pageBack(const std::string& id) {
    std::vector<std::string> ids;
    std::vector<int64_t> befores;
    std::string params = fmt::format(R"({{"thread":{},"dir":{}}})", q(id), q(dir));
    // At most 100 pages, so a "before" that never reaches 0 ends the walk instead of looping.
    for (int pages = 0; pages < 100; ++pages) {
      auto out = json::Value::parse(c.Call("threads.page", params));
      if (!out.contains("before")) {
        ADD_FAILURE() << out.dump();
        break;
      }
      auto page = userIDs(out["events"]);
      // Each page is older than the ones before it, so its ids go in front.
      ids.insert(ids.begin(), page.begin(), page.end());
      int64_t before = out["before"];
      befores.push_back(before);
      if (before == 0) break;
      params = fmt::format(R"({{"thread":{},"dir":{},"before":{}}})", q(id), q(dir), before);
    }
    return {ids, befores};
  }

  testing::TempHome home{"velna-history"};
  std::string root, dir;
  std::shared_ptr<Keeper> keeper;
  std::shared_ptr<Node> n;
  TestClient c;
};

TEST_F(HistoryTest, TranscriptMovesByteForByte) {
  const std::string id = "6f1c2d3e-0000-4000-8000-000000000001";
  // Markup, a non-ASCII letter, an escaped line separator and a last line that is neither JSON nor
  // ended by a newline: all must come back byte for byte.
  std::string text = Prompt(1) + Assistant("a1", 10) + "{\"odd\":\"<&> é \\u2028\"}\n" + "not json";
  write(transcript(id), text);

  std::string got =
      c.Call("threads.get-transcript", fmt::format(R"({{"id":{},"dir":"{}"}})", q(id), dir));
  auto v = json::Value::parse(got);
  ASSERT_TRUE(v.contains("data")) << got;
  EXPECT_EQ(base::Base64Decode(v["data"].get<std::string>()), text);

  // Another node's Claude Code folder.
  useClaudeDir("claude-b");
  // With the other folder in place the transcript isn't found, and the error names the id and the
  // node.
  EXPECT_EQ(
      c.Call("threads.get-transcript", fmt::format(R"({{"thread":{},"dir":"{}"}})", q(id), dir)),
      failure("no transcript of " + id + " on n1"));
  EXPECT_EQ(put(id, text), "{}");
  std::string placed = transcript(id);
  EXPECT_EQ(read(placed), text);
  // The placed file is private to the user (0600), its folder too (0700), and no temporary file is
  // left beside it.
  struct stat st;
  ASSERT_EQ(stat(placed.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(stat(sys::DirName(placed).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_FALSE(sys::Exists(placed + ".tmp"));
  // A second put replaces the first.
  EXPECT_EQ(put(id, "short\n"), "{}");
  EXPECT_EQ(read(placed), "short\n");
}

TEST_F(HistoryTest, RawPutRefusesIdsThatLeaveTheFolder) {
  // Separators, an absolute path, empty and dot names, a backslash and an embedded NUL (a 3-byte
  // string) must each be refused.
  for (const std::string& id : std::vector<std::string>{"../x", "a/b", "/abs/x", "", ".", "..",
                                                        "a\\b", std::string("a\0b", 3)}) {
    std::string out = put(id, "line\n");
    EXPECT_TRUE(out.starts_with("error:-32000:")) << id << ": " << out;
  }
  // Nothing anywhere in the home but the folders the test made.
  for (const auto& e : fs::recursive_directory_iterator(root))
    EXPECT_TRUE(e.is_directory()) << e.path();
}

// An id names a file on every path, not only where a thread starts: "notes\0" would read the
// file "notes".
TEST_F(HistoryTest, EveryPathChecksTheThreadID) {
  write(sys::Join({claude::ProjectDir(dir), "notes.jsonl"}), Prompt(1));
  // Six bytes, the last a NUL, so a check that stopped at the NUL would see "notes", which exists.
  std::string id = q(std::string("notes\0", 6));
  std::string refused = failure("\"notes\\x00\" can't be a thread id: it must name a file");
  for (const char* method : {"threads.get-transcript", "threads.read", "threads.page"}) {
    for (const char* key : {"id", "thread"}) {
      std::string params = fmt::format(R"({{"{}":{},"dir":{}}})", key, id, q(dir));
      if (std::string_view(method) == "threads.page" && std::string_view(key) == "id") continue;
      EXPECT_EQ(c.Call(method, params), refused) << method << " " << key;
    }
  }
  // A request by agent, with no folder, is checked too.
  EXPECT_EQ(c.Call("threads.page", fmt::format(R"({{"thread":{},"agent":"keeper"}})", id)),
            refused);
  // So is a put whose data is a bundle.
  EXPECT_EQ(c.Call("threads.put-transcript",
                   fmt::format(R"({{"id":{},"dir":{},"data":{}}})", id, q(dir),
                               q(base::Base64Encode(R"({"velna_bundle":1,"agent":"keeper"})")))),
            refused);
}

// A put writes through a name of its own: a link planted at a fixed name leads nowhere, and puts
// of one id at once each succeed.
TEST_F(HistoryTest, PutsWriteThroughNamesOfTheirOwn) {
  const std::string id = "t-put";
  std::string placed = transcript(id), outside = sys::Join({root, "outside"});
  write(outside, "keep");
  fs::create_directories(sys::DirName(placed));
  // A link at the transcript's name plus ".tmp", leading out of the folder; a put that wrote
  // through it would change "outside".
  fs::create_symlink(outside, placed + ".tmp");
  EXPECT_EQ(put(id, "mine\n"), "{}");
  EXPECT_EQ(read(placed), "mine\n");
  EXPECT_EQ(read(outside), "keep");
  // Two puts of one id at once, twenty times: each must succeed, so neither may trip over the
  // other's temporary file.
  for (int round = 0; round < 20; ++round) {
    std::string a, b;
    {
      std::jthread one([&] { a = put(id, "one\n"); });
      std::jthread two([&] { b = put(id, "two\n"); });
    }
    EXPECT_EQ(a, "{}") << round;
    EXPECT_EQ(b, "{}") << round;
  }
  // Exactly the transcript and the link remain.
  EXPECT_EQ(std::distance(fs::directory_iterator(sys::DirName(placed)), fs::directory_iterator()),
            2);  // the transcript and the planted link, no temporary file left
}

TEST_F(HistoryTest, BundlesAreTakenByTheirExactPrefix) {
  const std::string id = "t1";
  // A blank after the brace: a raw transcript, written as it came.
  std::string spaced = R"({ "velna_bundle":1,"agent":"keeper","session":"s","files":[]})";
  EXPECT_EQ(put(id, spaced), "{}");
  EXPECT_EQ(read(transcript(id)), spaced);
  EXPECT_TRUE(keeper->placed.empty());
  // Fewer than 16 bytes is never a bundle.
  EXPECT_EQ(put("t2", R"({"velna_bundle")"), "{}");
  EXPECT_EQ(read(transcript("t2")), R"({"velna_bundle")");

  // The placed spec takes its ID from the put's id, its Session from the bundle and its Dir from
  // the request.
  EXPECT_EQ(put(id, R"({"velna_bundle":1,"agent":"keeper","session":"s9","files":[]})"), "{}");
  ASSERT_EQ(keeper->placed.size(), 1u);
  EXPECT_EQ(keeper->placed[0].first.ID, id);
  EXPECT_EQ(keeper->placed[0].first.Session, "s9");
  EXPECT_EQ(keeper->placed[0].first.Dir, dir);
  EXPECT_TRUE(keeper->placed[0].second.empty());

  EXPECT_EQ(put(id, R"({"velna_bundle":1,"agent":"nope","session":"s","files":[]})"),
            failure("n1 can't take a nope session"));
  // A bundle that doesn't parse is refused, and nothing more is placed.
  std::string broken = put(id, R"({"velna_bundle":1,"agent":)");
  EXPECT_TRUE(broken.starts_with("error:-32000:")) << broken;
  EXPECT_EQ(keeper->placed.size(), 1u);

  // A Claude bundle goes to the project folder by the adapter's own rules.
  EXPECT_EQ(put(id, R"({"velna_bundle":1,"agent":"claude","session":"c","files":[)"
                    R"({"root":"claude","path":"c.jsonl","text":"one\n"},)"
                    R"({"root":"claude","path":"c/subagents/a.jsonl","text":"two\n"}]})"),
            "{}");
  EXPECT_EQ(read(transcript("c")), "one\n");
  EXPECT_EQ(read(sys::Join({claude::ProjectDir(dir), "c", "subagents", "a.jsonl"})), "two\n");
}

TEST_F(HistoryTest, BundlesCarryTextAndRefuseOtherBytes) {
  // Two files: text with markup and a two-byte UTF-8 letter, and an empty one in a subfolder.
  std::vector<agent::File> files = {{"keeper", "s1.log", {"a <b> & \xc3\xa9\n"}},
                                    {"keeper", "sub/x", {""}}};
  auto packed = packBundle("keeper", "s1", files);
  ASSERT_TRUE(packed) << packed.error().Text();
  EXPECT_EQ(*packed, R"({"velna_bundle":1,"agent":"keeper","session":"s1","files":[)"
                     R"({"root":"keeper","path":"s1.log","text":"a \u003cb\u003e \u0026 é\n"},)"
                     R"({"root":"keeper","path":"sub/x","text":""}]})");
  EXPECT_EQ(*packBundle("keeper", "s1", {}),
            R"({"velna_bundle":1,"agent":"keeper","session":"s1","files":[]})");

  // Through a put, the adapter gets the very files back.
  fs::create_directories(sys::Join({root, "keeper", "sub"}));
  EXPECT_EQ(put("t1", *packed), "{}");
  ASSERT_EQ(keeper->placed.size(), 1u);
  EXPECT_EQ(keeper->placed[0].second.size(), 2u);
  EXPECT_EQ(keeper->placed[0].second[0].Data.data, files[0].Data.data);
  EXPECT_EQ(read(sys::Join({root, "keeper", "s1.log"})), files[0].Data.data);

  // "\xff" is not UTF-8, so packing fails and the error names the file as root:path.
  auto bad =
      packBundle("keeper", "s1", {{"keeper", "s1.log", {"ok"}}, {"keeper", "bin", {"\xff"}}});
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().Text().find("keeper:bin"), std::string::npos) << bad.error().Text();
}

TEST_F(HistoryTest, ReadsAndPagesThreadsTheNodeDoesntHold) {
  const std::string id = "t1";
  std::string text;
  // 25 prompt and answer pairs; the default page of 20 turns holds p5 to p24.
  for (int i = 0; i < 25; ++i) text += Prompt(i) + Assistant(fmt::format("a{}", i), 20);
  write(transcript(id), text);
  std::vector<std::string> newest;
  for (int i = 5; i < 25; ++i) newest.push_back(fmt::format("p{}", i));

  // By "dir": the newest 20 prompts.
  auto events = json::Value::parse(
      c.Call("threads.read", fmt::format(R"({{"thread":{},"dir":{}}})", q(id), q(dir))));
  EXPECT_EQ(userIDs(events), newest);
  auto page = json::Value::parse(
      c.Call("threads.page", fmt::format(R"({{"thread":{},"dir":{},"turns":0}})", q(id), q(dir))));
  EXPECT_EQ(userIDs(page["events"]), newest);
  // The page's "before" is the byte offset where the oldest prompt on it, p5, starts.
  EXPECT_EQ(page["before"], static_cast<int64_t>(text.find(Prompt(5))));
  // Two turns before that offset give the two prompts just older, p3 and p4.
  page = json::Value::parse(
      c.Call("threads.page", fmt::format(R"({{"thread":{},"dir":{},"turns":2,"before":{}}})", q(id),
                                         q(dir), page["before"].get<int64_t>())));
  EXPECT_EQ(userIDs(page["events"]), (std::vector<std::string>{"p3", "p4"}));
  EXPECT_EQ(c.Call("threads.read", R"({"thread":"none","dir":"~/work"})"),
            failure("no thread none on n1"));

  // By "session", of another agent: its own history.
  write(keeper->path("s7"), "one\ntwo\nthree\n");
  events = json::Value::parse(
      c.Call("threads.read", R"({"thread":"k1","dir":"~/work","agent":"keeper","session":"s7"})"));
  ASSERT_EQ(events.size(), 3u) << events.dump();
  EXPECT_EQ(events[2]["text"], "three");
  ASSERT_EQ(keeper->specs.size(), 1u);
  EXPECT_EQ(keeper->specs[0].ID, "k1");
  EXPECT_EQ(keeper->specs[0].Session, "s7");
  EXPECT_EQ(keeper->specs[0].Dir, dir);
  // With one turn the page is the last line, and "before" 8 is the length of "one\ntwo\n".
  EXPECT_EQ(c.Call("threads.page", R"({"thread":"k1","agent":"keeper","session":"s7","turns":1})"),
            R"({"events":[{"kind":"note","text":"three"}],"before":8})");
  // Such agents have only their newest page.
  EXPECT_EQ(c.Call("threads.page",
                   R"({"thread":"k1","agent":"keeper","session":"s7","turns":1,"before":8})"),
            R"({"events":[],"before":0})");
  // A session whose file is missing is reported as no such thread.
  EXPECT_EQ(c.Call("threads.read", R"({"thread":"k2","agent":"keeper","session":"gone"})"),
            failure("no thread k2 on n1"));
  EXPECT_EQ(c.Call("threads.page", R"({"thread":"k1","agent":"nope"})"),
            failure("n1 doesn't run nope threads"));
}

TEST_F(HistoryTest, PagesALargeTranscriptToItsStartWithAndWithoutTheIndex) {
  const std::string id = "big";
  // 64 KiB per filler line: 12 per prompt over 20 prompts make about 15 MiB.
  constexpr size_t kFill = 64 << 10;
  std::string text;
  for (int i = 0; i < 20; ++i) {
    text += Prompt(i) + Assistant(fmt::format("a{}", i), 10);
    for (int k = 0; k < 12; ++k) text += Filler(kFill);
  }
  // Just short of the size that gets an index, so the first walk reads backwards.
  constexpr size_t kIndexFrom = 16 << 20;
  ASSERT_LT(text.size(), kIndexFrom);
  // The last filler leaves the file just under 1 KiB short of 16 MiB, since each filler line adds
  // 29 bytes to its pad.
  text += Filler(kIndexFrom - text.size() - 1000);
  write(transcript(id), text);
  std::vector<std::string> all;
  for (int i = 0; i < 20; ++i) all.push_back(fmt::format("p{}", i));

  auto [ids, befores] = pageBack(id);
  EXPECT_EQ(ids, all);
  // More than two pages, because pages are read within a bounded window of bytes and the file is
  // far larger.
  EXPECT_GT(befores.size(), 2u);  // the window makes several pages
  EXPECT_FALSE(claude::Indexed(transcript(id)));

  // Grown past the size, a page asks for the index; with it the pages are the same.
  {
    // Appending a filler of over 2000 bytes carries the file past 16 MiB.
    auto f = sys::OpenAppend(transcript(id), 0600);
    ASSERT_TRUE(f);
    ASSERT_FALSE(sys::WriteAll(f->get(), Filler(2000)));
  }
  // This page asks for the index; the wait below polls for up to 20 seconds until it exists.
  c.Call("threads.page", fmt::format(R"({{"thread":{},"dir":{}}})", q(id), q(dir)));
  auto until = std::chrono::steady_clock::now() + 20s;
  while (!claude::Indexed(transcript(id)) && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(claude::Indexed(transcript(id)));
  auto [indexedIDs, indexedBefores] = pageBack(id);
  EXPECT_EQ(indexedIDs, all);
  // Indexed paging must yield the very offsets the backward reads did.
  EXPECT_EQ(indexedBefores, befores);
}

// A node whose threads run driven sessions.
class drivenNode : public Node {
 public:
  drivenNode() : Node("n1") {}
  // Each thread's session is a stub that the test drives; the newest is kept under mu_ because the
  // test reads it from its own thread.
  base::Result<std::shared_ptr<agentSession>> startSession(const std::shared_ptr<agent::Adapter>&,
                                                           const agent::Spec&) override {
    auto s = std::make_shared<stubSession>();
    std::lock_guard lock(mu_);
    last_ = s;
    return s;
  }
  std::shared_ptr<stubSession> last() {
    std::lock_guard lock(mu_);
    return last_;
  }

 private:
  std::mutex mu_;
  std::shared_ptr<stubSession> last_;
};

class HeldHistoryTest : public HistoryTest {
 protected:
  HeldHistoryTest() : HistoryTest(std::make_shared<drivenNode>()) {}
  // The constructor always passes a drivenNode, so the cast holds.
  drivenNode& node() { return static_cast<drivenNode&>(*n); }
};

TEST_F(HeldHistoryTest, AThreadOfAnotherAgentPagesAndMovesItsOwnSession) {
  std::string info =
      c.Call("threads.start", fmt::format(R"({{"id":"k1","dir":{},"agent":"keeper"}})", q(dir)));
  ASSERT_FALSE(info.starts_with("error:")) << info;
  // The "started" event gives the thread its session, s7, which later calls read from the spec.
  node().last()->Emit({.Kind = "started", .Session = "s7"});
  write(keeper->path("s7"), "one\ntwo\n");

  // The thread's agent, session and folder fill what the request leaves out.
  EXPECT_EQ(c.Call("threads.page", R"({"thread":"k1"})"),
            R"({"events":[{"kind":"note","text":"one"},{"kind":"note","text":"two"}],"before":0})");
  ASSERT_EQ(keeper->specs.size(), 1u);
  EXPECT_EQ(keeper->specs[0].Session, "s7");
  EXPECT_EQ(keeper->specs[0].Dir, dir);
  // A read gives the node's own log.
  auto events = json::Value::parse(c.Call("threads.read", R"({"thread":"k1"})"));
  ASSERT_TRUE(events.is_array()) << events.dump();
  EXPECT_EQ(events[0]["kind"], "started");

  // For a thread of an agent other than Claude, the transcript is a bundle of the files its
  // adapter lists.
  std::string got = c.Call("threads.get-transcript", R"({"id":"k1"})");
  auto v = json::Value::parse(got);
  ASSERT_TRUE(v.contains("data")) << got;
  std::string blob = *base::Base64Decode(v["data"].get<std::string>());
  EXPECT_EQ(blob, R"({"velna_bundle":1,"agent":"keeper","session":"s7","files":[)"
                  R"({"root":"keeper","path":"s7.log","text":"one\ntwo\n"}]})");
  // Put under another id, the bundle reaches Keeper's Place with the session and text it left
  // with.
  EXPECT_EQ(put("k2", blob), "{}");
  ASSERT_EQ(keeper->placed.size(), 1u);
  EXPECT_EQ(keeper->placed[0].first.Session, "s7");
  EXPECT_EQ(keeper->placed[0].second.at(0).Data.data, "one\ntwo\n");

  // Pointing the thread at a session with no file makes get-transcript fail with the read error
  // after the prefix shown.
  node().last()->Emit({.Kind = "started", .Session = "gone"});
  got = c.Call("threads.get-transcript", R"({"id":"k1"})");
  EXPECT_TRUE(got.starts_with(failure("no session of k1 on n1: open "))) << got;
}

TEST_F(HeldHistoryTest, AClaudeThreadReadsItsLogAndMovesItsTranscript) {
  std::string text = Prompt(0) + Assistant("a0", 5) + Prompt(1) + Assistant("a1", 5);
  // The transcript exists before the start, so a resumed thread loads its page into the log.
  write(transcript("c1"), text);
  std::string info =
      c.Call("threads.start",
             fmt::format(R"({{"id":"c1","dir":{},"agent":"claude","resume":true}})", q(dir)));
  ASSERT_FALSE(info.starts_with("error:")) << info;
  auto s = node().last();
  ASSERT_TRUE(s);
  s->Emit({.Kind = "note", .Text = "live"});

  // The log: the transcript's page it was loaded with, then what the session sent.
  auto events = json::Value::parse(c.Call("threads.read", R"({"id":"c1"})"));
  EXPECT_EQ(userIDs(events), (std::vector<std::string>{"p0", "p1"}));
  ASSERT_TRUE(events.is_array() && !events.empty()) << events.dump();
  EXPECT_EQ(events.back()["text"], "live");
  // A page reads the transcript, with the thread's folder.
  auto page = json::Value::parse(c.Call("threads.page", R"({"thread":"c1","turns":1})"));
  EXPECT_EQ(userIDs(page["events"]), (std::vector<std::string>{"p1"}));

  std::string got =
      c.Call("threads.get-transcript", fmt::format(R"({{"id":"c1","dir":{}}})", q(dir)));
  auto v = json::Value::parse(got);
  ASSERT_TRUE(v.contains("data")) << got;
  // A Claude thread's transcript moves as its raw text, not as a bundle.
  EXPECT_EQ(*base::Base64Decode(v["data"].get<std::string>()), text);
}

}  // namespace
}  // namespace velna::node
