// A stand-in for Codex's app-server, served on a socket as the real one is, and run in its place
// by tests (on PATH as "codex", or by path).
//
//   codex login status                 prints "Logged in using ChatGPT" and exits 0
//                                      (STANDIN_APPSERVER_LOGIN=out: "Not logged in", exit 1)
//   codex ... --listen unix://PATH ... serves one WebSocket client at PATH
//   codex app-server                   without --listen: speaks on standard input and output,
//                                      answering initialize and thread/read (below) only
//
// Like the real one it listens on a socket in a folder of its own (PATH + ".d/s") and makes PATH
// a symbolic link to it; its messages carry no "jsonrpc" member; it answers a client's close
// frame by closing the stream, without a close frame of its own.
//
// Environment:
//   STANDIN_APPSERVER_DELAY_MS  waits this long before listening
//   STANDIN_APPSERVER_EXIT=N    exits with N before listening
//   STANDIN_APPSERVER_SCRIPT    the script to play once a client is up (none: just read)
//   STANDIN_APPSERVER_LOG       a file to which every text message received is appended, one a
//                               line, at once
//   STANDIN_APPSERVER_HISTORY   the thread that thread/read answers with on standard output, as
//                               JSON ({"id", "turns": [...]}); none: the thread is not found
//
// The script, one step a line (blank lines and lines starting with "#" are skipped):
//   expect METHOD    reads messages until one whose "method" is METHOD; its "id" (if any)
//                    becomes the current id
//   reply JSON       sends {"id":<current id>,"result":JSON}
//   error CODE TEXT  sends {"id":<current id>,"error":{"code":CODE,"message":"TEXT"}}
//   send JSON        sends JSON as it stands (notifications, requests with their own ids)
//   await ID         reads messages until a response (no "method") whose id is ID (JSON)
//   sleep MS         waits MS milliseconds
//   drop             closes the connection without a close frame
//   flood            sends pings without end and never reads again; once its sending has to
//                    wait (the client stopped reading too), logs "flooding PID" once
//   exit N           exits with N at once
// After the last step it reads on until the client closes, then exits 0. A client that goes
// while a step waits for a message ends it with 3 and a line on standard error.
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "sys/net.h"
#include "testing/ws_server.h"

using nlohmann::json;
using velna::testing::WSPeer;

namespace {

int logFd = -1;

void logMessage(const std::string& msg) {
  if (logFd < 0) return;
  std::string line = msg + "\n";
  (void)!write(logFd, line.data(), line.size());
}

// The next text message, logged; exits when the client has gone.
json next(WSPeer& peer, const std::string& waiting) {
  for (;;) {
    bool closed = false;
    auto msg = peer.ReadMessage(&closed);
    if (!msg) {
      std::cerr << "standin_appserver: the client went (" << msg.error().Text()
                << ") while waiting for " << waiting << std::endl;
      peer.Drop();
      std::exit(3);
    }
    logMessage(*msg);
    json j = json::parse(*msg, nullptr, /*allow_exceptions=*/false);
    if (!j.is_discarded()) return j;
  }
}

std::string dump(const json& j) { return j.dump(-1, ' ', false, json::error_handler_t::replace); }

int serve(WSPeer& peer, const std::string& scriptPath) {
  std::vector<std::string> steps;
  if (!scriptPath.empty()) {
    std::ifstream in(scriptPath);
    if (!in) {
      std::cerr << "standin_appserver: can't read " << scriptPath << std::endl;
      return 2;
    }
    for (std::string line; std::getline(in, line);) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (line.empty() || line[0] == '#') continue;
      steps.push_back(line);
    }
  }
  json id;  // the current id: null until an expected request brings one
  bool dropped = false;
  for (const auto& step : steps) {
    std::string word = step.substr(0, step.find(' '));
    std::string arg = step.find(' ') == std::string::npos ? "" : step.substr(step.find(' ') + 1);
    if (word == "expect") {
      for (;;) {
        json m = next(peer, arg);
        if (m.is_object() && m.value("method", "") == arg) {
          id = m.contains("id") ? m["id"] : json();
          break;
        }
      }
    } else if (word == "reply") {
      (void)peer.SendText("{\"id\":" + dump(id) + ",\"result\":" + arg + "}");
    } else if (word == "error") {
      std::string code = arg.substr(0, arg.find(' '));
      std::string text = arg.find(' ') == std::string::npos ? "" : arg.substr(arg.find(' ') + 1);
      (void)peer.SendText("{\"id\":" + dump(id) + ",\"error\":{\"code\":" + code +
                          ",\"message\":" + dump(json(text)) + "}}");
    } else if (word == "send") {
      (void)peer.SendText(arg);
    } else if (word == "await") {
      json want = json::parse(arg, nullptr, false);
      for (;;) {
        json m = next(peer, "a response to " + arg);
        if (m.is_object() && !m.contains("method") && m.contains("id") && m["id"] == want) break;
      }
    } else if (word == "sleep") {
      std::this_thread::sleep_for(std::chrono::milliseconds(std::stoi(arg)));
    } else if (word == "flood") {
      const std::string ping = std::string("\x89\x7d", 2) + std::string(125, 'p');
      std::string_view left;
      bool told = false;
      for (;;) {
        if (left.empty()) left = ping;
        ssize_t n = ::send(peer.fd(), left.data(), left.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n > 0) {
          left.remove_prefix(size_t(n));
          continue;
        }
        if (n < 0 && errno != EAGAIN && errno != EINTR) return 0;  // the client went
        if (!told) logMessage("flooding " + std::to_string(getpid()));
        told = true;
        pollfd p{peer.fd(), POLLOUT, 0};
        poll(&p, 1, -1);
      }
    } else if (word == "drop") {
      peer.Drop();
      dropped = true;
    } else if (word == "exit") {
      std::_Exit(std::stoi(arg));
    } else {
      std::cerr << "standin_appserver: unknown step " << step << std::endl;
      return 2;
    }
  }
  if (dropped) return 0;
  // Read on until the client closes; its close frame gets no close frame back.
  for (;;) {
    auto msg = peer.ReadMessage();
    if (!msg) break;
    logMessage(*msg);
  }
  peer.Drop();
  return 0;
}

}  // namespace

