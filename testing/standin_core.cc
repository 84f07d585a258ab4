// A stand-in for the terminal-host core, for tests only: what the node expects of the core, on
// one thread around one poll. It keeps terminals (a pseudo-terminal each, always drained into a
// ring) across any number of clients, replays the ring on attach and paces output by acks. A
// terminal is read no further while an attachment is far behind on it, so that no attachment
// misses output: the program waits, as behind any terminal whose reader is slow.
//
//   standin_core server start     forks a daemon logging to its state folder; exits 0 once its
//                                 socket answers
//   standin_core server restart   stops the running one (through its pid file), then starts
//   standin_core server run       serves in the foreground, until its parent ends
//
// Paths: TC_SOCKET, else (XDG_STATE_HOME, else LOCALAPPDATA, else ~/.local/state)/tolmo-core/
// tolmo-core-<user>-<session>.sock; the state folder is <same base>/tolmo-core/<session>;
// TC_SESSION names the session ("velna" when unset). STANDIN_CORE_OWNER: the id of a process
// (the test's); once that has gone the core ends as on SIGTERM, so that a test killed at its
// time limit leaves no core behind. STANDIN_CORE_IDLE_MS: how long it stays
// with no client and no live terminal (10 s when unset). SIGUSR1 drops every client and keeps
// the terminals; SIGTERM ends it and its terminals. STANDIN_CORE_DEATH: what a kill -9 of the
// core does to its terminals' processes. Unset, they are killed with it (a stand-in killed
// outright leaves nothing behind); "hangup": the terminals hang up, as their masters close;
// "liveon": nothing happens to them but that their parent has gone, since a holder process of
// each terminal keeps its master open (and drained) until the terminal's side has closed it.
//
// Quirks, for the tests of what a core may do, or should not:
//   STANDIN_CORE_INLINE_INPUT=1   input is written to its terminal on the thread that reads the
//                                 connection, as a core may do: a connection whose input the
//                                 terminal has not taken is read no further until it has (or
//                                 the terminal ends); other connections go on
//   STANDIN_CORE_ACK_LOG=<file>   each acknowledgement is added to the file, as a line
//                                 "<channel> <count>", before the next frame is read
//   STANDIN_CORE_IGNORE_WINDOW=1  output goes to attachments without waiting for acknowledgements
//   STANDIN_CORE_REUSE_CHANNEL=1  every attach is answered with channel 1, which from then on
//                                 carries that attachment's output
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <pwd.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/syscall.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "json/json.h"
#include "tc/records.h"

namespace {

using namespace velna;
using Clock = std::chrono::steady_clock;

constexpr size_t kRing = 1 << 20;        // output kept per terminal for attaches
constexpr uint64_t kBehind = kRing / 2;  // an attachment this far behind holds the terminal
constexpr uint64_t kWindow = 256 << 10;  // output sent to one attachment and not yet acked
constexpr size_t kMaxOut = 8 << 20;      // a client's unsent bytes before reading it pauses
constexpr uint32_t kMaxFrame = 16 << 20;
enum : uint8_t { kData = 0, kAck = 1, kEnd = 2, kSize = 3 };  // frame kinds

std::string Env(const char* name) {
  const char* v = getenv(name);
  return v ? v : "";
}

struct Paths {
  std::string session, socket, state;
};

Paths PathsFromEnv() {
  Paths p;
  p.session = Env("TC_SESSION");
  if (p.session.empty()) p.session = "velna";
  std::string home = Env("USERPROFILE");
  if (home.empty()) home = Env("HOME");
  if (home.empty()) {
    if (auto* pw = getpwuid(getuid())) home = pw->pw_dir;
  }
  std::string base = Env("XDG_STATE_HOME");
  if (base.empty()) base = Env("LOCALAPPDATA");
  if (base.empty()) base = home + "/.local/state";
  std::string user = Env("USERNAME");
  if (user.empty()) user = Env("USER");
  if (user.empty()) {
    if (auto* pw = getpwuid(getuid())) user = pw->pw_name;
  }
  std::string clean;
  for (char c : user)
    if (isalnum(static_cast<unsigned char>(c))) clean += c;
  p.state = base + "/tolmo-core/" + p.session;
  p.socket = Env("TC_SOCKET");
  if (p.socket.empty())
    p.socket = base + "/tolmo-core/tolmo-core-" + clean + "-" + p.session + ".sock";
  return p;
}

void MkdirAll(const std::string& path) {
  for (size_t i = 1; i <= path.size(); ++i) {
    if (i == path.size() || path[i] == '/') mkdir(path.substr(0, i).c_str(), 0700);
  }
}

std::string Dir(const std::string& path) {
  auto i = path.rfind('/');
  return i == std::string::npos ? "." : path.substr(0, i);
}

int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

void SetNonblock(int fd) { fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK); }

