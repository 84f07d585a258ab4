/*
 * Plays an agent process over line-delimited JSON. FakeAgent reads request lines from one
 * descriptor and writes event lines to another, while a detached task works through the queued
 * prompts one turn at a time. The reader and that task share a fake: prompts, the permission
 * answer and the interrupt flag sit under mu, with cv waking the task, and every write goes
 * through outMu so nothing is written once FakeAgent has returned. A prompt picks its turn: a
 * permission request, an MCP tools/list or tools/call posted over HTTP to the servers of the
 * --mcp-config value, a sleep an interrupt cuts short, or an echo. Each reply streams word by
 * word, then ends with an assistant message and a success result.
 */
#include "node/fake.h"

#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <thread>
#include <vector>

#include "base/base64.h"
#include "base/strings.h"
#include "sys/dynlib.h"
#include "sys/env.h"
#include "sys/fd.h"
#include "sys/files.h"

namespace velna::node {

namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// 16 MiB, the main reader's larger limit; its smaller one is 64 KiB.
constexpr size_t kMaxLine = 16 << 20;
// 64 KiB, both limits of the reader on the no-session path, which only looks for one user line.
constexpr size_t kNoSessionLine = 64 << 10;
// Pause after each streamed word; a stop ends it early and ends the turn.
constexpr auto kDeltaPause = 20ms;

// Go's strings.Fields.
std::vector<std::string> fields(std::string_view s) {
  std::vector<std::string> out;
  std::string cur;
  for (size_t i = 0; i < s.size();) {
    auto r = base::DecodeRune(s, i);
    if (base::IsSpace(r.r)) {
      // The moved-from string is cleared so the next word starts empty.
      if (!cur.empty()) out.push_back(std::move(cur)), cur.clear();
    } else {
      cur.append(s.substr(i, r.size));
    }
    i += r.size;
  }
  if (!cur.empty()) out.push_back(std::move(cur));
  return out;
}

// The whole number a word begins with, as a prefix in any of Go's bases; 0 when none.
int64_t leadingNumber(std::string_view w) {
  bool neg = false;
  if (!w.empty() && (w[0] == '+' || w[0] == '-')) neg = w[0] == '-', w.remove_prefix(1);
  int base = 10;
  if (w.size() >= 2 && w[0] == '0' && (w[1] == 'x' || w[1] == 'X'))
    base = 16, w.remove_prefix(2);
  else if (w.size() >= 2 && w[0] == '0' && (w[1] == 'o' || w[1] == 'O'))
    base = 8, w.remove_prefix(2);
  else if (w.size() >= 2 && w[0] == '0' && (w[1] == 'b' || w[1] == 'B'))
    base = 2, w.remove_prefix(2);
  else if (!w.empty() && w[0] == '0')
    base = 8;
  int64_t v = 0;
  std::from_chars(w.data(), w.data() + w.size(), v, base);
  return neg ? -v : v;
}

// Empty when the value cannot be marshalled.
std::string line(const json& v) {
  auto text = velna::json::Marshal(v);
  return text ? *text + "\n" : "";
}

// Go's %v of a decoded JSON value.
std::string goValue(const json& v) {
  if (v.is_null()) return "<nil>";
  if (v.is_string()) return v.get<std::string>();
  if (v.is_boolean()) return v.get<bool>() ? "true" : "false";
  if (v.is_number()) {
    double f = v.get<double>();
    char buf[64];
    auto sci = std::to_chars(buf, buf + sizeof buf, f, std::chars_format::scientific);
    std::string s(buf, sci.ptr);
    size_t e = s.find('e');
    int exp = std::stoi(s.substr(e + 1));
    if (exp < -4 || exp >= 6) {  // %v is the shortest %g
      // Skips the "e" and the sign, keeping only the exponent's digits.
      std::string digits = s.substr(e + 2);
      while (digits.size() > 2 && digits[0] == '0') digits.erase(0, 1);
      // The exponent keeps at least two digits: "1e+100" stays, "1e+6" would become "1e+06".
      if (digits.size() < 2) digits = "0" + digits;
      return s.substr(0, e) + "e" + s[e + 1] + digits;
    }
    auto fix = std::to_chars(buf, buf + sizeof buf, f, std::chars_format::fixed);
    return std::string(buf, fix.ptr);
  }
  std::string out;
  if (v.is_array()) {
    out = "[";
    for (size_t i = 0; i < v.size(); ++i) out += (i ? " " : "") + goValue(v[i]);
    return out + "]";
  }
  out = "map[";
  bool first = true;
  for (auto& [k, x] : v.items()) {
    out += (first ? "" : " ") + k + ":" + goValue(x);
    first = false;
  }
  return out + "]";
}

// Go's canonical form of a header name: "content-type" is "Content-Type".
std::string canonicalHeader(std::string_view name) {
  for (char c : name)
    if (c == ' ' || c == ':' || static_cast<unsigned char>(c) < 0x21) return std::string(name);
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    upper = c == '-';
  }
  return out;
}

