// The thread commands of the built velna with no app on the node's socket: the node answers them
// from its own threads, here one of the fake agent, and refuses the app's other commands.
#include <gtest/gtest.h>

#include "cmd/velna/e2e_test.h"

namespace velna::cmd {
namespace {

using e2e::Velna;

constexpr char kID[] = "5d2c1e4a-0b7f-4c11-9e2a-3f6d8b1c0a99";
constexpr char kShort[] = "5d2c1e4a";

class NoApp : public FakeThreads {
 protected:
  // A node with a thread of the fake agent, followed.
  void Start() {
    Serve();
    c_ = Dial();
    ASSERT_TRUE(c_);
    auto info = Call(*c_, "threads.start",
                     {{"id", kID}, {"dir", dir_}, {"agent", "fake"}, {"title", "Tidy Über notes"}});
    ASSERT_EQ(info["id"], kID) << info.dump();
    evs_ = Follow(*c_, kID);
  }
  // Runs the command, which must succeed, and waits for the turn it began to end.
  std::string Turn(const std::vector<std::string>& words) {
    size_t from = evs_->all().size();
    auto r = Velna(words);
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_GE(evs_->wait(turnEnd, from), 0) << words.back();
    return r.out;
  }
  std::unique_ptr<node::Client> c_;
  std::shared_ptr<Events> evs_;
  const std::string id = kID;
};

TEST_F(NoApp, MessagesReadsAndAnswers) {
  ASSERT_NO_FATAL_FAILURE(Start());

  // The thread by the start of its id, by its title in another case, and whole. The node's
  // answer says it works on; with --wait that is what is printed.
  EXPECT_EQ(Turn({"thread", "send", kShort, "hello", "world"}),
            "Sent to Tidy Über notes (" + id + ").\n");
  EXPECT_EQ(Turn({"thread", "send", "tidy üBER NOTES", "two"}),
            "Sent to Tidy Über notes (" + id + ").\n");
  EXPECT_EQ(Turn({"thread", "send", id, "three", "--wait", "5"}),
            "Sent to Tidy Über notes (" + id + "); it's still working.\n");

  auto r = Velna({"thread", "read", kShort, "--last", "5"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "Tidy Über notes (" + id + "), " + dir_ +
                       " on local: idle\n\n"
                       "(1 earlier entries left out)\n\n"
                       "ASSISTANT: echo: hello world\n\n"
                       "USER: two\n\n"
                       "ASSISTANT: echo: two\n\n"
                       "USER: three\n\n"
                       "ASSISTANT: echo: three\n\n");

  // An ask allowed, then one denied: the agent gets each answer.
  for (auto [verb, reply] : {std::pair{"allow", "You allowed it."}, {"deny", "You said no."}}) {
    size_t from = evs_->all().size();
    r = Velna({"thread", "send", kShort, "ask"});
    EXPECT_EQ(r.out, "Sent to Tidy Über notes (" + id + ").\n");
    int ask = evs_->wait([](const model::Event& e) { return e.Kind == "ask"; }, from);
    ASSERT_GE(ask, 0);
    if (verb == std::string("allow")) {
      // What it waits on, and its project, as the app would show them.
      const std::string waits = "Say hello?: echo hello";
      r = Velna({"threads"});
      EXPECT_EQ(r.out, fmt::format("THREAD    PROJECT{:{}}MACHINE  STATUS  MODEL  TITLE\n"
                                   "5d2c1e4a  {}  local    asking  fake   Tidy Über notes\n"
                                   "\n5d2c1e4a waits on: {}\n  velna thread allow|deny 5d2c1e4a\n",
                                   "", dir_.size() - 5, dir_, waits));
      r = Velna({"thread", "read", kShort, "--last", "1"});
      EXPECT_EQ(r.out,
                "Tidy Über notes (" + id + "), " + dir_ + " on local: asking, on: " + waits +
                    "\n  velna thread allow|deny 5d2c1e4a\n\n(6 earlier entries left out)\n\n"
                    "USER: ask\n\n");
    }
    r = Velna({"thread", verb, kShort, "--why", "not now"});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, "Answered “Tidy Über notes”.\n");
    ASSERT_GE(evs_->wait(turnEnd, ask), 0);
    r = Velna({"thread", "read", kShort, "--last", "2"});
    EXPECT_TRUE(r.out.ends_with("USER: ask\n\nASSISTANT: " + std::string(reply) + "\n\n")) << r.out;
  }
  r = Velna({"thread", "allow", kShort});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "velna: “Tidy Über notes” isn't waiting on anything\n");
}

TEST_F(NoApp, StopCloseListAndRefusals) {
  ASSERT_NO_FATAL_FAILURE(Start());
  // A turn stopped in its sleep; then the session ended.
  size_t from = evs_->all().size();
  auto r = Velna({"thread", "send", kShort, "sleep", "30"});
  ASSERT_GE(evs_->wait([](const model::Event& e) { return e.Kind == "turn" && e.Working; }, from),
            0);
  r = Velna({"thread", "stop", kShort});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "Stopped “Tidy Über notes”'s turn.\n");
  ASSERT_GE(evs_->wait(turnEnd, from), 0);
  r = Velna({"thread", "close", kShort});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "Ended “Tidy Über notes”'s session.\n");
  ASSERT_GE(evs_->wait([](const model::Event& e) { return e.Kind == "exited"; }, from), 0);

  r = Velna({"threads"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, fmt::format("THREAD    PROJECT{:{}}MACHINE  STATUS  MODEL  TITLE\n"
                               "5d2c1e4a  {}  local    exited  fake   Tidy Über notes\n",
                               "", dir_.size() - 5, dir_));
  r = Velna({"threads", "--json"});
  EXPECT_EQ(r.out,
            "[\n  {\n    \"id\": \"" + id +
                "\",\n    \"machine\": \"local\",\n    \"model\": \"fake\",\n    \"path\": \"" +
                dir_ + "\",\n    \"project\": \"" + dir_ +
                "\",\n    \"status\": \"exited\",\n    \"title\": \"Tidy Über notes\",\n"
                "    \"waiting_detail\": \"\",\n    \"waiting_on\": \"\"\n  }\n]\n");

  // What only the app answers is refused.
  r = Velna({"queue", "list"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err,
            "velna: Velna isn't running: open it for its queue and machines (this node answers its "
            "own threads)\n");
}

}  // namespace
}  // namespace velna::cmd
