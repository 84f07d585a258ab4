/*
 * Builds the fixtures the update's tests share. MakeArchive drives libarchive's writer into a
 * string; Sign and TestCerts shell out to the openssl program through Sh, each in a fresh
 * temporary folder. Server wraps a cpp-httplib server on a background thread: its handler reads
 * the routes and records hits and headers under one mutex, so a test may set routes before or
 * after requests start. The namespace-scope initializer runs at program start, so every test in a
 * program that links this file sees the test key as the update key.
 */
#include "selfupdate/test_support.h"

#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <stdlib.h>

#include "base/strings.h"
#include "selfupdate/update.h"
#include "sys/files.h"
#include "sys/process.h"

namespace velna::selfupdate {

namespace {
// The test programs trust the test key; velna itself never holds it.
const bool testKeyTrusted = (SetUpdateKeyForTest(VELNA_TEST_UPDATE_KEY), true);
}  // namespace

// A zip, or a restricted pax tar run through gzip; each entry gets mode 0755 and a fixed mtime, so
// one list of entries always yields the same entries.
std::string MakeArchive(bool zip, const std::vector<ArchiveEntry>& entries) {
  std::string out;
  archive* a = archive_write_new();
  if (zip) {
    archive_write_set_format_zip(a);
  } else {
    archive_write_set_format_pax_restricted(a);
    archive_write_add_filter_gzip(a);
  }
  // libarchive's write callback: the client data is the output string, and reporting all n bytes
  // written means the writer never retries.
  auto write = [](archive*, void* p, const void* buf, size_t n) -> la_ssize_t {
    static_cast<std::string*>(p)->append(static_cast<const char*>(buf), n);
    return static_cast<la_ssize_t>(n);
  };
  // One byte per last block means the writer does not pad the final block with zeros, so the
  // string ends where the data ends.
  archive_write_set_bytes_in_last_block(a, 1);
  archive_write_open(a, &out, nullptr, write, nullptr);
  for (const auto& e : entries) {
    archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, e.name.c_str());
    archive_entry_set_perm(entry, 0755);
    archive_entry_set_mtime(entry, 1700000000, 0);
    switch (e.type) {
      case ArchiveEntry::File:
        archive_entry_set_filetype(entry, AE_IFREG);
        archive_entry_set_size(entry, static_cast<la_int64_t>(e.data.size()));
        break;
      case ArchiveEntry::Symlink:
        archive_entry_set_filetype(entry, AE_IFLNK);
        archive_entry_set_symlink(entry, e.link.c_str());
        break;
      // A hard link is a regular-file header with size 0 and a link target, so only the link field
      // tells it apart from an empty file.
      case ArchiveEntry::Hardlink:
        archive_entry_set_filetype(entry, AE_IFREG);
        archive_entry_set_hardlink(entry, e.link.c_str());
        archive_entry_set_size(entry, 0);
        break;
      case ArchiveEntry::Dir: archive_entry_set_filetype(entry, AE_IFDIR); break;
    }
    // Warnings are accepted; only a failure worse than ARCHIVE_WARN fails the test, with
    // libarchive's message.
    EXPECT_GE(archive_write_header(a, entry), ARCHIVE_WARN) << archive_error_string(a);
    // Data goes only to regular files with content; links, folders and empty files have none to
    // write.
    if (e.type == ArchiveEntry::File && !e.data.empty())
      archive_write_data(a, e.data.data(), e.data.size());
    archive_entry_free(entry);
  }
  archive_write_close(a);
  archive_write_free(a);
  return out;
}

// A failing script fails the test but still returns whatever it printed, so callers go on with
// possibly empty output.
std::string Sh(const std::string& script) {
  auto out = sys::Run(base::Context(), {.Args = {"/bin/sh", "-c", script}});
  EXPECT_TRUE(out.status.ok()) << script << "\n" << out.err;
  return out.out;
}

std::string TestKeyFile() { return std::string(VELNA_TESTDATA) + "/test_update_key.pem"; }