std::string U32(uint32_t v) {
  std::string s(4, '\0');
  for (int i = 0; i < 4; ++i) s[i] = static_cast<char>(v >> (8 * i));
  return s;
}
uint32_t GetU32(const char* p) {
  auto* u = reinterpret_cast<const unsigned char*>(p);
  return u[0] | u[1] << 8 | u[2] << 16 | static_cast<uint32_t>(u[3]) << 24;
}

// Connects and exchanges the hello; true when a core answers framed.
bool Answers(const std::string& path) {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  if (path.size() >= sizeof a.sun_path) return false;
  memcpy(a.sun_path, path.c_str(), path.size());
  bool ok = false;
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    std::string hello =
        "{\"jsonrpc\":\"2.0\",\"id\":0,\"method\":\"hello\",\"params\":{\"generation\":1,"
        "\"framed\":true}}\n";
    if (send(fd, hello.data(), hello.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(hello.size())) {
      pollfd p{fd, POLLIN, 0};
      char buf[512];
      ok = poll(&p, 1, 2000) == 1 && read(fd, buf, sizeof buf) > 0;
    }
  }
  close(fd);
  return ok;
}

struct Term {
  tc::Terminal info;
  int master = -1;
  pid_t pid = -1;
  std::string ring;    // from ringAt on, the last kRing bytes of output
  size_t ringAt = 0;   // what is before it is dropped, a whole ring at a time
  uint64_t total = 0;  // every byte ever read; the ring holds [start(), total)
  std::string input;   // waiting for the master to take it
  bool reaped = false;
  std::string reason;
  pid_t holder = -1;  // "liveon": keeps the master open once the core has gone
  int holding = -1;   // the holder's pipe, whose end tells it the core has gone
  std::string_view kept() const { return std::string_view(ring).substr(ringAt); }
  uint64_t start() const { return total - kept().size(); }
  void keep(const char* p, size_t n) {
    ring.append(p, n);
    total += n;
    if (ring.size() - ringAt > kRing) ringAt = ring.size() - kRing;
    if (ringAt >= kRing) ring.erase(0, ringAt), ringAt = 0;
  }
};

struct Attachment {
  std::string term;
  uint64_t sent = 0, inflight = 0;
  bool observe = false;
};

// What STANDIN_CORE_* asks of this run (see the top of this file).
struct Quirks {
  bool inlineInput = false, ignoreWindow = false, reuseChannel = false;
  FILE* ackLog = nullptr;
  static Quirks FromEnv() {
    Quirks q;
    q.inlineInput = Env("STANDIN_CORE_INLINE_INPUT") == "1";
    q.ignoreWindow = Env("STANDIN_CORE_IGNORE_WINDOW") == "1";
    q.reuseChannel = Env("STANDIN_CORE_REUSE_CHANNEL") == "1";
    if (auto log = Env("STANDIN_CORE_ACK_LOG"); !log.empty()) q.ackLog = fopen(log.c_str(), "a");
    return q;
  }
};
const Quirks quirks = Quirks::FromEnv();

struct Client {
  int fd = -1;
  bool framed = false;
  std::string stuckOn;  // with inline input: the terminal whose input holds the reading
  std::string in, out;
  size_t outAt = 0;  // out is written from here on
  size_t unsent() const { return out.size() - outAt; }
  uint32_t nextChan = 0;
  std::map<uint32_t, Attachment> chans;
};

struct RpcError {
  int code;
  std::string message, kind;
};

struct Request {
  json::Raw id, params;
  std::string method;
  static constexpr auto JsonFields() {
    return json::Fields(json::Field("id", &Request::id), json::Field("method", &Request::method),
                        json::Field("params", &Request::params));
  }
};
struct TermParam {
  std::string terminal;
  static constexpr auto JsonFields() {
    return json::Fields(json::Field("terminal", &TermParam::terminal));
  }
};
struct ListParam {
  bool all = false;
  tc::Labels labels;
  static constexpr auto JsonFields() {
    return json::Fields(json::Field("all", &ListParam::all),
                        json::Field("labels", &ListParam::labels));
  }
};
struct ListAnswer {
  std::optional<std::vector<tc::Terminal>> terminals = std::vector<tc::Terminal>{};
  static constexpr auto JsonFields() {
    return json::Fields(json::Field("terminals", &ListAnswer::terminals));
  }
};
struct AttachAnswer {
  uint32_t channel = 0;
  tc::Terminal terminal;
  static constexpr auto JsonFields() {
    return json::Fields(json::Field("channel", &AttachAnswer::channel),
                        json::Field("terminal", &AttachAnswer::terminal));
  }
};

class Server {
 public:
  explicit Server(Paths p) : paths_(std::move(p)) {}
  int Run();