struct server {
  std::string name, url;
  std::map<std::string, std::string> headers;
};

// The servers of an MCP configuration, by name; none when it does not decode.
std::vector<server> servers(const std::string& config) {
  std::vector<server> out;
  if (config.empty()) return out;
  json c = json::parse(config, nullptr, false);
  if (c.is_discarded() || !c.is_object()) return out;
  auto it = c.find("mcpServers");
  if (it == c.end() || !it->is_object()) return out;
  for (auto& [name, s] : it->items()) {
    if (!s.is_object()) return {};
    server srv{.name = name};
    if (auto u = s.find("url"); u != s.end() && u->is_string()) srv.url = u->get<std::string>();
    if (auto h = s.find("headers"); h != s.end() && h->is_object()) {
      for (auto& [k, v] : h->items())
        if (v.is_string()) srv.headers[k] = v.get<std::string>();
    }
    out.push_back(std::move(srv));
  }
  return out;
}

// The status is whatever follows the first space of the last status line seen.
struct reply {
  std::string status;  // "200 OK"
  std::string body;
};

// Curl's write callback; returning n tells curl every byte was taken.
size_t onBody(char* data, size_t, size_t n, void* p) {
  static_cast<reply*>(p)->body.append(data, n);
  return n;
}

// Called once per header line, status lines included; each "HTTP/" line overwrites the status, so
// after an interim response the final one is kept.
size_t onHead(char* data, size_t, size_t n, void* p) {
  std::string_view l(data, n);
  while (!l.empty() && (l.back() == '\n' || l.back() == '\r')) l.remove_suffix(1);
  if (l.starts_with("HTTP/")) {
    size_t sp = l.find(' ');
    static_cast<reply*>(p)->status = sp == l.npos ? "" : std::string(l.substr(sp + 1));
  }
  return n;
}

