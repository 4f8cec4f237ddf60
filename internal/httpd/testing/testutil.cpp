/*
 * Hosts a server in a thread of the test's own process and talks to it as a client would, through
 * libcurl or through a bare socket where the test chooses the bytes and the source address. The
 * listener is bound before the serving thread starts, so a test can connect as soon as TestServer
 * is constructed. In the libcurl path, callbacks fill a Reply while fetch runs, and both live on
 * its stack for that one call. The remaining helpers make certificates and repeatable data, and
 * count threads and descriptors so that a test can compare before and after.
 */
#include "internal/httpd/testing/testutil.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/wait.h>
#include <fstream>
#include <random>
#include <stdexcept>

#include "internal/core/files.h"
#include "internal/core/text.h"

namespace corvane::httpd::testing {

TestServer::TestServer(Handler h, ServerOptions opts, const TLSConfig* tls, std::string addr) : tls_(tls != nullptr) {
  // With port 0 the system picks a free port, which is why port_ is read back from the listener
  // and not from `addr`. A failed bind throws here, before there is a thread to join.
  auto l = Listen(addr);
  if (!l) throw std::runtime_error(l.error().message());
  port_ = l->Port();
  server_ = std::make_unique<Server>(std::move(h), opts);
  TLSConfig cfg = tls ? *tls : TLSConfig{};
  // The listener moves into the lambda, which must be mutable to move it on into Serve. The
  // configuration is copied, so the caller's `tls` need not outlive the constructor.
  thread_ = std::thread([this, l = std::move(*l), cfg, useTLS = tls != nullptr]() mutable {
    result_ = useTLS ? server_->ServeTLS(std::move(l), cfg) : server_->Serve(std::move(l));
  });
}

TestServer::~TestServer() {
  // Close comes before the join, which waits for Serve to return. The server is destroyed last
  // because the thread uses it until then.
  server_->Close();
  if (!joined_) thread_.join();
  server_.reset();
}

core::Status TestServer::waitServe() {
  // The join also makes result_, written by the other thread, readable here. This does not stop
  // the server, so something else must end Serve first; joined_ lets a second call and the
  // destructor skip the join.
  if (!joined_) thread_.join();
  joined_ = true;
  return result_;
}

std::string TestServer::url(std::string_view path) const {
  return fmt::format("{}://127.0.0.1:{}{}", tls_ ? "https" : "http", port_, path);
}

std::string Reply::header(const std::string& lowerName) const {
  // Looks the name up exactly as given, so it must already be lower case. A missing header and an
  // empty one both give an empty string.
  auto it = headers.find(lowerName);
  return it == headers.end() ? std::string() : it->second;
}

namespace {

size_t onBody(char* p, size_t size, size_t n, void* ud) {
  static_cast<Reply*>(ud)->body.append(p, size * n);
  // libcurl takes any other count as a write error and aborts the transfer.
  return size * n;
}

size_t onHeader(char* p, size_t size, size_t n, void* ud) {
  std::string_view line(p, size * n);
  auto* r = static_cast<Reply*>(ud);
  if (line.rfind("HTTP/", 0) == 0) {
    r->headers.clear();  // a new reply (after 100 Continue)
    return size * n;
  }
  size_t colon = line.find(':');
  if (colon != std::string_view::npos) {
    std::string k = core::AsciiLower(line.substr(0, colon));
    std::string v(core::TrimSpace(line.substr(colon + 1)));
    r->headers.emplace(k, v);
  }
  return size * n;
}

struct Upload {
  std::string_view data;
};

size_t onRead(char* p, size_t size, size_t n, void* ud) {
  auto* u = static_cast<Upload*>(ud);
  // Hands out at most what libcurl's buffer holds and drops it from the view. Once the view is
  // empty this returns 0, which tells libcurl that the upload is over.
  size_t k = std::min(size * n, u->data.size());
  std::memcpy(p, u->data.data(), k);
  u->data.remove_prefix(k);
  return k;
}

struct CurlInit {
  CurlInit() { curl_global_init(CURL_GLOBAL_ALL); }
};

}  // namespace

Client::Client() {
  // A function's static is initialized once even when several threads make clients, so the global
  // setup is done before the first handle exists.
  static CurlInit init;
  curl_ = curl_easy_init();
}

Client::~Client() { curl_easy_cleanup(static_cast<CURL*>(curl_)); }

Reply Client::fetch(const std::string& url, const FetchOptions& o) {
  CURL* c = static_cast<CURL*>(curl_);
  Reply r;
  // A view of the caller's body, not a copy; it stays valid because the request ends before fetch
  // returns.
  Upload up{o.body};
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &r);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &r);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, o.timeoutMs);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  // The handle keeps its options between requests, so the method is first put back to GET, and
  // only then changed for HEAD, an upload or another name.
  curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(c, CURLOPT_NOBODY, o.head ? 1L : 0L);
  curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, nullptr);
  if (!o.body.empty() || o.method == "POST" || o.method == "PUT") {
    // An upload is a PUT to libcurl; the custom name set below turns it into POST or whatever was
    // asked. The size is given up front so that libcurl can announce the length, 0 for an empty
    // POST.
    curl_easy_setopt(c, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(c, CURLOPT_READFUNCTION, onRead);
    curl_easy_setopt(c, CURLOPT_READDATA, &up);
    curl_easy_setopt(c, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(o.body.size()));
  }
  // Changes only the word in the request line. HEAD is left to NOBODY, since a custom name alone
  // would have libcurl wait for a body that never comes.
  if (o.method != "GET" && !o.head) curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, o.method.c_str());
  if (!o.caFile.empty()) {
    curl_easy_setopt(c, CURLOPT_CAINFO, o.caFile.c_str());
  }
  curl_slist* hs = nullptr;
  for (const auto& h : o.headers) hs = curl_slist_append(hs, h.c_str());
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, hs);
  CURLcode rc = curl_easy_perform(c);
  // A failed transfer is reported in `error` and not thrown; status stays 0 if no response came at
  // all.
  if (rc != CURLE_OK) r.error = curl_easy_strerror(rc);
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &r.status);
  long nc = 0;
  curl_easy_getinfo(c, CURLINFO_NUM_CONNECTS, &nc);
  r.connects = nc;
  // The handle outlives this call, so it must let go of the header list before the list is freed.
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, nullptr);
  curl_easy_setopt(c, CURLOPT_UPLOAD, 0L);
  curl_slist_free_all(hs);
  return r;
}