 private:
  void accept();
  void readClient(Client& c);
  bool frames(Client& c);
  void writeInput(Term& t);
  void unstick(const std::string& address);
  void readUnstuck();
  void writeClient(Client& c);
  void dropClient(int fd);
  void frame(Client& c, uint32_t ch, uint8_t kind, std::string_view payload);
  void call(Client& c, std::string_view text);
  std::string dispatch(Client& c, const Request& r, RpcError& err);
  void readMaster(Term& t, bool all = false);
  bool behind(const Term& t) const;
  void reap();
  void pump();
  void send(Client& c, uint32_t ch, uint8_t kind, std::string_view payload);
  Term* find(const std::string& addressOrName);
  void killSession(Term& t);
  std::string run(const tc::RunParams& p, RpcError& err);
  bool anyLive() const;
  void finish(Term& t);
  void dropHolder(Term& t);

  Paths paths_;
  int listener_ = -1, sigfd_ = -1;
  dev_t sockDev_ = 0;
  ino_t sockIno_ = 0;
  std::map<int, std::unique_ptr<Client>> clients_;
  std::map<std::string, std::unique_ptr<Term>> terms_;
  std::vector<std::string> order_;  // addresses in creation order
  std::vector<pid_t> orphans_;      // programs of removed terminals, not reaped yet
  std::vector<int> unstuck_;        // clients to read on, whose input a terminal took
  uint64_t nextTerm_ = 0;
  Clock::time_point started_ = Clock::now();
  bool quit_ = false;
};

void Server::send(Client& c, uint32_t ch, uint8_t kind, std::string_view payload) {
  c.out += U32(ch);
  c.out += static_cast<char>(kind);
  c.out += U32(static_cast<uint32_t>(payload.size()));
  c.out += payload;
}

Term* Server::find(const std::string& key) {
  if (auto it = terms_.find(key); it != terms_.end()) return it->second.get();
  Term* found = nullptr;
  for (auto& a : order_) {
    auto& t = terms_.at(a);
    if (t->info.name != key) continue;
    if (t->info.Live()) return t.get();
    found = t.get();  // the newest ended one, unless a live one has the name
  }
  return found;
}

bool Server::anyLive() const {
  for (auto& [a, t] : terms_)
    if (t->info.Live()) return true;
  return false;
}

// Ends every process of the terminal's session, not only its process group.
void Server::killSession(Term& t) {
  kill(-t.pid, SIGKILL);
  if (DIR* d = opendir("/proc")) {
    while (auto* e = readdir(d)) {
      pid_t pid = atoi(e->d_name);
      if (pid <= 0) continue;
      if (getsid(pid) == t.pid) kill(pid, SIGKILL);
    }
    closedir(d);
  }
}