// POSTs the JSON body to the server, without a time limit.
base::Result<reply> post(const server& s, const std::string& body) {
  const sys::CurlLib& lib = *TRY(sys::Curl());
  std::unique_ptr<CURL, decltype(lib.easy_cleanup)> h(lib.easy_init(), lib.easy_cleanup);
  if (!h) return std::unexpected(base::Error("curl: can't make a request"));
  // Content-Type goes first; each configured header follows in canonical form.
  curl_slist* list = lib.slist_append(nullptr, "Content-Type: application/json");
  for (auto& [k, v] : s.headers)
    list = lib.slist_append(list, (canonicalHeader(k) + ": " + v).c_str());
  std::unique_ptr<curl_slist, decltype(lib.slist_free_all)> headers(list, lib.slist_free_all);
  reply r;
  char err[CURL_ERROR_SIZE] = {};
  CURL* c = h.get();
  lib.easy_setopt(c, CURLOPT_URL, s.url.c_str());
  lib.easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  lib.easy_setopt(c, CURLOPT_NOPROXY, "*");
  lib.easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  lib.easy_setopt(c, CURLOPT_POST, 1L);
  // Curl reads body's bytes during perform; body is the caller's and lives until post returns.
  lib.easy_setopt(c, CURLOPT_POSTFIELDS, body.c_str());
  lib.easy_setopt(c, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
  lib.easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  lib.easy_setopt(c, CURLOPT_WRITEFUNCTION, onBody);
  lib.easy_setopt(c, CURLOPT_WRITEDATA, &r);
  lib.easy_setopt(c, CURLOPT_HEADERFUNCTION, onHead);
  lib.easy_setopt(c, CURLOPT_HEADERDATA, &r);
  lib.easy_setopt(c, CURLOPT_ERRORBUFFER, err);
  // Curl's error buffer is preferred, since it is more specific than the code's generic text.
  if (CURLcode code = lib.easy_perform(c); code != CURLE_OK)
    return std::unexpected(
        base::Errorf("Post {}: {}", base::Quote(s.url), err[0] ? err : lib.easy_strerror(code)));
  return r;
}

// The "error" member's message, when the answer carries one.
std::optional<std::string> errorOf(const json& body) {
  auto e = body.find("error");
  if (e == body.end() || e->is_null()) return std::nullopt;
  auto m = e->find("message");
  return m != e->end() && m->is_string() ? m->get<std::string>() : "";
}

// Decodes an answer body as an object, with Go's kind of failure text.
base::Result<json> decodeBody(const std::string& body) {
  auto v = velna::json::ParseValue(body);
  if (!v) return std::unexpected(v.error());
  if (!v->is_object() && !v->is_null())
    return std::unexpected(base::Error("json: cannot unmarshal into the answer's object"));
  return *v;
}

// The MCP configuration that --mcp-config gives, as Claude Code takes it: JSON text, else the
// path of a file holding it, read when a tool is used (empty when it cannot be read).
std::string configOf(const std::string& word) {
  // Leading white space is allowed before the brace.
  if (base::TrimSpace(word).starts_with("{")) return word;
  if (word.empty()) return "";
  return sys::ReadFile(word).value_or("");
}

// The fake agent's state, shared by the reader and the turn task.
struct fake {
  int out;
  std::string config;  // the word after --mcp-config
  std::mutex outMu;
  bool ended = false;  // under outMu: FakeAgent has returned, the output is not ours any more

  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::string> prompts;  // the reader never waits here, so control lines always go
  // Both are set together when the input ends; turns returns on either once the queue is empty or
  // stopping is set.
  bool closed = false, stopping = false;
  // At most one pending permission answer; a second arriving before it is used is dropped.
  std::optional<bool> permission;
  bool interrupt = false;

  // One lock per line keeps the reader's control responses and the turn's events from
  // interleaving.
  void write(const json& v) {
    std::string l = line(v);
    std::lock_guard lock(outMu);
    if (!ended) (void)sys::WriteAll(out, l);
  }

  // Waits for the permission answer; none when stopping.
  std::optional<bool> answer() {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return permission.has_value() || stopping; });
    if (stopping) return std::nullopt;
    bool a = *permission;
    permission.reset();
    return a;
  }

  // Waits the time or until an interrupt; true when interrupted.
  bool sleep(int64_t secs, bool& stop) {
    std::unique_lock lock(mu);
    auto woken = [&] { return interrupt || stopping; };
    // A time beyond what the clock can hold is a wait without end.
    auto now = std::chrono::steady_clock::now();
    // Seconds left before the clock's maximum; a larger secs would overflow now + secs, so that
    // case waits on cv alone.
    auto left = std::chrono::duration_cast<std::chrono::seconds>(
        std::chrono::steady_clock::time_point::max() - now);
    if (secs >= left.count())
      cv.wait(lock, woken);
    else
      cv.wait_until(lock, now + std::chrono::seconds(std::max<int64_t>(secs, 0)), woken);
    stop = stopping;
    if (!interrupt) return false;
    interrupt = false;
    return true;
  }

  // False when a stop comes within the pause, true after the whole pause.
  bool pause() {
    std::unique_lock lock(mu);
    return !cv.wait_for(lock, kDeltaPause, [&] { return stopping; });
  }

  // n counts turns from 1, giving ids msg_fake_1, msg_fake_2 and a cost of 0.25 times n: the third
  // turn reports 0.75.
  void turns() {
    for (int64_t n = 1;; ++n) {
      std::string prompt;
      {
        std::unique_lock lock(mu);
        cv.wait(lock, [&] { return !prompts.empty() || closed || stopping; });
        if (stopping || prompts.empty()) return;
        prompt = std::move(prompts.front());
        prompts.pop_front();
      }
      std::string id = fmt::format("msg_fake_{}", n);
      std::string text;
      auto words = fields(prompt);
      if (prompt == "ask") {
        // Asks for Bash permission under request id "ask-n" and blocks until the reader stores a
        // control_response.
        write({{"type", "control_request"},
               {"request_id", fmt::format("ask-{}", n)},
               {"request",
                {{"subtype", "can_use_tool"},
                 {"tool_name", "Bash"},
                 {"tool_use_id", "tool_" + id},
                 {"input", {{"command", "echo hello"}, {"description", "Say hello"}}}}}});
        auto a = answer();
        if (!a) return;
        text = *a ? "You allowed it." : "You said no.";
      } else if (prompt == "tools") {
        text = listTools(configOf(config));
      } else if (words.size() >= 2 && words[0] == "call") {
        // For "call echo {"x":1}", removing "call" and then " echo" leaves the trimmed argument
        // text {"x":1}.
        std::string_view rest = prompt;
        if (rest.starts_with("call")) rest.remove_prefix(4);
        if (std::string lead = " " + words[1]; rest.starts_with(lead))
          rest.remove_prefix(lead.size());
        text = callTool(configOf(config), words[1], std::string(base::TrimSpace(rest)));
      } else if (words.size() == 2 && words[0] == "sleep") {
        int64_t secs = leadingNumber(words[1]);
        bool stop = false;
        bool interrupted = sleep(secs, stop);
        if (stop) return;
        if (interrupted) {
          // An interrupted sleep ends with an error result and no streamed text; n still advances.
          write({{"type", "result"},
                 {"subtype", "error_during_execution"},
                 {"is_error", true},
                 {"result", "Interrupted"}});
          continue;
        }
        text = fmt::format("slept {}s", secs);
      } else {
        text = "echo: " + prompt;
      }
      write({{"type", "stream_event"},
             {"event", {{"type", "message_start"}, {"message", {{"id", id}, {"model", "fake"}}}}}});
      write({{"type", "stream_event"},
             {"event",
              {{"type", "content_block_start"},
               {"index", 0},
               {"content_block", {{"type", "text"}, {"text", ""}}}}}});
      // Each delta is one word with its trailing space: "echo: hi there" streams as "echo: ", "hi
      // ", "there". An empty text sends one empty delta.
      for (size_t start = 0;;) {
        size_t blank = text.find(' ', start);
        size_t end = blank == std::string::npos ? text.size() : blank + 1;
        write({{"type", "stream_event"},
               {"event",
                {{"type", "content_block_delta"},
                 {"index", 0},
                 {"delta", {{"type", "text_delta"}, {"text", text.substr(start, end - start)}}}}}});
        // A stop mid-stream ends the turn with no assistant message or result.
        if (!pause()) return;
        if (blank == std::string::npos) break;
        start = end;
      }
      write({{"type", "assistant"},
             {"message",
              {{"id", id},
               {"model", "fake"},
               {"content", json::array({{{"type", "text"}, {"text", text}}})}}}});
      write({{"type", "result"},
             {"subtype", "success"},
             {"result", text},
             {"total_cost_usd", 0.25 * static_cast<double>(n)}});
    }
  }

  // One input line.
  void handle(std::string_view l, bool& initDone) {
    json v = json::parse(l, nullptr, false);
    if (v.is_discarded() || !v.is_object()) return;
    auto type = v.find("type");
    if (type == v.end() || !type->is_string()) return;
    std::string t = type->get<std::string>();
    if (t == "user") {
      auto m = v.find("message");
      // A message that is neither an object nor null drops the line; missing or non-string content
      // queues an empty prompt, which echoes "echo: ".
      if (m != v.end() && !m->is_object() && !m->is_null()) return;
      std::string prompt;
      if (m != v.end() && m->is_object()) {
        if (auto c = m->find("content"); c != m->end() && c->is_string())
          prompt = c->get<std::string>();
      }
      // The init line is written before the first prompt is queued, so it precedes any output of
      // that turn.
      if (!initDone) {
        write({{"type", "system"},
               {"subtype", "init"},
               {"model", "fake"},
               {"permissionMode", "default"}});
        initDone = true;
      }
      std::lock_guard lock(mu);
      prompts.push_back(std::move(prompt));
      cv.notify_all();
    } else if (t == "control_request") {
      auto r = v.find("request");
      if (r != v.end() && r->is_object()) {
        if (auto s = r->find("subtype"); s != r->end() && *s == "interrupt") {
          std::lock_guard lock(mu);
          interrupt = true;
          cv.notify_all();
        }
      }
      // Every control request gets a success reply echoing its request id, or an empty string
      // without one, interrupts and other subtypes alike.
      json id = v.contains("request_id") ? v["request_id"] : json("");
      write({{"type", "control_response"},
             {"response",
              {{"subtype", "success"}, {"request_id", id}, {"response", json::object()}}}});
    } else if (t == "control_response") {
      // Only a behavior of exactly "allow" permits; anything else, or a missing field, denies.
      bool allow = false;
      if (auto r = v.find("response"); r != v.end() && r->is_object()) {
        if (auto in = r->find("response"); in != r->end() && in->is_object()) {
          auto b = in->find("behavior");
          allow = b != in->end() && *b == "allow";
        }
      }
      std::lock_guard lock(mu);
      if (!permission) permission = allow;
      cv.notify_all();
    }
  }
};

}  // namespace

