// A stand-in for Tandril's ACP agent (`tandril --acp`): JSON-RPC 2.0, one object per line on
// standard input and output, with the agent's side of the Agent Client Protocol. Like an agent
// built on the protocol's SDK it checks every request's params, refuses everything but
// initialize until initialize has been answered (-32600), numbers its own requests from 0, and
// inside a prompt waits for the answer to each permission it asks for, also after a cancel.
//
// The script is the first argument that does not begin with "-", else $STANDIN_TANDRIL_SCRIPT.
// Each line is a directive; blank lines and lines beginning with "#" are passed over:
//   log PATH            appends what the agent was given to PATH (else $STANDIN_TANDRIL_LOG):
//                       "argv [...]", "cwd DIR", "env NAME=VALUE" for TANDRIL_* variables, then
//                       every line read, as read
//   hold MS             initialize takes this long (default 100); requests read meanwhile are
//                       refused as on a connection that isn't initialized
//   session ID          the id session/new answers with (default "sess-1"); "cwd": "s-" and
//                       the name of the folder it runs in
//   models CUR ID...    the models a session offers, CUR the current one
//   modes CUR ID...     the modes a session offers
//   saved ID            a session that session/load knows ("*": any)
//   load-wait DIR       session/load answers once DIR holds a file named by the session's id
//   replay JSON         an update that session/load replays before its answer
//   new-error MESSAGE   session/new fails with MESSAGE
//   prompt              the steps of the next prompt follow, until the next "prompt":
//     update JSON       sends a session/update with that update
//     ask JSON          asks for permission ({"toolCall", "options"}) and waits for the answer
//     ?OUTCOME STEP     runs STEP only when the last ask was answered so (an option id, or
//                       "cancelled")
//     request M JSON    sends another request and waits for its answer
//     wait-cancel       waits for session/cancel
//     stop REASON [U]   answers the prompt with that stop reason (and usage U)
//     fail MESSAGE      answers the prompt with an error
//     exit N            exits with N
//   A prompt whose steps run out ends with "end_turn", or "cancelled" after a session/cancel
//   (also checked between steps). A prompt without steps of its own ends at once.
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <iostream>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

using json = nlohmann::json;

std::string arg(const std::string& line) {
  size_t sp = line.find(' ');
  return sp == std::string::npos ? "" : line.substr(sp + 1);
}
std::string word(const std::string& line) { return line.substr(0, line.find(' ')); }
std::vector<std::string> words(const std::string& s) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < s.size()) {
    size_t j = s.find(' ', i);
    if (j == std::string::npos) j = s.size();
    if (j > i) out.push_back(s.substr(i, j - i));
    i = j + 1;
  }
  return out;
}

[[noreturn]] void die(const std::string& why) {
  std::cerr << "standin_tandril: " << why << "\n";
  std::exit(3);
}

class Agent {
 public:
  void Load(const std::string& path) {
    std::ifstream in(path);
    if (!in) die("no script " + path);
    std::string line;
    std::vector<std::string>* steps = nullptr;
    while (std::getline(in, line)) {
      if (line.empty() || line[0] == '#') continue;
      std::string w = word(line), a = arg(line);
      if (steps && w != "prompt") {
        steps->push_back(line);
      } else if (w == "log") {
        logPath_ = a;
      } else if (w == "hold") {
        holdMs_ = std::stoi(a);
      } else if (w == "session") {
        newSession_ = a;
      } else if (w == "models") {
        models_ = words(a);
      } else if (w == "modes") {
        modes_ = words(a);
      } else if (w == "saved") {
        saved_.insert(a);
      } else if (w == "load-wait") {
        loadWait_ = a;
      } else if (w == "replay") {
        replay_.push_back(json::parse(a));
      } else if (w == "new-error") {
        newError_ = a;
      } else if (w == "prompt") {
        prompts_.emplace_back();
        steps = &prompts_.back();
      } else {
        die("unknown directive " + line);
      }
    }
  }