std::string Server::run(const tc::RunParams& p, RpcError& err) {
  if (!p.name.empty()) {
    for (auto& [a, t] : terms_) {
      if (t->info.name == p.name && t->info.Live()) {
        err = {1, "a terminal named " + p.name + " is running", "name_taken"};
        return {};
      }
    }
  }
  std::vector<std::string> argv = p.argv;
  if (argv.empty() && !p.line.empty()) argv = {"/bin/sh", "-c", p.line};
  if (argv.empty()) argv = {Env("SHELL").empty() ? "/bin/sh" : Env("SHELL")};
  winsize ws{};
  ws.ws_col = static_cast<unsigned short>(p.size && p.size->cols > 0 ? p.size->cols : 80);
  ws.ws_row = static_cast<unsigned short>(p.size && p.size->rows > 0 ? p.size->rows : 24);

  // Everything the child needs is made before the fork: it calls only exec and friends.
  std::map<std::string, std::string> envMap;
  for (char** e = environ; *e; ++e) {
    std::string kv = *e;
    auto eq = kv.find('=');
    if (eq != std::string::npos) envMap[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  for (auto& [k, v] : p.env) envMap[k] = v;
  std::vector<std::string> envs;
  for (auto& [k, v] : envMap) envs.push_back(k + "=" + v);
  std::vector<char*> cargv, cenv;
  for (auto& a : argv) cargv.push_back(a.data());
  cargv.push_back(nullptr);
  for (auto& e : envs) cenv.push_back(e.data());
  cenv.push_back(nullptr);
  std::string cwd = p.cwd;

  const std::string death = Env("STANDIN_CORE_DEATH");
  int master, slave;
  if (openpty(&master, &slave, nullptr, nullptr, &ws) != 0) {
    err = {1, std::string("openpty: ") + strerror(errno), "failed"};
    return {};
  }
  fcntl(master, F_SETFD, FD_CLOEXEC);
  int report[2];
  if (pipe2(report, O_CLOEXEC) != 0) {
    close(master), close(slave);
    err = {1, std::string("pipe: ") + strerror(errno), "failed"};
    return {};
  }
  pid_t pid = fork();
  if (pid == 0) {
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    for (int s = 1; s < NSIG; ++s) signal(s, SIG_DFL);
    if (death.empty()) prctl(PR_SET_PDEATHSIG, SIGKILL);  // killed outright, it leaves nothing
    setsid();
    ioctl(slave, TIOCSCTTY, 0);
    dup2(slave, 0), dup2(slave, 1), dup2(slave, 2);
    if (slave > 2) close(slave);
    close(master);
    if (!cwd.empty() && chdir(cwd.c_str()) != 0) {
      int e = errno;
      (void)!write(report[1], &e, sizeof e);
      _exit(127);
    }
    execvpe(cargv[0], cargv.data(), cenv.data());
    int e = errno;
    (void)!write(report[1], &e, sizeof e);
    _exit(127);
  }
  close(slave);
  close(report[1]);
  if (pid < 0) {
    close(master), close(report[0]);
    err = {1, std::string("fork: ") + strerror(errno), "failed"};
    return {};
  }
  int childErr = 0;
  ssize_t got = read(report[0], &childErr, sizeof childErr);
  close(report[0]);
  if (got == sizeof childErr) {
    close(master);
    waitpid(pid, nullptr, 0);
    err = {1, argv[0] + ": " + strerror(childErr), "failed"};
    return {};
  }
  auto t = std::make_unique<Term>();
  if (death == "liveon") {
    int alive[2];
    if (pipe2(alive, O_CLOEXEC) == 0) {
      pid_t holder = fork();
      if (holder == 0) {
        // Only the master and the pipe's end: a holder keeps no other terminal or pipe open.
        for (int fd = 3; fd < 1024; ++fd)
          if (fd != master && fd != alive[0]) close(fd);
        char c;
        while (read(alive[0], &c, 1) != 0 && errno == EINTR) {
        }
        char buf[4096];
        for (;;) {
          pollfd p{master, POLLIN, 0};
          if (poll(&p, 1, -1) < 0 && errno != EINTR) break;
          ssize_t r = read(master, buf, sizeof buf);
          if (r < 0 && (errno == EAGAIN || errno == EINTR)) continue;
          if (r <= 0) break;  // EIO: the terminal's side has closed it
        }
        _exit(0);
      }
      close(alive[0]);
      if (holder > 0) {
        t->holder = holder;
        t->holding = alive[1];
      } else {
        close(alive[1]);
      }
    }
  }
  SetNonblock(master);
  t->master = master;
  t->pid = pid;
  auto& i = t->info;
  i.address = "t" + std::to_string(++nextTerm_);
  i.name = p.name;
  i.state = "live";
  i.argv = argv;
  char here[4096];
  i.cwd = !cwd.empty() ? cwd : getcwd(here, sizeof here) ? here : "";
  i.labels = p.labels;
  i.cols = ws.ws_col, i.rows = ws.ws_row;
  i.pid = pid;
  i.created_ms = NowMs();
  auto addr = i.address;
  order_.push_back(addr);
  terms_.emplace(addr, std::move(t));
  return addr;
}

std::string Server::dispatch(Client& c, const Request& r, RpcError& err) {
  auto params = r.params.text.empty() ? std::string("{}") : r.params.text;
  auto bad = [&](const json::Error& e) {
    err = {-32602, "invalid params: " + e.Text(), "invalid"};
    return std::string();
  };
  auto notFound = [&](const std::string& key) {
    err = {1, "no terminal " + key, "not_found"};
    return std::string();
  };
  if (r.method == "server.status") {
    tc::ServerStatus st;
    st.version = "standin";
    st.pid = getpid();
    st.uptime_ms = std::chrono::duration<double, std::milli>(Clock::now() - started_).count();
    return *json::Marshal(st);
  }
  if (r.method == "terminal.run") {
    tc::RunParams p;
    if (auto e = json::Unmarshal(params, p)) return bad(e);
    auto addr = run(p, err);
    if (addr.empty()) return {};
    return *json::Marshal(terms_.at(addr)->info);
  }
  if (r.method == "terminal.list") {
    ListParam p;
    if (auto e = json::Unmarshal(params, p)) return bad(e);
    ListAnswer out;
    for (auto& a : order_) {
      auto& t = terms_.at(a)->info;
      bool match = true;
      for (auto& [k, v] : p.labels) {
        auto it = t.labels.find(k);
        if (it == t.labels.end() || it->second != v) match = false;
      }
      if (match) out.terminals->push_back(t);
    }
    return *json::Marshal(out);
  }
  TermParam tp;
  if (auto e = json::Unmarshal(params, tp)) return bad(e);
  if (r.method == "terminal.get") {
    Term* t = find(tp.terminal);
    if (!t) return notFound(tp.terminal);
    return *json::Marshal(t->info);
  }
  if (r.method == "terminal.kill") {
    Term* t = find(tp.terminal);
    if (!t) return notFound(tp.terminal);
    if (!t->info.Live()) {
      err = {1, "terminal " + t->info.address + " has finished", "finished"};
      return {};
    }
    t->reason = "killed";
    if (!t->reaped) killSession(*t);
    return "{}";
  }
  if (r.method == "terminal.rm") {
    Term* t = find(tp.terminal);
    if (!t) return notFound(tp.terminal);
    auto addr = t->info.address;
    if (t->info.Live()) {
      t->reason = "removed";
      if (!t->reaped) killSession(*t);
    }
    for (auto& [fd, cl] : clients_) {
      for (auto it = cl->chans.begin(); it != cl->chans.end();) {
        if (it->second.term == addr) {
          send(*cl, it->first, kEnd, "removed");
          it = cl->chans.erase(it);
        } else {
          ++it;
        }
      }
    }
    if (!t->reaped) {
      // Reaped later by pid; the record goes now.
      if (t->master >= 0) close(t->master);
      t->master = -1;
      orphans_.push_back(t->pid);
    }
    terms_.erase(addr);
    std::erase(order_, addr);
    unstick(addr);
    return "{}";
  }
  if (r.method == "terminal.attach") {
    tc::AttachParams p;
    if (auto e = json::Unmarshal(params, p)) return bad(e);
    Term* t = find(p.terminal);
    if (!t) return notFound(p.terminal);
    if (!p.observe && t->info.Live() && p.cols > 0 && p.rows > 0 &&
        (p.cols != t->info.cols || p.rows != t->info.rows)) {
      winsize ws{};
      ws.ws_col = static_cast<unsigned short>(p.cols);
      ws.ws_row = static_cast<unsigned short>(p.rows);
      ioctl(t->master, TIOCSWINSZ, &ws);
      t->info.cols = p.cols, t->info.rows = p.rows;
    }
    Attachment a;
    a.term = t->info.address;
    a.sent = t->start();  // the ring is replayed first
    a.observe = p.observe;
    uint32_t ch = quirks.reuseChannel ? 1 : ++c.nextChan;
    c.chans.insert_or_assign(ch, a);
    AttachAnswer out{ch, t->info};
    return *json::Marshal(out);
  }
  err = {-32601, "method not found: " + r.method, "unknown_method"};
  return {};
}

void Server::call(Client& c, std::string_view text) {
  Request r;
  if (json::Unmarshal(text, r) || r.id.text.empty() || r.id.text == "null") return;
  RpcError err{};
  auto result = dispatch(c, r, err);
  std::string reply = "{\"jsonrpc\":\"2.0\",\"id\":" + r.id.text;
  if (err.code != 0) {
    std::string msg, kind;
    json::Writer w(msg);
    w.String(err.message);
    json::Writer k(kind);
    k.String(err.kind);
    reply += ",\"error\":{\"code\":" + std::to_string(err.code) + ",\"message\":" + msg +
             ",\"data\":{\"kind\":" + kind + "}}}";
  } else {
    reply += ",\"result\":" + result + "}";
  }
  send(c, 0, kData, reply);
}

void Server::frame(Client& c, uint32_t ch, uint8_t kind, std::string_view payload) {
  if (ch == 0) {
    if (kind == kData) call(c, payload);
    return;
  }
  // Also for a channel that has ended: what was read of it is acknowledged all the same.
  if (kind == kAck && payload.size() == 4 && quirks.ackLog)
    fprintf(quirks.ackLog, "%u %u\n", ch, GetU32(payload.data())), fflush(quirks.ackLog);
  auto it = c.chans.find(ch);
  if (it == c.chans.end()) return;
  auto& a = it->second;
  auto tt = terms_.find(a.term);
  if (tt == terms_.end()) return;
  Term& t = *tt->second;
  switch (kind) {
    case kData:
      if (!a.observe && t.info.Live()) {
        t.input.append(payload);
        if (quirks.inlineInput) {
          // As a thread that writes what it read: it reads on once the terminal took it.
          writeInput(t);
          if (!t.input.empty()) c.stuckOn = t.info.address;
        }
      }
      break;
    case kAck:
      if (payload.size() != 4) break;
      a.inflight -= std::min<uint64_t>(a.inflight, GetU32(payload.data()));
      break;
    case kEnd:
      send(c, ch, kEnd, "detached");
      c.chans.erase(it);
      break;
    case kSize:
      if (payload.size() == 4 && !a.observe && t.info.Live()) {
        auto* u = reinterpret_cast<const unsigned char*>(payload.data());
        winsize ws{};
        ws.ws_col = static_cast<unsigned short>(u[0] | u[1] << 8);
        ws.ws_row = static_cast<unsigned short>(u[2] | u[3] << 8);
        ioctl(t.master, TIOCSWINSZ, &ws);
        t.info.cols = ws.ws_col, t.info.rows = ws.ws_row;
        for (auto& [fd, other] : clients_) {
          for (auto& [n, oa] : other->chans) {
            if (oa.term == t.info.address && !(other.get() == &c && n == ch))
              send(*other, n, kSize, payload);
          }
        }
      }
      break;
    default: break;  // display facts and anything else
  }
}

void Server::readClient(Client& c) {
  char buf[64 * 1024];
  while (c.stuckOn.empty()) {
    ssize_t r = read(c.fd, buf, sizeof buf);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0 && errno == EAGAIN) break;
    if (r <= 0) {
      dropClient(c.fd);
      return;
    }
    c.in.append(buf, static_cast<size_t>(r));
    if (!frames(c)) return;
    if (static_cast<size_t>(r) < sizeof buf) break;
  }
  // A connection whose reader writes input that waits finds out it has gone once it is done;
  // this one is let go at once, its input left to the terminal.
  if (!c.stuckOn.empty()) {
    pollfd p{c.fd, 0, 0};
    if (poll(&p, 1, 0) == 1 && (p.revents & (POLLHUP | POLLERR))) dropClient(c.fd);
  }
}

// Handles the whole frames read from the client, as far as it reads; false once it is dropped.
bool Server::frames(Client& c) {
  size_t at = 0;
  if (!c.framed) {
    auto nl = c.in.find('\n');
    if (nl == std::string::npos) return true;
    // One hello, answered on its own line; frames follow.
    std::string answer =
        "{\"jsonrpc\":\"2.0\",\"id\":0,\"result\":{\"generation\":1,\"version\":\"standin\","
        "\"framed\":true,\"methods\":[\"server.status\",\"terminal.run\",\"terminal.list\","
        "\"terminal.get\",\"terminal.attach\",\"terminal.kill\",\"terminal.rm\"],\"features\":[],"
        "\"core\":{\"name\":";
    json::Writer w(answer);
    w.String(paths_.session);
    answer += "}}}\n";
    c.out += answer;
    c.framed = true;
    at = nl + 1;
  }
  while (c.stuckOn.empty() && c.in.size() - at >= 9) {
    uint32_t ch = GetU32(c.in.data() + at);
    uint8_t kind = static_cast<uint8_t>(c.in[at + 4]);
    uint32_t n = GetU32(c.in.data() + at + 5);
    if (n > kMaxFrame) {
      dropClient(c.fd);
      return false;
    }
    if (c.in.size() - at - 9 < n) break;
    int fd = c.fd;
    frame(c, ch, kind, std::string_view(c.in).substr(at + 9, n));
    if (!clients_.count(fd)) return false;
    at += 9 + n;
  }
  c.in.erase(0, at);
  return true;
}

// Writes what the terminal takes of its input now; clients whose reading waited on it go on once
// it has taken it all, or has ended.
void Server::writeInput(Term& t) {
  if (t.master >= 0 && !t.input.empty()) {
    ssize_t w = write(t.master, t.input.data(), t.input.size());
    if (w > 0) t.input.erase(0, static_cast<size_t>(w));
  }
  if (t.input.empty()) unstick(t.info.address);
}

// The clients whose reading waited on the terminal's input read on, from the main loop's next
// turn.
void Server::unstick(const std::string& address) {
  for (auto& [fd, c] : clients_) {
    if (c->stuckOn != address) continue;
    c->stuckOn.clear();
    unstuck_.push_back(fd);
  }
}

void Server::readUnstuck() {
  for (int fd : std::exchange(unstuck_, {})) {
    auto it = clients_.find(fd);
    if (it != clients_.end() && frames(*it->second)) readClient(*it->second);
  }
}

void Server::writeClient(Client& c) {
  while (c.unsent() > 0) {
    ssize_t w = ::send(c.fd, c.out.data() + c.outAt, c.unsent(), MSG_NOSIGNAL);
    if (w < 0 && errno == EINTR) continue;
    if (w < 0 && errno == EAGAIN) break;
    if (w < 0) {
      dropClient(c.fd);
      return;
    }
    c.outAt += static_cast<size_t>(w);
  }
  // What was written goes once it is most of the buffer, not at every write.
  if (c.outAt == c.out.size()) {
    c.out.clear(), c.outAt = 0;
  } else if (c.outAt >= kMaxOut) {
    c.out.erase(0, c.outAt), c.outAt = 0;
  }
}

void Server::dropClient(int fd) {
  shutdown(fd, SHUT_RDWR);
  close(fd);
  clients_.erase(fd);
}

// Whether an attachment is so far behind on the terminal that reading it on would drop output
// it has not had.
bool Server::behind(const Term& t) const {
  for (auto& [fd, c] : clients_)
    for (auto& [n, a] : c->chans)
      if (a.term == t.info.address && t.total - a.sent >= kBehind) return true;
  return false;
}

void Server::readMaster(Term& t, bool all) {
  char buf[64 * 1024];
  while (all || !behind(t)) {
    ssize_t r = read(t.master, buf, sizeof buf);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) {
      if (r < 0 && errno == EAGAIN) return;
      // EIO: every slave end is closed. The exit is taken from the reaped status.
      close(t.master);
      t.master = -1;
      return;
    }
    t.keep(buf, static_cast<size_t>(r));
  }
}