base::Error FakeAgent(int in, int out, std::span<const std::string> words) {
  std::string config, resume;
  // Each flag takes the word after it; the last occurrence wins, and a flag in final place is
  // ignored.
  for (size_t i = 0; i + 1 < words.size(); ++i) {
    if (words[i] == "--mcp-config") config = words[i + 1];
    if (words[i] == "--resume") resume = words[i + 1];
  }

  // Writes the reason to standard error and waits for the first line containing the exact text
  // "type":"user", answering it with an error result; an input that ends first gets no result.
  if (!resume.empty() && sys::Getenv("VELNA_FAKE_NO_SESSION") == "1") {
    std::string text = "No conversation found with session ID: " + resume;
    (void)sys::WriteAll(2, text + "\n");
    sys::LineReader reader(in, kNoSessionLine, kNoSessionLine);
    for (;;) {
      auto l = reader.Next();
      if (!l) break;
      if (base::Contains(*l, R"("type":"user")")) {
        (void)sys::WriteAll(out, line({{"type", "result"},
                                       {"subtype", "error_during_execution"},
                                       {"is_error", true},
                                       {"errors", json::array({text})}}));
        break;
      }
    }
    return base::Error(errNoSession);
  }

  // Shared with the detached task so the state outlives this call.
  auto f = std::make_shared<fake>();
  f->out = out;
  f->config = config;
  // Not joined: a turn may be in the middle of a tool call without a time limit. It keeps the
  // state it shares and writes nothing once this returns.
  std::thread([f] { f->turns(); }).detach();
  sys::LineReader reader(in, 64 << 10, kMaxLine);
  bool initDone = false;
  base::Error err;
  for (;;) {
    auto l = reader.Next();
    if (!l) {
      // End of input is the normal finish; any other read failure is returned.
      if (!base::Is(l.error(), base::ErrEOF)) err = l.error();
      break;
    }
    f->handle(*l, initDone);
  }
  // The input's end ends the agent at once, also in the middle of a turn.
  {
    std::lock_guard lock(f->mu);
    // Wakes every wait in the turn task, so a sleep, an ask or a stream stops at once.
    f->closed = f->stopping = true;
  }
  f->cv.notify_all();
  // Taking outMu waits for a write in progress, and after ended is set no write touches out.
  std::lock_guard lock(f->outMu);
  f->ended = true;
  return err;
}