Reply Fetch(const std::string& url, const FetchOptions& o) {
  // A new handle has no connection to reuse, so each call opens its own.
  Client c;
  return c.fetch(url, o);
}

RawConn::RawConn(uint16_t port, const std::string& host, const std::string& from) {
  // A colon can only be in an IPv6 address here, as the port comes separately. `from` is ignored
  // for those.
  bool v6 = host.find(':') != std::string::npos;
  fd_ = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) throw std::runtime_error("socket failed");
  if (!from.empty() && !v6) {
    sockaddr_in src{};
    src.sin_family = AF_INET;
    inet_pton(AF_INET, from.c_str(), &src.sin_addr);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&src), sizeof src) != 0) {
      // The destructor does not run for an object whose constructor throws, so the descriptor is
      // closed by hand.
      close();
      throw std::runtime_error("bind failed");
    }
  }
  int rc;
  if (v6) {
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(port);
    inet_pton(AF_INET6, host.c_str(), &a.sin6_addr);
    rc = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
  } else {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    inet_pton(AF_INET, host.c_str(), &a.sin_addr);
    rc = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  if (rc != 0) {
    close();
    throw std::runtime_error("connect failed");
  }
}

RawConn::~RawConn() { close(); }

void RawConn::close() {
  if (fd_ >= 0) ::close(fd_);
  // Marks the socket closed, so that a second close, or the destructor after one, does nothing.
  fd_ = -1;
}

bool RawConn::send(std::string_view data) {
  while (!data.empty()) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error instead of a SIGPIPE that would
    // end the test process. One send may take only part of the data; after false, some of it may
    // have gone out.
    ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

std::string RawConn::readUntil(std::string_view needle, std::chrono::milliseconds limit) {
  std::string got;
  // One deadline for the whole call, so a peer that trickles bytes cannot stretch it.
  auto deadline = std::chrono::steady_clock::now() + limit;
  char buf[65536];
  // Searches all that was gathered, so a needle split over two reads is found. The result may hold
  // bytes past the needle, or lack it after a timeout or close.
  while (got.find(needle) == std::string::npos) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  return got;
}

std::string RawConn::local() const {
  sockaddr_storage a{};
  socklen_t len = sizeof a;
  if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) return {};
  char ip[INET6_ADDRSTRLEN] = {};
  if (a.ss_family == AF_INET) {
    auto* v4 = reinterpret_cast<sockaddr_in*>(&a);
    inet_ntop(AF_INET, &v4->sin_addr, ip, sizeof ip);
    return std::string(ip) + ":" + std::to_string(ntohs(v4->sin_port));
  }
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&a);
  inet_ntop(AF_INET6, &v6->sin6_addr, ip, sizeof ip);
  return "[" + std::string(ip) + "]:" + std::to_string(ntohs(v6->sin6_port));
}

