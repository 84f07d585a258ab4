// The fake agent over pipes, and its MCP calls against a loopback HTTP server.
#include "node/fake.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "base/base64.h"
#include "sys/fd.h"
#include "sys/files.h"
#include "testing/temp_home.h"

namespace velna::node {
namespace {

using nlohmann::json;

// The agent on a pair of pipes, run until its input is closed.
class Agent {
 public:
  // The test keeps the write end of the input pipe and the read end of the output pipe. The other
  // two ends move into the thread, so the agent sees its input end only when in_ is closed.
  explicit Agent(std::vector<std::string> words = {}) {
    auto in = sys::Pipe();
    auto out = sys::Pipe();
    in_ = std::move(in->write);
    out_ = std::move(out->read);
    run_ =
        std::jthread([this, words, r = std::move(in->read), w = std::move(out->write)]() mutable {
          err_ = FakeAgent(r.get(), w.get(), words);
        });
    // Made after the thread starts, since the agent's lines can only arrive once FakeAgent runs.
    lines_ = std::make_unique<sys::LineReader>(out_.get());
  }
  // Closing in_ comes first: it ends the agent's input so FakeAgent returns, and without it the
  // join would wait forever.
  ~Agent() {
    in_.Close();
    run_.join();
  }
  void Send(const json& v) { (void)sys::WriteAll(in_.get(), v.dump() + "\n"); }
  void Prompt(const std::string& text) {
    Send({{"type", "user"}, {"message", {{"role", "user"}, {"content", text}}}});
  }
  // A closed output gives no line, and that turns into a null value rather than a parse of
  // nothing.
  json Next() {
    auto l = lines_->Next();
    return l ? json::parse(*l) : json();
  }
  // The lines up to and including the next result line.
  std::vector<json> Turn() {
    std::vector<json> out;
    for (;;) {
      out.push_back(Next());
      // Stopping on null as well keeps a test from looping forever when the agent ends before its
      // result line.
      if (out.back().is_null() || out.back()["type"] == "result") return out;
    }
  }

