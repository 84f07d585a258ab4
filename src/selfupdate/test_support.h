// What the update's tests share: archives made with libarchive, signatures made with the openssl
// program and the test key, and loopback HTTP and HTTPS servers whose routes a test sets.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace httplib {
class Server;
}

namespace velna::selfupdate {

struct ArchiveEntry {
  enum Type { File, Symlink, Hardlink, Dir };
  std::string name, data;
  Type type = File;
  std::string link;
};
std::string MakeArchive(bool zip, const std::vector<ArchiveEntry>& entries);

// Runs a shell script; its standard output, or a failed test.
std::string Sh(const std::string& script);

// Standard base64 of the Ed25519 signature over the bytes' SHA-256, all made by openssl.
std::string Sign(std::string_view bytes, const std::string& keyFile = "");
std::string TestKeyFile();

// A shell script that answers "version" with the line, then exits with the code.
std::string Program(std::string_view versionLine, int code = 0, bool hang = false);

// The suite's certificate authority and the server certificate it signed (127.0.0.1,
// localhost and updates.example.test), made once per test program.
struct Certs {
  std::string dir, ca, cert, key;
};
const Certs& TestCerts();

class Server {
 public:
  explicit Server(bool tls);
  ~Server();
  std::string URL() const;  // "https://127.0.0.1:<port>"
  int Port() const { return port_; }

  void Serve(const std::string& path, std::string body, int status = 200);
  void Redirect(const std::string& path, const std::string& location, int status = 302);
  std::vector<std::string> Hits() const;                                      // paths, in order
  std::map<std::string, std::string> Headers(const std::string& path) const;  // the last request's

 private:
  struct Route {
    int status;
    std::string body, location;
  };
  bool tls_;
  std::unique_ptr<httplib::Server> srv_;
  int port_ = 0;
  std::thread thread_;
  std::atomic<bool> ended_ = false;
  mutable std::mutex mu_;
  std::map<std::string, Route> routes_;
  std::vector<std::string> hits_;
  std::map<std::string, std::map<std::string, std::string>> headers_;
};

}  // namespace velna::selfupdate