void Server::dropHolder(Term& t) {
  if (t.holder > 0) kill(t.holder, SIGKILL);
  if (t.holding >= 0) close(t.holding);
  t.holder = -1, t.holding = -1;
}

void Server::finish(Term& t) {
  dropHolder(t);
  if (t.master >= 0) {
    readMaster(t, true);  // what the program wrote before it ended
    if (t.master >= 0) close(t.master), t.master = -1;
  }
  killSession(t);  // anything it left behind in its session
  t.info.state = "exited";
  t.info.finished_ms = NowMs();
  if (t.reason.empty()) t.reason = "exited";
  t.info.reason = t.reason;
  t.input.clear();
  unstick(t.info.address);
}

void Server::reap() {
  for (;;) {
    int status;
    pid_t pid = waitpid(-1, &status, WNOHANG);
    if (pid <= 0) return;
    std::erase(orphans_, pid);
    for (auto& [a, t] : terms_) {
      if (t->pid != pid || t->reaped) continue;
      t->reaped = true;
      t->info.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      finish(*t);
    }
  }
}

// Sends each attachment what its window lets through, and the end once it has everything.
void Server::pump() {
  for (auto& [fd, c] : clients_) {
    for (auto it = c->chans.begin(); it != c->chans.end();) {
      auto& a = it->second;
      auto tt = terms_.find(a.term);
      if (tt == terms_.end()) {
        it = c->chans.erase(it);
        continue;
      }
      Term& t = *tt->second;
      if (a.sent < t.start()) a.sent = t.start();  // fell behind the ring
      while (a.sent < t.total && (quirks.ignoreWindow || a.inflight < kWindow) &&
             c->unsent() < kMaxOut) {
        size_t n = static_cast<size_t>(std::min<uint64_t>(t.total - a.sent, 64 << 10));
        send(*c, it->first, kData, t.kept().substr(static_cast<size_t>(a.sent - t.start()), n));
        a.sent += n, a.inflight += n;
      }
      if (!t.info.Live() && a.sent == t.total) {
        send(*c, it->first, kEnd, t.reason);
        it = c->chans.erase(it);
        continue;
      }
      ++it;
    }
  }
}