 private:
  sys::Fd in_, out_;
  base::Error err_;
  std::jthread run_;
  std::unique_ptr<sys::LineReader> lines_;
};

// The streamed pieces of a reply, in the order they came, taken from the content_block_delta
// stream events only.
std::vector<std::string> deltas(const std::vector<json>& lines) {
  std::vector<std::string> out;
  for (auto& l : lines)
    if (l["type"] == "stream_event" && l["event"]["type"] == "content_block_delta")
      out.push_back(l["event"]["delta"]["text"]);
  return out;
}

TEST(FakeAgent, TurnsAsksAndInterrupts) {
  Agent a;
  // The initialize handshake is answered with a control_response that carries the same request_id
  // and an empty response.
  a.Send({{"type", "control_request"},
          {"request_id", "velna-1"},
          {"request", {{"subtype", "initialize"}}}});
  EXPECT_EQ(
      a.Next().dump(),
      R"({"response":{"request_id":"velna-1","response":{},"subtype":"success"},"type":"control_response"})");
  a.Prompt("hello world");
  // Only the first prompt is preceded by the system init line, so Turn starts after it.
  EXPECT_EQ(a.Next()["subtype"], "init");
  auto turn = a.Turn();
  EXPECT_EQ(deltas(turn), (std::vector<std::string>{"echo: ", "hello ", "world"}));
  // Seven lines: turn[0] opens message msg_fake_1, three deltas stream the text, turn[5] holds the
  // whole assistant message and turn[6] the result.
  ASSERT_EQ(turn.size(), 7u);
  EXPECT_EQ(turn[0]["event"]["message"]["id"], "msg_fake_1");
  EXPECT_EQ(turn[5]["message"]["content"][0]["text"], "echo: hello world");
  EXPECT_EQ(turn[6]["result"], "echo: hello world");
  EXPECT_EQ(turn[6]["total_cost_usd"], 0.25);

  // The second turn asks: its request id and tool_use_id both carry the turn's number 2, and the
  // cost went from 0.25 after the first turn to 0.5.
  a.Prompt("ask");
  auto ask = a.Next();
  EXPECT_EQ(ask["type"], "control_request");
  EXPECT_EQ(ask["request_id"], "ask-2");
  EXPECT_EQ(ask["request"]["tool_use_id"], "tool_msg_fake_2");
  // The answer carries no request_id; a deny behavior ends the turn with "You said no."
  a.Send({{"type", "control_response"},
          {"response", {{"subtype", "success"}, {"response", {{"behavior", "deny"}}}}}});
  turn = a.Turn();
  EXPECT_EQ(turn.back()["result"], "You said no.");
  EXPECT_EQ(turn.back()["total_cost_usd"], 0.5);

  a.Prompt("sleep 30");
  a.Send({{"type", "control_request"},
          {"request_id", "velna-2"},
          {"request", {{"subtype", "interrupt"}}}});
  // The answer to the request and the interrupted turn's end, in either order.
  std::set<std::string> got = {a.Next().dump(), a.Next().dump()};
  EXPECT_EQ(
      got,
      (std::set<std::string>{
          R"({"response":{"request_id":"velna-2","response":{},"subtype":"success"},"type":"control_response"})",
          R"({"is_error":true,"result":"Interrupted","subtype":"error_during_execution","type":"result"})"}));

  // "sleep x" sleeps zero seconds, "sleep" with two numbers and "asked" are echoed, and "tools" or
  // "call" with extra spaces report no MCP server, since no --mcp-config was given.
  for (auto [prompt, reply] :
       std::vector<std::pair<std::string, std::string>>{{"sleep x", "slept 0s"},
                                                        {"sleep 1 2", "echo: sleep 1 2"},
                                                        {"asked", "echo: asked"},
                                                        {"tools", "no MCP server"},
                                                        {"call  echo {}", "no MCP server"}}) {
    a.Prompt(prompt);
    EXPECT_EQ(a.Turn().back()["result"], reply) << prompt;
  }
  // Content that is not text is an empty prompt.
  a.Send({{"type", "user"}, {"message", {{"content", json::array({{{"type", "text"}}})}}}});
  EXPECT_EQ(a.Turn().back()["result"], "echo: ");
}

// Forty queued prompts sit in the input ahead of the answer, yet the pending ask still gets it and
// ends as allowed.
TEST(FakeAgent, AnswersWhileManyPromptsWait) {
  // An answer behind many queued prompts is still read.
  Agent a;
  a.Prompt("ask");
  EXPECT_EQ(a.Next()["subtype"], "init");
  EXPECT_EQ(a.Next()["type"], "control_request");
  for (int i = 0; i < 40; ++i) a.Prompt("p");
  a.Send({{"type", "control_response"},
          {"response", {{"subtype", "success"}, {"response", {{"behavior", "allow"}}}}}});
  EXPECT_EQ(a.Turn().back()["result"], "You allowed it.");
}

TEST(FakeAgent, NoSavedSession) {
  // Set only for this test and unset at its end, so the other tests run with a session.
  setenv("VELNA_FAKE_NO_SESSION", "1", 1);
  auto in = sys::Pipe();
  auto out = sys::Pipe();
  (void)sys::WriteAll(in->write.get(), "{\"type\":\"control_request\"}\n{\"type\":\"user\"}\n");
  in->write.Close();
  // Of two --resume words the last one, s-1, is the session named in the error line.
  std::vector<std::string> words = {"--resume", "old", "--resume", "s-1"};
  auto err = FakeAgent(in->read.get(), out->write.get(), words);
  EXPECT_TRUE(base::Is(err, errNoSession));
  out->write.Close();
  sys::LineReader lines(out->read.get());
  EXPECT_EQ(
      *lines.Next(),
      R"({"errors":["No conversation found with session ID: s-1"],"is_error":true,"subtype":"error_during_execution","type":"result"})");
  // Without a session to resume it runs as usual.
  auto in2 = sys::Pipe();
  in2->write.Close();
  // An input closed at once ends with no error and writes nothing.
  EXPECT_FALSE(FakeAgent(in2->read.get(), out->write.get(), {}));
  unsetenv("VELNA_FAKE_NO_SESSION");
}

// A tiny MCP server on loopback: tools/list and tools/call answer what the test set.
class MCPServer {
 public:
  MCPServer() {
    // Each request records its auth header and body for the test to check, and gets answer_, which
    // the test sets before each call.
    srv_.Post("/mcp", [this](const httplib::Request& req, httplib::Response& res) {
      auth_ = req.get_header_value("X-Velna-Mcp");
      body_ = req.body;
      res.set_content(answer_, "application/json");
    });
    // A free loopback port, so tests don't collide; Config puts it into the server's URL.
    port_ = srv_.bind_to_any_port("127.0.0.1");
    run_ = std::jthread([this] { srv_.listen_after_bind(); });
  }
  // stop ends listen_after_bind, so the thread's join, run as run_ is destroyed, can return.
  ~MCPServer() { srv_.stop(); }
  std::string Config() const {
    return json{{"mcpServers",
                 {{"velna",
                   {{"type", "http"},
                    {"url", "http://127.0.0.1:" + std::to_string(port_) + "/mcp"},
                    {"headers", {{"x-velna-mcp", "tok"}}}}}}}}
        .dump();
  }
  std::string answer_, auth_, body_;

