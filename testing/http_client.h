// A small HTTP/1.1 client for tests of the MCP endpoint: one keep-alive connection on loopback,
// requests written as given, answers read with their length or in chunks.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/strings.h"
#include "sys/fd.h"
#include "sys/tcp.h"

namespace velna::testing {

struct HttpReply {
  int Status = 0;
  std::map<std::string, std::string> Headers;  // names in lower case
  std::string Body;
  std::string Header(const std::string& name) const {
    auto it = Headers.find(base::ToLowerASCII(name));
    return it == Headers.end() ? "" : it->second;
  }
};

class HttpClient {
 public:
  explicit HttpClient(int port) : port_(port) {
    if (auto fd = sys::DialLoopback(port, std::chrono::seconds(10))) fd_ = std::move(*fd);
  }
  int fd() const { return fd_.get(); }
  void Close() { fd_.Close(); }

  // Sends a request; headers as "Name: value" lines. A "Host" among them (empty: "Host:"
  // alone, for none) stands in place of the loopback address and port.
  bool Send(const std::string& method, const std::string& path,
            const std::vector<std::string>& headers, const std::string& body = "",
            bool withLength = true) {
    std::string req = method + " " + path + " HTTP/1.1\r\n";
    bool host = false;
    for (const auto& h : headers) {
      if (base::EqualFoldASCII(h.substr(0, 5), "Host:")) {
        host = true;
        if (h.size() > 5) req += h + "\r\n";
      } else {
        req += h + "\r\n";
      }
    }
    if (!host)
      req.insert(req.find("\r\n") + 2, "Host: 127.0.0.1:" + std::to_string(port_) + "\r\n");
    if (withLength && (!body.empty() || method == "POST"))
      req += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    req += "\r\n" + body;
    return !sys::SendAll(fd_.get(), req);
  }

  // Reads an answer's head, then its whole body unless it is chunked and stream is set.
  std::optional<HttpReply> Read(bool stream = false) {
    HttpReply r;
    std::string line;
    if (!readLine(line) || line.size() < 12) return std::nullopt;
    r.Status = std::stoi(line.substr(9, 3));
    while (readLine(line) && !line.empty()) {
      auto colon = line.find(':');
      if (colon == std::string::npos) continue;
      r.Headers[base::ToLowerASCII(line.substr(0, colon))] =
          std::string(base::TrimSpace(line.substr(colon + 1)));
    }
    chunked_ = base::EqualFoldASCII(r.Header("Transfer-Encoding"), "chunked");
    if (chunked_) {
      if (stream) return r;
      while (auto chunk = ReadChunk()) {
        if (chunk->empty()) break;
        r.Body += *chunk;
      }
    } else if (auto cl = r.Header("Content-Length"); !cl.empty()) {
      size_t n = std::stoul(cl);
      if (!fill(n)) return std::nullopt;
      r.Body = in_.substr(0, n);
      in_.erase(0, n);
    }
    return r;
  }

  std::optional<HttpReply> Do(const std::string& method, const std::string& path,
                              const std::vector<std::string>& headers,
                              const std::string& body = "") {
    if (!Send(method, path, headers, body)) return std::nullopt;
    return Read();
  }

  // The next chunk of a chunked body: empty at its end, none when the connection ended.
  std::optional<std::string> ReadChunk() {
    std::string line;
    if (!readLine(line)) return std::nullopt;
    size_t n = std::stoul(line, nullptr, 16);
    if (n == 0) {
      readLine(line);
      return std::string();
    }
    if (!fill(n + 2)) return std::nullopt;
    std::string chunk = in_.substr(0, n);
    in_.erase(0, n + 2);
    return chunk;
  }

 private:
  bool fill(size_t n) {
    char buf[16 << 10];
    while (in_.size() < n) {
      if (!sys::WaitReadable(fd_.get(), std::chrono::seconds(30))) return false;
      auto k = sys::Read(fd_.get(), buf, sizeof buf);
      if (!k || *k == 0) return false;
      in_.append(buf, *k);
    }
    return true;
  }
  bool readLine(std::string& line) {
    size_t nl;
    char buf[16 << 10];
    while ((nl = in_.find("\r\n")) == std::string::npos) {
      if (!sys::WaitReadable(fd_.get(), std::chrono::seconds(30))) return false;
      auto k = sys::Read(fd_.get(), buf, sizeof buf);
      if (!k || *k == 0) return false;
      in_.append(buf, *k);
    }
    line = in_.substr(0, nl);
    in_.erase(0, nl + 2);
    return true;
  }

  int port_;
  sys::Fd fd_;
  std::string in_;
  bool chunked_ = false;
};

}  // namespace velna::testing