  void Start(int argc, char** argv) {
    if (logPath_.empty()) {
      if (const char* p = std::getenv("STANDIN_TANDRIL_LOG")) logPath_ = p;
    }
    if (logPath_.empty()) return;
    log_ = std::fopen(logPath_.c_str(), "a");
    if (!log_) die("can't open the log " + logPath_);
    json args = json::array();
    for (int i = 1; i < argc; ++i) args.push_back(argv[i]);
    record("argv " + args.dump());
    char cwd[4096];
    if (getcwd(cwd, sizeof cwd)) record(std::string("cwd ") + cwd);
    for (char** e = environ; *e; ++e) {
      if (std::string(*e).starts_with("TANDRIL_")) record(std::string("env ") + *e);
    }
  }

  // Reads and handles lines until the input ends.
  void Run() {
    std::string line;
    while (readLine(line, -1)) dispatch(line);
  }

 private:
  void record(const std::string& line) {
    if (!log_) return;
    std::fputs((line + "\n").c_str(), log_);
    std::fflush(log_);
  }

  void send(const json& msg) {
    std::string out = msg.dump() + "\n";
    for (size_t done = 0; done < out.size();) {
      ssize_t n = write(1, out.data() + done, out.size() - done);
      if (n <= 0) std::exit(0);
      done += n;
    }
  }
  void reply(const json& id, json result) {
    send({{"jsonrpc", "2.0"}, {"id", id}, {"result", std::move(result)}});
  }
  void fail(const json& id, int code, const std::string& message) {
    send({{"jsonrpc", "2.0"}, {"id", id}, {"error", {{"code", code}, {"message", message}}}});
  }
  void notify(const std::string& method, json params) {
    send({{"jsonrpc", "2.0"}, {"method", method}, {"params", std::move(params)}});
  }
  int64_t ask(const std::string& method, json params) {
    int64_t id = nextID_++;
    send({{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", std::move(params)}});
    return id;
  }

  // One line of input; false at its end, or when timeoutMs (not -1) passes first.
  bool readLine(std::string& line, int timeoutMs) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
      if (size_t nl = buf_.find('\n'); nl != std::string::npos) {
        line = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        return true;
      }
      if (eof_) return false;
      int wait = -1;
      if (timeoutMs >= 0) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        wait = static_cast<int>(left.count());
      }
      pollfd p{0, POLLIN, 0};
      if (poll(&p, 1, wait) == 0) return false;
      char chunk[65536];
      ssize_t n = read(0, chunk, sizeof chunk);
      if (n <= 0) {
        eof_ = true;
        continue;
      }
      buf_.append(chunk, n);
    }
  }

  // Handles one more line; the input's end ends the agent.
  void pump() {
    std::string line;
    if (!readLine(line, -1)) std::exit(0);
    dispatch(line);
  }

  void dispatch(const std::string& line) {
    record(line);
    json msg = json::parse(line, nullptr, false);
    if (msg.is_discarded() || !msg.is_object()) {
      fail(nullptr, -32700, "Parse error");
      return;
    }
    if (msg.value("jsonrpc", "") != "2.0") {
      fail(msg.contains("id") ? msg["id"] : json(), -32600, "Invalid Request");
      return;
    }
    bool hasID = msg.contains("id");
    if (msg.contains("method")) {
      std::string method = msg["method"].is_string() ? msg["method"].get<std::string>() : "";
      json params = msg.value("params", json::object());
      if (hasID) {
        request(msg["id"], method, params);
      } else if (method == "session/cancel") {
        if (inPrompt_ && params.value("sessionId", "") == session_) cancelled_ = true;
      }
      return;
    }
    if (hasID) answers_[msg["id"].dump()] = msg;
  }

  json waitAnswer(int64_t id) {
    std::string key = json(id).dump();
    while (!answers_.contains(key)) pump();
    json a = answers_[key];
    answers_.erase(key);
    return a;
  }

  static bool isText(const json& v) { return v.is_string(); }

  // The checks the protocol's schema makes of a session request's params.
  static bool validSessionParams(const json& p, bool load) {
    if (!p.is_object() || !p.contains("cwd") || !isText(p["cwd"])) return false;
    if (p["cwd"].get<std::string>().empty() || p["cwd"].get<std::string>()[0] != '/') return false;
    if (!p.contains("mcpServers") || !p["mcpServers"].is_array()) return false;
    for (const auto& s : p["mcpServers"]) {
      if (!s.is_object() || !isText(s.value("name", json())) || !isText(s.value("url", json())))
        return false;
      if (s.value("type", "") != "http") return false;
      if (!s.contains("headers") || !s["headers"].is_array()) return false;
      for (const auto& h : s["headers"])
        if (!h.is_object() || !isText(h.value("name", json())) || !isText(h.value("value", json())))
          return false;
    }
    return !load || isText(p.value("sessionId", json()));
  }