int Server::Run() {
  MkdirAll(paths_.state);
  MkdirAll(Dir(paths_.socket));
  if (Answers(paths_.socket)) {
    fprintf(stderr, "standin_core: a core already answers at %s\n", paths_.socket.c_str());
    return 1;
  }
  struct stat st;
  if (lstat(paths_.socket.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) unlink(paths_.socket.c_str());
  listener_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (paths_.socket.size() >= sizeof addr.sun_path) {
    fprintf(stderr, "standin_core: socket path too long: %s\n", paths_.socket.c_str());
    return 1;
  }
  memcpy(addr.sun_path, paths_.socket.c_str(), paths_.socket.size());
  if (bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      listen(listener_, 64) != 0) {
    fprintf(stderr, "standin_core: listen %s: %s\n", paths_.socket.c_str(), strerror(errno));
    return 1;
  }
  chmod(paths_.socket.c_str(), 0600);
  if (stat(paths_.socket.c_str(), &st) == 0) sockDev_ = st.st_dev, sockIno_ = st.st_ino;
  auto pidFile = paths_.state + "/core.pid";
  if (FILE* f = fopen(pidFile.c_str(), "w")) fprintf(f, "%d\n", getpid()), fclose(f);

  sigset_t set;
  sigemptyset(&set);
  for (int s : {SIGCHLD, SIGTERM, SIGINT, SIGHUP, SIGUSR1}) sigaddset(&set, s);
  sigprocmask(SIG_BLOCK, &set, nullptr);
  signal(SIGPIPE, SIG_IGN);
  sigfd_ = signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK);
  int owner = -1;  // readable once the owner has gone
  if (pid_t o = atoi(Env("STANDIN_CORE_OWNER").c_str()); o > 0) {
    owner = static_cast<int>(syscall(SYS_pidfd_open, o, 0));
    if (owner < 0) quit_ = true;
  }
  int64_t idleMs = atoll(Env("STANDIN_CORE_IDLE_MS").c_str());
  if (idleMs <= 0) idleMs = 10000;
  auto idleSince = Clock::now();
  fprintf(stderr, "standin_core: serving %s at %s (pid %d)\n", paths_.session.c_str(),
          paths_.socket.c_str(), getpid());

  while (!quit_) {
    readUnstuck();
    pump();
    std::vector<pollfd> fds = {{listener_, POLLIN, 0}, {sigfd_, POLLIN, 0}, {owner, POLLIN, 0}};
    std::vector<int> clientFds;
    for (auto& [fd, c] : clients_) {
      short ev = c->unsent() < kMaxOut && c->stuckOn.empty() ? POLLIN : 0;
      if (c->unsent() > 0) ev |= POLLOUT;
      fds.push_back({fd, ev, 0});
      clientFds.push_back(fd);
    }
    std::vector<std::string> termAddrs;
    for (auto& [a, t] : terms_) {
      if (t->master < 0) continue;
      // One far behind is not read, and not polled but for its input: a hang-up would be
      // reported all the same.
      short ev = behind(*t) ? 0 : POLLIN;
      if (!t->input.empty()) ev |= POLLOUT;
      if (ev == 0) continue;
      fds.push_back({t->master, ev, 0});
      termAddrs.push_back(a);
    }
    bool idle = clients_.empty() && !anyLive();
    if (!idle) idleSince = Clock::now();
    int timeout = -1;
    if (idle) {
      auto left =
          idleMs -
          std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - idleSince).count();
      if (left <= 0) break;
      timeout = static_cast<int>(left);
    }
    int n = poll(fds.data(), fds.size(), timeout);
    if (n < 0 && errno != EINTR) break;
    if (n <= 0) continue;
    if (fds[1].revents) {
      signalfd_siginfo si;
      while (read(sigfd_, &si, sizeof si) == sizeof si) {
        if (si.ssi_signo == SIGCHLD) reap();
        if (si.ssi_signo == SIGUSR1) {
          while (!clients_.empty()) dropClient(clients_.begin()->first);
        }
        if (si.ssi_signo == SIGTERM || si.ssi_signo == SIGINT || si.ssi_signo == SIGHUP)
          quit_ = true;
      }
      continue;  // descriptors may have changed
    }
    if (fds[2].revents) {
      quit_ = true;
      continue;
    }
    if (fds[0].revents) accept();
    size_t at = 3;
    for (int fd : clientFds) {
      auto ev = fds[at++].revents;
      auto it = clients_.find(fd);
      if (it == clients_.end() || !ev) continue;
      if (ev & POLLOUT) writeClient(*it->second);
      it = clients_.find(fd);
      if (it != clients_.end() && (ev & (POLLIN | POLLHUP | POLLERR))) readClient(*it->second);
    }
    for (auto& a : termAddrs) {
      auto ev = fds[at++].revents;
      auto it = terms_.find(a);
      if (it == terms_.end() || !ev) continue;
      Term& t = *it->second;
      if (t.master >= 0 && (ev & POLLOUT) && !t.input.empty()) writeInput(t);
      if (t.master >= 0 && (ev & (POLLIN | POLLHUP | POLLERR))) readMaster(t);
    }
    for (auto& [fd, c] : clients_) {
      const int was = fd;                    // a dropped client takes fd with it
      if (c->unsent() > 0) writeClient(*c);  // try at once; poll covers the rest
      if (clients_.count(was) == 0) break;
    }
  }

  for (auto& [a, t] : terms_) {
    dropHolder(*t);
    if (!t->reaped) killSession(*t);
  }
  for (auto& [a, t] : terms_)
    if (!t->reaped) waitpid(t->pid, nullptr, 0);
  for (pid_t pid : orphans_) waitpid(pid, nullptr, 0);
  while (!clients_.empty()) dropClient(clients_.begin()->first);
  if (stat(paths_.socket.c_str(), &st) == 0 && st.st_dev == sockDev_ && st.st_ino == sockIno_)
    unlink(paths_.socket.c_str());
  unlink(pidFile.c_str());
  return 0;
}