// Signs the 32-byte SHA-256 digest as raw input, which is exactly the message Verify checks. An
// empty keyFile means the suite's test key.
std::string Sign(std::string_view bytes, const std::string& keyFile) {
  std::string dir = Sh("mktemp -d");
  dir = std::string(base::TrimSpace(dir));
  EXPECT_FALSE(sys::WriteFile(dir + "/blob", bytes, 0600));
  std::string sig =
      Sh("cd '" + dir + "' && openssl dgst -sha256 -binary -out blob.sha blob" +
         " && openssl pkeyutl -sign -rawin -inkey '" + (keyFile.empty() ? TestKeyFile() : keyFile) +
         "' -in blob.sha -out blob.sig && openssl base64 -A -in blob.sig");
  // The temporary folder holds the digest and signature files and is removed once the base64 text
  // is read.
  Sh("rm -rf '" + dir + "'");
  return std::string(base::TrimSpace(sig));
}

// Any argument other than "version" exits 3. With hang, the shell is replaced by sleep after
// printing, so the process outlives a short test-run limit.
std::string Program(std::string_view versionLine, int code, bool hang) {
  std::string s =
      "#!/bin/sh\n[ \"$1\" = version ] || exit 3\necho '" + std::string(versionLine) + "'\n";
  if (hang) s += "exec sleep 60\n";
  return s + "exit " + std::to_string(code) + "\n";
}

// The function-local static makes the certificates once per program, on first use, even when
// several threads ask at once.
const Certs& TestCerts() {
  static const Certs certs = [] {
    Certs c;
    c.dir = std::string(base::TrimSpace(Sh("mktemp -d")));
    c.ca = c.dir + "/ca.crt";
    c.cert = c.dir + "/server.crt";
    c.key = c.dir + "/server.key";
    Sh("cd '" + c.dir +
       "' && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes"
       " -keyout ca.key -out ca.crt -subj /CN=velna-test-ca -days 2 2>/dev/null"
       " && openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes"
       " -keyout server.key -out server.csr -subj /CN=127.0.0.1 2>/dev/null"
       " && printf 'subjectAltName=IP:127.0.0.1,DNS:localhost,DNS:updates.example.test\\n' >ext"
       " && openssl x509 -req -in server.csr -CA ca.crt -CAkey ca.key -CAcreateserial"
       " -out server.crt -days 2 -extfile ext 2>/dev/null");
    return c;
  }();
  return certs;
}

Server::Server(bool tls) : tls_(tls) {
  if (tls)
    srv_ = std::make_unique<httplib::SSLServer>(TestCerts().cert.c_str(), TestCerts().key.c_str());
  else
    srv_ = std::make_unique<httplib::Server>();
  // Every request is recorded, even one for an unknown path, which gets a bare 404. Each request's
  // headers replace those stored for its path.
  srv_->Get(".*", [this](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(mu_);
    hits_.push_back(req.path);
    auto& h = headers_[req.path];
    h.clear();
    for (const auto& [k, v] : req.headers) h[k] = v;
    auto it = routes_.find(req.path);
    if (it == routes_.end()) {
      res.status = 404;
      return;
    }
    res.status = it->second.status;
    if (!it->second.location.empty()) res.set_header("Location", it->second.location);
    res.set_content(it->second.body, "application/octet-stream");
  });
  // Binding here, before the thread starts, gives URL() a real port as soon as the constructor
  // returns.
  port_ = srv_->bind_to_any_port("127.0.0.1");
  EXPECT_GT(port_, 0);
  // Connections wait in the listening socket's queue until the loop accepts them.
  thread_ = std::thread([this] {
    srv_->listen_after_bind();
    ended_ = true;
  });
}

Server::~Server() {
  // stop() only ends a loop that has begun; the loop starts at once, so this wait is short.
  while (!srv_->is_running() && !ended_) std::this_thread::yield();
  srv_->stop();
  thread_.join();
}

std::string Server::URL() const {
  return (tls_ ? "https://127.0.0.1:" : "http://127.0.0.1:") + std::to_string(port_);
}

void Server::Serve(const std::string& path, std::string body, int status) {
  std::lock_guard lock(mu_);
  routes_[path] = {status, std::move(body), ""};
}

void Server::Redirect(const std::string& path, const std::string& location, int status) {
  std::lock_guard lock(mu_);
  routes_[path] = {status, "", location};
}

std::vector<std::string> Server::Hits() const {
  std::lock_guard lock(mu_);
  return hits_;
}

std::map<std::string, std::string> Server::Headers(const std::string& path) const {
  std::lock_guard lock(mu_);
  auto it = headers_.find(path);
  return it == headers_.end() ? std::map<std::string, std::string>{} : it->second;
}

}  // namespace velna::selfupdate
