#pragma once
// Test helpers: a server on loopback, libcurl and raw-socket clients, certificates
// made with the openssl command.

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "internal/httpd/httpd.h"
#include "tests/support/support.h"

namespace corvane::httpd::testing {

// Runs a Server on 127.0.0.1 (or `addr`) in a thread for the test's life.
class TestServer {
 public:
  explicit TestServer(Handler h, ServerOptions opts = {}, const TLSConfig* tls = nullptr,
                      std::string addr = "127.0.0.1:0");
  ~TestServer();
  std::string url(std::string_view path = "/") const;  // http(s)://127.0.0.1:port/path
  uint16_t port() const { return port_; }
  Server& server() { return *server_; }
  // What Serve returned (after it returned).
  core::Status waitServe();

 private:
  std::unique_ptr<Server> server_;
  std::thread thread_;
  uint16_t port_ = 0;
  bool tls_ = false;
  core::Status result_;
  bool joined_ = false;
};

struct Reply {
  long status = 0;
  std::string body;
  std::multimap<std::string, std::string> headers;  // names lower-cased
  std::string header(const std::string& lowerName) const;
  int64_t connects = 0;  // new connections libcurl made for this request
  std::string error;     // libcurl's error, empty on success
};

struct FetchOptions {
  std::string method = "GET";
  std::vector<std::string> headers;
  std::string body;
  bool head = false;
  std::string caFile;  // for https
  long timeoutMs = 30000;
};

// One request with libcurl; a Client reuses its connection between requests.
class Client {
 public:
  Client();
  ~Client();
  Reply fetch(const std::string& url, const FetchOptions& o = {});

 private:
  void* curl_;
};

Reply Fetch(const std::string& url, const FetchOptions& o = {});

// A blocking TCP connection to 127.0.0.1:port, from the address `from` when given
// (any of 127.0.0.0/8 makes another client on loopback).
class RawConn {
 public:
  explicit RawConn(uint16_t port, const std::string& host = "127.0.0.1", const std::string& from = "");
  ~RawConn();
  bool send(std::string_view data);
  // Reads until `needle` appears, the peer closes or the time passes.
  std::string readUntil(std::string_view needle, std::chrono::milliseconds limit = std::chrono::seconds(10));
  // Reads until the peer closes; false if it did not within `limit`.
  bool waitClosed(std::chrono::milliseconds limit, std::string* got = nullptr);
  void close();
  int fd() const { return fd_; }
  // This end's address, as the server sees it ("127.0.0.2:51234", "[::1]:51234").
  std::string local() const;

 private:
  int fd_ = -1;
};

// Runs a shell command; its standard output.
std::string RunCommand(const std::string& cmd, int* status = nullptr);

// A self-signed certificate for 127.0.0.1 made by the openssl command in `dir`.
struct CertFiles {
  std::string certFile, keyFile;
  TLSConfig tls;
};
CertFiles MakeCert(const std::string& dir);
// A certificate authority (caFile) and a certificate for 127.0.0.1 that it signed,
// made by the openssl command in `dir`: what a client trusts in place of the
// system's authorities.
struct SignedCertFiles : CertFiles {
  std::string caFile;
};
SignedCertFiles MakeSignedCert(const std::string& dir);

// A body that gives `first` and then fails every read with `err`, as the server's
// body reader does when it cuts a body.
class FailingBody : public Reader {
 public:
  FailingBody(std::string first, const core::ErrorValue& err) : first_(std::move(first)), err_(err) {}
  core::Result<size_t> Read(std::span<char> buf) override;

 private:
  std::string first_;
  const core::ErrorValue& err_;
};

// A temporary folder removed at destruction.
using TempDir = testsupport::TempDir;

std::string RandomBytes(size_t n, uint32_t seed = 1);
void WriteFile(const std::string& path, std::string_view data);
// Number of threads and open descriptors of this process.
size_t ThreadCount();
size_t FdCount();

}  // namespace corvane::httpd::testing