bool RawConn::waitClosed(std::chrono::milliseconds limit, std::string* got) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  char buf[65536];
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    // A reset counts as closed just like an orderly end.
    if (n <= 0) return true;
    if (got) got->append(buf, static_cast<size_t>(n));
  }
}

std::string RunCommand(const std::string& cmd, int* status) {
  std::string out;
  FILE* f = ::popen(cmd.c_str(), "r");
  if (!f) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  int st = ::pclose(f);
  // A command ended by a signal has no exit code and gives -1.
  if (status) *status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return out;
}

CertFiles MakeCert(const std::string& dir) {
  CertFiles c;
  c.certFile = dir + "/cert.pem";
  c.keyFile = dir + "/key.pem";
  std::string cmd = fmt::format(
      "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj /CN=127.0.0.1 "
      "-addext subjectAltName=IP:127.0.0.1,DNS:localhost -keyout {} -out {} 2>/dev/null",
      c.keyFile, c.certFile);
  int st = 0;
  RunCommand(cmd, &st);
  if (st != 0) throw std::runtime_error("openssl req failed");
  auto t = TLSConfig::FromFiles(c.certFile, c.keyFile);
  if (!t) throw std::runtime_error(t.error().message());
  c.tls = *t;
  return c;
}

SignedCertFiles MakeSignedCert(const std::string& dir) {
  SignedCertFiles c;
  c.caFile = dir + "/ca.pem";
  c.certFile = dir + "/srv.pem";
  c.keyFile = dir + "/srv.key";
  // The extensions come from a file because `openssl x509 -req` does not by default carry over
  // those of the request.
  WriteFile(dir + "/ext.cnf", "subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\n");
  std::string cmd = fmt::format(
      "cd {} && "
      "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj /CN=TestCA "
      "-addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign -keyout ca.key -out ca.pem && "
      "openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -subj /CN=127.0.0.1 "
      "-keyout srv.key -out srv.csr && "
      "openssl x509 -req -in srv.csr -CA ca.pem -CAkey ca.key -set_serial 2 -days 2 -extfile ext.cnf -out srv.pem",
      dir);
  int st = 0;
  RunCommand(cmd + " >/dev/null 2>&1", &st);
  if (st != 0) throw std::runtime_error("openssl failed");
  auto t = TLSConfig::FromFiles(c.certFile, c.keyFile);
  if (!t) throw std::runtime_error(t.error().message());
  c.tls = *t;
  return c;
}

std::string RandomBytes(size_t n, uint32_t seed) {
  std::mt19937 g(seed);
  std::string s(n, '\0');
  for (size_t i = 0; i < n; i += 4) {
    uint32_t v = g();
    // The last word is cut to fit: 10 bytes are copied as 4, 4 and 2. The same seed gives the same
    // bytes.
    std::memcpy(&s[i], &v, std::min<size_t>(4, n - i));
  }
  return s;
}

void WriteFile(const std::string& path, std::string_view data) {
  std::ofstream f(path, std::ios::binary);
  f.write(data.data(), static_cast<std::streamsize>(data.size()));
}

static size_t countDir(const char* p) {
  size_t n = 0;
  DIR* d = ::opendir(p);
  if (!d) return 0;
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] != '.') ++n;
  }
  ::closedir(d);
  return n;
}

size_t ThreadCount() { return countDir("/proc/self/task"); }
// Less one for the descriptor that the count itself holds open on the folder.
size_t FdCount() { return countDir("/proc/self/fd") - 1; }

core::Result<size_t> FailingBody::Read(std::span<char> buf) {
  // With "abcdef" and a buffer of 4, reads give 4, then 2, then the error. An empty `first` fails
  // at once.
  if (first_.empty()) return core::Fail(core::Wrapf(core::Error(err_), "read body: {}", err_.text()));
  size_t n = std::min(buf.size(), first_.size());
  std::copy_n(first_.data(), n, buf.data());
  first_.erase(0, n);
  return n;
}

}  // namespace corvane::httpd::testing