void Server::accept() {
  for (;;) {
    int fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) return;
    auto c = std::make_unique<Client>();
    c->fd = fd;
    clients_.emplace(fd, std::move(c));
  }
}

int Start(const Paths& p) {
  if (Answers(p.socket)) return 0;
  MkdirAll(p.state);
  auto log = p.state + "/core.log";
  pid_t pid = fork();
  if (pid < 0) {
    perror("fork");
    return 1;
  }
  if (pid == 0) {
    setsid();
    if (fork() != 0) _exit(0);
    int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    int null = open("/dev/null", O_RDONLY);
    dup2(null, 0);
    if (fd >= 0) dup2(fd, 1), dup2(fd, 2);
    for (int i = 3; i < 1024; ++i) close(i);
    if (chdir("/") != 0) _exit(1);
    _exit(Server(p).Run());
  }
  waitpid(pid, nullptr, 0);
  for (int i = 0; i < 500; ++i) {  // 10 s
    if (Answers(p.socket)) return 0;
    usleep(20000);
  }
  fprintf(stderr, "standin_core: no answer at %s; see %s\n", p.socket.c_str(), log.c_str());
  return 1;
}

int Restart(const Paths& p) {
  auto pidFile = p.state + "/core.pid";
  if (FILE* f = fopen(pidFile.c_str(), "r")) {
    int pid = 0;
    if (fscanf(f, "%d", &pid) == 1 && pid > 0) kill(pid, SIGTERM);
    fclose(f);
    struct stat st;
    for (int i = 0; i < 500 && stat(pidFile.c_str(), &st) == 0; ++i) usleep(20000);
  }
  return Start(p);
}

}  // namespace

int main(int argc, char** argv) {
  std::string verb = argc >= 3 && std::string(argv[1]) == "server" ? argv[2] : "";
  auto paths = PathsFromEnv();
  if (verb == "start") return Start(paths);
  if (verb == "restart") return Restart(paths);
  if (verb == "run") {
    // The tests' own core ends with the test that started it, even one that was killed.
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (getppid() == 1) return 1;
    return Server(paths).Run();
  }
  fprintf(stderr, "usage: standin_core server start|restart|run\n");
  return 2;
}