  static bool validPrompt(const json& p) {
    if (!p.contains("prompt") || !p["prompt"].is_array()) return false;
    for (const auto& b : p["prompt"]) {
      if (!b.is_object()) return false;
      std::string type = b.value("type", "");
      if (type == "text") {
        if (!isText(b.value("text", json()))) return false;
      } else if (type == "image") {
        if (!isText(b.value("data", json())) || !isText(b.value("mimeType", json()))) return false;
      } else {
        return false;
      }
    }
    return true;
  }

  json sessionState() {
    json out = json::object();
    if (!models_.empty()) {
      json list = json::array();
      for (size_t i = 1; i < models_.size(); ++i)
        list.push_back({{"modelId", models_[i]}, {"name", models_[i]}});
      out["models"] = {{"currentModelId", models_[0]}, {"availableModels", list}};
    }
    if (!modes_.empty()) {
      json list = json::array();
      for (size_t i = 1; i < modes_.size(); ++i)
        list.push_back({{"id", modes_[i]}, {"name", modes_[i]}});
      out["modes"] = {{"currentModeId", modes_[0]}, {"availableModes", list}};
    }
    return out;
  }

  bool offers(const std::vector<std::string>& list, const std::string& id) {
    for (size_t i = 1; i < list.size(); ++i)
      if (list[i] == id) return true;
    return false;
  }