// Servers are asked in name order; the first failure returns only that server's message, dropping
// names gathered so far. A tool without a name is listed as "server/". Example: "2 tools: a/x,
// b/y".
std::string listTools(const std::string& config) {
  auto list = servers(config);
  if (list.empty()) return "no MCP server";
  std::vector<std::string> names;
  for (const auto& s : list) {
    auto r = post(s, R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})");
    if (!r) return s.name + ": " + r.error().Text();
    auto body = decodeBody(r->body);
    if (!body) return fmt::format("{}: {}, {}", s.name, r->status, body.error().Text());
    if (auto e = errorOf(*body)) return s.name + ": " + *e;
    if (auto res = body->find("result"); res != body->end() && res->is_object()) {
      if (auto tools = res->find("tools"); tools != res->end() && tools->is_array()) {
        for (auto& t : *tools) {
          std::string name;
          if (t.is_object())
            if (auto n = t.find("name"); n != t.end() && n->is_string())
              name = n->get<std::string>();
          names.push_back(s.name + "/" + name);
        }
      }
    }
  }
  std::sort(names.begin(), names.end());
  return fmt::format("{} tools: {}", names.size(), base::Join(names, ", "));
}

// Only the first server by name is called. Empty args become {}; invalid JSON returns an error
// before any request.
std::string callTool(const std::string& config, const std::string& name, const std::string& args) {
  auto list = servers(config);
  if (list.empty()) return "no MCP server";
  std::string a = args.empty() ? "{}" : args;
  if (!velna::json::Valid(a)) return "call: arguments aren't JSON: " + args;
  std::string body = fmt::format(
      R"({{"jsonrpc":"2.0","id":1,"method":"tools/call","params":{{"name":{},"arguments":{}}}}})",
      base::Quote(name), a);
  auto r = post(list.front(), body);
  if (!r) return r.error().Text();
  auto v = decodeBody(r->body);
  if (!v) return fmt::format("{}: {}", r->status, v.error().Text());
  if (auto e = errorOf(*v)) return "error: " + *e;
  std::vector<std::string> texts;
  bool isError = false;
  if (auto res = v->find("result"); res != v->end() && res->is_object()) {
    if (auto ie = res->find("isError"); ie != res->end() && ie->is_boolean()) isError = *ie;
    if (auto content = res->find("content"); content != res->end() && content->is_array()) {
      for (size_t i = 0; i < content->size(); ++i) {
        auto [text, bad] = contentBlock((*content)[i]);
        // One malformed block fails the whole result, printed with goValue.
        if (bad)
          return fmt::format("malformed result: content[{}] matches no MCP content type: {}", i,
                             goValue((*content)[i]));
        texts.push_back(std::move(text));
      }
    }
  }
  // Block texts are joined with single spaces and prefixed "error: " when isError is true; without
  // content the answer is empty or just "error: ".
  return (isError ? "error: " : "") + base::Join(texts, " ");
}