 private:
  httplib::Server srv_;
  int port_ = 0;
  std::jthread run_;
};

TEST(FakeAgent, ToolCallsOverLoopback) {
  MCPServer s;
  s.answer_ = R"({"result":{"tools":[{"name":"b"},{"name":"a"}]}})";
  // Names are sorted and prefixed with the server's name from the configuration, "velna".
  EXPECT_EQ(listTools(s.Config()), "2 tools: velna/a, velna/b");
  EXPECT_EQ(s.auth_, "tok");
  EXPECT_EQ(s.body_, R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})");
  s.answer_ = R"({"error":{"message":"no tools here"}})";
  EXPECT_EQ(listTools(s.Config()), "velna: no tools here");
  // A reply that isn't JSON is reported with the HTTP status ahead of the parse failure.
  s.answer_ = "nope";
  EXPECT_TRUE(listTools(s.Config()).starts_with("velna: 200 OK, ")) << listTools(s.Config());

  s.answer_ =
      R"({"result":{"content":[{"type":"text","text":"hi"},{"type":"image","data":"AAEC","mimeType":"image/gif"}]}})";
  // Text and image items are joined with a space; an image is shown with its mimeType and the
  // length of its decoded data.
  EXPECT_EQ(callTool(s.Config(), "echo", ""), "hi [image image/gif, 3 bytes]");
  EXPECT_EQ(
      s.body_,
      R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"echo","arguments":{}}})");
  // Arguments that aren't JSON are refused before any request, and the text quotes them back.
  EXPECT_EQ(callTool(s.Config(), "echo", "{x"), "call: arguments aren't JSON: {x");
  s.answer_ = R"({"result":{"isError":true,"content":[{"type":"text","text":"bad"}]}})";
  EXPECT_EQ(callTool(s.Config(), "echo", R"({"a":1})"), "error: bad");
  // One item of an unknown type makes the whole result malformed, and the item is printed as a
  // map.
  s.answer_ = R"({"result":{"content":[{"type":"video","n":1000000,"b":true}]}})";
  EXPECT_EQ(
      callTool(s.Config(), "echo", ""),
      "malformed result: content[0] matches no MCP content type: map[b:true n:1e+06 type:video]");
  s.answer_ = R"({"error":{"message":"denied"}})";
  EXPECT_EQ(callTool(s.Config(), "echo", ""), "error: denied");
  // An empty or unparseable configuration means no server at all, for both list and call.
  EXPECT_EQ(callTool("", "echo", ""), "no MCP server");
  EXPECT_EQ(listTools("{not json"), "no MCP server");
}