  void request(const json& id, const std::string& method, const json& params) {
    if (method == "initialize") return initialize(id, params);
    if (!initialized_)
      return fail(id, -32600, "ACP connection must be initialized before '" + method + "'");
    if (method == "session/new") {
      if (!validSessionParams(params, false)) return fail(id, -32602, "Invalid params");
      if (!newError_.empty()) return fail(id, -32603, newError_);
      session_ = newSession_;
      if (session_ == "cwd") {
        char cwd[4096];
        std::string here = getcwd(cwd, sizeof cwd) ? cwd : "";
        session_ = "s-" + here.substr(here.rfind('/') + 1);
      }
      json out = sessionState();
      out["sessionId"] = session_;
      return reply(id, out);
    }
    if (method == "session/load") {
      if (!validSessionParams(params, true)) return fail(id, -32602, "Invalid params");
      std::string want = params["sessionId"];
      if (!saved_.contains(want) && !saved_.contains("*"))
        return fail(id, -32002, "Resource not found: " + want);
      session_ = want;
      if (!loadWait_.empty()) {
        while (access((loadWait_ + "/" + want).c_str(), F_OK) != 0)
          std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      for (const auto& u : replay_)
        notify("session/update", {{"sessionId", session_}, {"update", u}});
      return reply(id, sessionState());
    }
    if (session_.empty() || params.value("sessionId", "") != session_)
      return fail(id, -32602, "Invalid params: no session " + params.value("sessionId", ""));
    if (method == "session/prompt") {
      if (!validPrompt(params)) return fail(id, -32602, "Invalid params");
      if (inPrompt_) return fail(id, -32600, "a prompt is already running");
      return prompt(id);
    }
    if (method == "session/set_mode") {
      std::string mode = params.value("modeId", "");
      if (!offers(modes_, mode)) return fail(id, -32602, "Invalid params: no mode " + mode);
      reply(id, json::object());
      return notify(
          "session/update",
          {{"sessionId", session_},
           {"update", {{"sessionUpdate", "current_mode_update"}, {"currentModeId", mode}}}});
    }
    if (method == "session/set_model") {
      std::string m = params.value("modelId", "");
      if (!offers(models_, m)) return fail(id, -32602, "Invalid params: no model " + m);
      return reply(id, json::object());
    }
    fail(id, -32601, "Method not found");
  }

  void initialize(const json& id, const json& params) {
    if (!params.is_object() || !params.contains("protocolVersion") ||
        !params["protocolVersion"].is_number_integer())
      return fail(id, -32602, "Invalid params");
    // Initialize takes a while: what arrives meanwhile finds the connection not initialized.
    std::string line;
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(holdMs_);
    std::deque<std::string> later;
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          until - std::chrono::steady_clock::now());
      if (left.count() <= 0 || !readLine(line, static_cast<int>(left.count()))) break;
      record(line);
      json msg = json::parse(line, nullptr, false);
      if (!msg.is_discarded() && msg.is_object() && msg.contains("method") && msg.contains("id"))
        fail(msg["id"], -32600,
             "ACP connection must be initialized before '" + msg.value("method", "") + "'");
    }
    initialized_ = true;
    reply(
        id,
        {{"protocolVersion", 1},
         {"agentCapabilities",
          {{"loadSession", true},
           {"promptCapabilities", {{"image", true}, {"audio", false}, {"embeddedContext", false}}},
           {"mcpCapabilities", {{"http", true}, {"sse", false}}}}},
         {"authMethods", json::array()}});
  }

  void prompt(const json& id) {
    inPrompt_ = true;
    cancelled_ = false;
    std::vector<std::string> steps;
    if (!prompts_.empty()) {
      steps = std::move(prompts_.front());
      prompts_.pop_front();
    }
    auto end = [&](json result) {
      inPrompt_ = false;
      reply(id, std::move(result));
    };
    for (std::string step : steps) {
      if (cancelled_) break;
      if (step[0] == '?') {
        if (word(step).substr(1) != lastOutcome_) continue;
        step = arg(step);
      }
      std::string w = word(step), a = arg(step);
      if (w == "update") {
        notify("session/update", {{"sessionId", session_}, {"update", json::parse(a)}});
      } else if (w == "ask") {
        json p = json::parse(a);
        p["sessionId"] = session_;
        json options = p["options"];
        json answer = waitAnswer(ask("session/request_permission", p));
        json outcome =
            answer.contains("result") ? answer["result"].value("outcome", json()) : json();
        if (!outcome.is_object()) die("a permission answer without an outcome: " + answer.dump());
        std::string how = outcome.value("outcome", "");
        if (how == "selected") {
          lastOutcome_ = outcome.value("optionId", "");
          bool offered = false;
          for (const auto& o : options) offered |= o.value("optionId", "") == lastOutcome_;
          if (!offered) die("the answer picked an option not offered: " + lastOutcome_);
        } else if (how == "cancelled") {
          lastOutcome_ = "cancelled";
        } else {
          die("a permission answer with outcome " + how);
        }
      } else if (w == "request") {
        std::string method = word(a);
        waitAnswer(ask(method, json::parse(arg(a))));
      } else if (w == "wait-cancel") {
        while (!cancelled_) pump();
      } else if (w == "stop") {
        json result = {{"stopReason", word(a)}};
        if (std::string usage = arg(a); !usage.empty()) result["usage"] = json::parse(usage);
        return end(result);
      } else if (w == "fail") {
        inPrompt_ = false;
        return fail(id, -32603, a);
      } else if (w == "exit") {
        std::exit(std::stoi(a));
      } else {
        die("unknown step " + step);
      }
    }
    end({{"stopReason", cancelled_ ? "cancelled" : "end_turn"}});
  }

  std::string logPath_;
  FILE* log_ = nullptr;
  int holdMs_ = 100;
  std::string newSession_ = "sess-1", newError_, loadWait_;
  std::vector<std::string> models_, modes_;
  std::set<std::string> saved_;
  std::vector<json> replay_;
  std::deque<std::vector<std::string>> prompts_;

  std::string buf_;
  bool eof_ = false;
  bool initialized_ = false;
  std::string session_;
  int64_t nextID_ = 0;
  bool inPrompt_ = false, cancelled_ = false;
  std::string lastOutcome_;
  std::map<std::string, json> answers_;
};

}  // namespace

int main(int argc, char** argv) {
  std::string script;
  for (int i = 1; i < argc; ++i) {
    if (argv[i][0] != '-') {
      script = argv[i];
      break;
    }
  }
  if (script.empty()) {
    if (const char* s = std::getenv("STANDIN_TANDRIL_SCRIPT")) script = s;
  }
  if (script.empty()) die("no script: give its path or set STANDIN_TANDRIL_SCRIPT");
  Agent agent;
  agent.Load(script);
  agent.Start(argc, argv);
  agent.Run();
  return 0;
}