// The stored threads' reader: one request a line on standard input, until it ends.
int readThreads() {
  std::string thread;
  if (const char* h = getenv("STANDIN_APPSERVER_HISTORY")) {
    std::ifstream in(h);
    thread.assign(std::istreambuf_iterator<char>(in), {});
  }
  for (std::string line; std::getline(std::cin, line);) {
    json m = json::parse(line, nullptr, false);
    if (!m.is_object() || !m.contains("id")) continue;
    json out = {{"id", m["id"]}};
    if (m.value("method", "") == "initialize") {
      out["result"] = {{"userAgent", "codex/0.177.3"}};
    } else if (m.value("method", "") == "thread/read" && !thread.empty()) {
      out["result"] = {{"thread", json::parse(thread)}};
    } else {
      out["error"] = {{"code", -32600}, {"message", "thread not found"}};
    }
    std::cout << dump(out) << std::endl;
  }
  return 0;
}

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() >= 2 && args[0] == "login" && args[1] == "status") {
    const char* login = getenv("STANDIN_APPSERVER_LOGIN");
    if (login && std::string(login) == "out") {
      std::cout << "Not logged in" << std::endl;
      return 1;
    }
    std::cout << "Logged in using ChatGPT" << std::endl;
    return 0;
  }
  std::string path;
  for (size_t i = 0; i < args.size(); ++i) {
    std::string listen;
    if (args[i] == "--listen" && i + 1 < args.size()) listen = args[i + 1];
    if (args[i].starts_with("--listen=")) listen = args[i].substr(9);
    if (listen.starts_with("unix://")) path = listen.substr(7);
  }
  if (path.empty() && !args.empty() && args[0] == "app-server") return readThreads();
  if (path.empty()) {
    std::cerr << "standin_appserver: no --listen unix://PATH" << std::endl;
    return 2;
  }
  if (const char* d = getenv("STANDIN_APPSERVER_DELAY_MS"))
    std::this_thread::sleep_for(std::chrono::milliseconds(std::atoi(d)));
  if (const char* e = getenv("STANDIN_APPSERVER_EXIT")) return std::atoi(e);
  if (const char* l = getenv("STANDIN_APPSERVER_LOG"))
    logFd = open(l, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);

  std::string dir = path + ".d", sock = dir + "/s";
  mkdir(dir.c_str(), 0700);
  unlink(sock.c_str());
  auto listener = velna::sys::ListenUnix(sock);
  if (!listener) {
    std::cerr << "standin_appserver: " << listener.error().Text() << std::endl;
    return 2;
  }
  unlink(path.c_str());
  if (symlink(sock.c_str(), path.c_str()) != 0) {
    std::perror("standin_appserver: symlink");
    return 2;
  }
  velna::base::Signal never;
  auto conn = velna::sys::Accept(listener->get(), never);
  if (!conn) {
    std::cerr << "standin_appserver: " << conn.error().Text() << std::endl;
    return 2;
  }
  listener->Close();
  WSPeer peer(std::move(*conn));
  if (auto head = peer.Upgrade(); !head) {
    std::cerr << "standin_appserver: " << head.error().Text() << std::endl;
    return 2;
  }
  const char* script = getenv("STANDIN_APPSERVER_SCRIPT");
  int code = serve(peer, script ? script : "");
  unlink(sock.c_str());
  rmdir(dir.c_str());
  return code;
}
