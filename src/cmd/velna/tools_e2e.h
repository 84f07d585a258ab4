// The tools of threads through the built velna: a connection that offers them, and what the
// fake agent was handed to reach them.
#pragma once

#include <sys/socket.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/strings.h"
#include "cmd/velna/e2e_test.h"
#include "jsonrpc/conn.h"
#include "sys/files.h"
#include "sys/net.h"
#include "testing/standin_core_run.h"

namespace velna::cmd {

// A connection that starts a thread with tools and answers the agent's MCP requests, forwarded
// to it as "mcp.forward", from a table; it also follows the thread's events.
class ToolHost {
 public:
  explicit ToolHost(const std::string& sock) {
    auto fd = sys::DialUnix(base::Context(), sock);
    if (!fd) return;
    fd_ = std::move(*fd);
    conn_ = jsonrpc::NewConn(
        fd_.get(), fd_.get(),
        [this](const std::string& m, const velna::json::Raw& p) { return handle(m, p); });
  }
  ~ToolHost() {
    if (!conn_) return;
    ::shutdown(fd_.get(), SHUT_RDWR);
    conn_.reset();
  }
  bool ok() const { return conn_ != nullptr; }
  nlohmann::json Call(const std::string& method, const nlohmann::json& params) {
    auto [ctx, cancel] = base::WithTimeout(base::Context(), std::chrono::seconds(20));
    velna::json::Raw result;
    base::Error err = conn_->Call(ctx, method, velna::json::Raw{params.dump()}, &result);
    cancel();
    if (err) return nlohmann::json{{"error", err.Text()}};
    return result.empty() ? nlohmann::json() : nlohmann::json::parse(result.text);
  }
  Events events;
  std::vector<nlohmann::json> bodies() {
    std::lock_guard lock(mu_);
    return bodies_;
  }
  std::string lastRaw() {
    std::lock_guard lock(mu_);
    return raws_.empty() ? "" : raws_.back();
  }

 private:
  base::Result<jsonrpc::Any> handle(const std::string& method, const velna::json::Raw& params) {
    if (method == "threads.event") {
      struct note {
        model::Event Event;
        static constexpr auto JsonFields() {
          return velna::json::Fields(velna::json::Field("event", &note::Event));
        }
      } n;
      if (!velna::json::Unmarshal(params.text, n)) events.add(n.Event);
      return velna::json::Raw{"null"};
    }
    if (method != "mcp.forward") return std::unexpected(base::Error("no method " + method));
    nlohmann::json body = nlohmann::json::parse(nlohmann::json::parse(params.text)["body"].dump());
    {
      std::lock_guard lock(mu_);
      raws_.push_back(params.text);
      bodies_.push_back(body);
    }
    if (!body.contains("id")) return velna::json::Raw{R"({"status":202})"};
    nlohmann::json answer = {{"jsonrpc", "2.0"}, {"id", body["id"]}};
    std::string m = body.value("method", "");
    if (m == "tools/list") {
      answer["result"] = {
          {"tools", nlohmann::json::array({{{"name", "echo"}}, {{"name", "clock"}}})}};
    } else if (m == "tools/call") {
      answer["result"] = {{"content", nlohmann::json::array(
                                          {{{"type", "text"}, {"text", body["params"].dump()}}})}};
    } else {
      answer["error"] = {{"code", -32601}, {"message", "Method not found"}};
    }
    return velna::json::Raw{nlohmann::json{{"status", 200}, {"body", answer}}.dump()};
  }

  sys::Fd fd_;
  std::unique_ptr<jsonrpc::Conn> conn_;
  std::mutex mu_;
  std::vector<nlohmann::json> bodies_;
  std::vector<std::string> raws_;
};

// The words of the fake agent running the thread, found by the thread id on its command line;
// none when no such agent runs.
inline std::vector<std::string> fakeAgentWords(const std::string& thread) {
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    std::string name = e.path().filename();
    if (!std::all_of(name.begin(), name.end(), ::isdigit)) continue;
    auto words = testing::Cmdline(std::stoi(name));
    auto fake = std::find(words.begin(), words.end(), "fake");
    if (fake != words.begin() && fake != words.end() && *std::prev(fake) == "agent" &&
        std::find(words.begin(), words.end(), thread) != words.end())
      return words;
  }
  return {};
}

// What a thread's agent was handed to reach its tools.
struct Handed {
  std::string file;  // its MCP configuration's file
  int port = 0;
  std::string token;
};

// Checks that the agent of the thread has the path of its configuration file on its command
// line, and no token: the file, in the thread's folder of the agents folder, is its owner's
// alone and holds the configuration's text exactly.
inline Handed expectHandedAFile(const std::string& agents, const std::string& thread) {
  Handed h;
  auto words = fakeAgentWords(thread);
  EXPECT_FALSE(words.empty()) << "no agent of " << thread;
  auto flag = std::find(words.begin(), words.end(), "--mcp-config");
  EXPECT_TRUE(flag != words.end() && std::next(flag) != words.end()) << base::Join(words, " ");
  if (flag == words.end() || std::next(flag) == words.end()) return h;
  h.file = *std::next(flag);
  EXPECT_EQ(h.file, agents + "/" + thread + "/mcp.json");
  std::string text = sys::ReadFile(h.file).value_or("");
  auto cfg = nlohmann::json::parse(text, nullptr, false);
  if (cfg.is_discarded()) {
    ADD_FAILURE() << "no configuration in " << h.file << ": " << text;
    return h;
  }
  const auto& server = cfg["mcpServers"]["velna"];
  std::string url = server.value("url", "");
  h.token = server["headers"].value("Authorization", "");
  if (h.token.starts_with("Bearer ")) h.token.erase(0, 7);
  if (url.starts_with("http://127.0.0.1:")) h.port = std::atoi(url.c_str() + 17);
  EXPECT_EQ(text, R"({"mcpServers":{"velna":{"headers":{"Authorization":"Bearer )" + h.token +
                      R"("},"type":"http","url":"http://127.0.0.1:)" + std::to_string(h.port) +
                      "/mcp/" + thread + R"("}}})");
  EXPECT_GE(h.token.size(), 48u);
  for (const auto& w : words) {
    EXPECT_FALSE(base::Contains(w, h.token)) << w;
    EXPECT_FALSE(base::Contains(w, "Bearer")) << w;
  }
  struct stat st;
  EXPECT_EQ(stat(h.file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(stat(sys::DirName(h.file).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  return h;
}

}  // namespace velna::cmd