TEST(FakeAgent, CallAndSleepAtTheirEdges) {
  MCPServer s;
  s.answer_ = R"({"result":{"content":[{"type":"text","text":"hi"}]}})";
  Agent a({"--mcp-config", s.Config()});
  // "call" is taken off only where it stands: after white space it stays in the arguments.
  a.Prompt(R"(  call echo {"a":1})");
  EXPECT_EQ(a.Next()["subtype"], "init");
  // With leading space the word isn't taken as a command, so the whole prompt becomes the
  // arguments and fails as JSON.
  EXPECT_EQ(a.Turn().back()["result"], R"(call: arguments aren't JSON: call echo {"a":1})");
  a.Prompt(R"(call echo {"a":1})");
  EXPECT_EQ(a.Turn().back()["result"], "hi");
  EXPECT_EQ(
      s.body_,
      R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"echo","arguments":{"a":1}}})");

  // A sleep too long for the clock waits until interrupted, never answering at once.
  a.Prompt("sleep 9223372036854775807");
  // This gives the agent time to start the sleep; a sleep that ended by itself would have sent a
  // result other than "Interrupted".
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  a.Send({{"type", "control_request"},
          {"request_id", "velna-9"},
          {"request", {{"subtype", "interrupt"}}}});
  std::set<std::string> got;
  for (int i = 0; i < 2; ++i) {
    json l = a.Next();
    // The control response is reduced to its type, as only its arrival matters; the result is kept
    // as dumped JSON.
    got.insert(l["type"] == "control_response" ? "control_response" : l["result"].dump());
  }
  EXPECT_EQ(got, (std::set<std::string>{"control_response", R"("Interrupted")"}))
      << "the sleep ended by itself";
}

TEST(FakeAgent, ConfigurationFromAFile) {
  MCPServer s;
  s.answer_ = R"({"result":{"tools":[{"name":"a"}]}})";
  testing::TempHome home("vfk");
  const std::string path = home.Path() + "/mcp.json";
  ASSERT_FALSE(sys::WriteFile(path, s.Config(), 0600));
  // A word that is no JSON text names the file; it is read when a tool is used.
  Agent a({"--mcp-config", path});
  a.Prompt("tools");
  EXPECT_EQ(a.Next()["subtype"], "init");
  EXPECT_EQ(a.Turn().back()["result"], "1 tools: velna/a");
  EXPECT_EQ(s.auth_, "tok");
  // The file is read again on each use, so after it is removed "tools" finds no server.
  ASSERT_FALSE(sys::Remove(path));
  a.Prompt("tools");
  EXPECT_EQ(a.Turn().back()["result"], "no MCP server");
}

TEST(FakeAgent, ContentBlocks) {
  // A PNG header: width 640 and height 480 at bytes 16 and 20.
  std::string png = "\x89PNG\r\n\x1a\n";
  png += std::string("\0\0\0\x0dIHDR", 8);
  png += std::string("\0\0\x02\x80\0\0\x01\xe0", 8);
  png += "xxxx";
  // The item's type is audio, yet the shown text is built from its data and mimeType as an image
  // with its size.
  json img = {{"type", "audio"}, {"data", base::Base64Encode(png)}, {"mimeType", "image/png"}};
  EXPECT_EQ(contentBlock(img).first, "[image 640\u00d7480 image/png]");
  // Data that isn't base64, a text that isn't a string, and an item without a type each come back
  // marked malformed.
  EXPECT_TRUE(contentBlock(json{{"type", "image"}, {"data", "!!"}, {"mimeType", "a/b"}}).second);
  EXPECT_TRUE(contentBlock(json{{"type", "text"}, {"text", 3}}).second);
  EXPECT_TRUE(contentBlock(json{{"text", "x"}}).second);
}

}  // namespace
}  // namespace velna::node