// Returns the block's text and whether it is malformed; only text, image and audio blocks are
// accepted.
std::pair<std::string, bool> contentBlock(const json& item) {
  if (!item.is_object()) return {"", true};
  auto type = item.find("type");
  if (type == item.end() || !type->is_string()) return {"", true};
  std::string t = type->get<std::string>();
  if (t == "text") {
    auto text = item.find("text");
    if (text == item.end() || !text->is_string()) return {"", true};
    return {text->get<std::string>(), false};
  }
  if (t == "image" || t == "audio") {
    auto data = item.find("data");
    auto mime = item.find("mimeType");
    // Data and mimeType must both be non-empty strings, and data valid base64.
    if (data == item.end() || !data->is_string() || data->get<std::string>().empty() ||
        mime == item.end() || !mime->is_string() || mime->get<std::string>().empty())
      return {"", true};
    auto bytes = base::Base64Decode(data->get<std::string>());
    if (!bytes) return {"", true};
    const std::string& b = *bytes;
    std::string m = mime->get<std::string>();
    // A PNG stores its width and height big-endian at offsets 16 and 20, so an 800 by 600 PNG
    // reads "[image 800×600 image/png]".
    if (b.size() > 23 && b.substr(1, 3) == "PNG") {
      auto be32 = [&](size_t at) {
        return (uint32_t(uint8_t(b[at])) << 24) | (uint32_t(uint8_t(b[at + 1])) << 16) |
               (uint32_t(uint8_t(b[at + 2])) << 8) | uint32_t(uint8_t(b[at + 3]));
      };
      return {fmt::format("[image {}\u00d7{} {}]", be32(16), be32(20), m), false};
    }
    // Example: "[audio audio/wav, 1024 bytes]".
    return {fmt::format("[{} {}, {} bytes]", t, m, b.size()), false};
  }
  return {"", true};
}

}  // namespace velna::node
