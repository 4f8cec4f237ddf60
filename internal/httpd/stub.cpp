// Placeholder bodies so users can build against httpd.h while it is filled in.
#include "internal/httpd/httpd.h"

namespace corvane::httpd {
namespace {
// The shared failure of these bodies: a caller of one that returns a Status or Result gets an
// error it can report, not an invented value. ResponseRecorder::Write is the exception.
core::Error notYet() { return core::Error("http: not implemented yet"); }
}  // namespace

std::string_view StatusText(int) { return {}; }
// Empty whatever was set before, as Set and Add drop their arguments; Has agrees by answering
// false.
std::string Headers::Get(std::string_view) const { return {}; }
std::vector<std::string> Headers::Values(std::string_view) const { return {}; }
bool Headers::Has(std::string_view) const { return false; }
void Headers::Set(std::string_view, std::string_view) {}
void Headers::Add(std::string_view, std::string_view) {}
void Headers::Del(std::string_view) {}
core::Result<size_t> FileRangeReader::Read(std::span<char>) { return core::Fail(notYet()); }
core::Result<size_t> StringReader::Read(std::span<char>) { return core::Fail(notYet()); }
core::Result<int64_t> ResponseWriter::ReadFrom(Reader&, const Progress&) { return core::Fail(notYet()); }
std::string Request::Query(std::string_view) const { return {}; }
bool Request::HasQuery(std::string_view) const { return false; }
std::string Request::PathValue(std::string_view) const { return {}; }
void Request::SetPathValue(std::string_view, std::string) {}
// Copies the whole request and changes the context in the copy alone, so the request it is called
// on keeps its own. `ctx` comes by value and is moved in, which spares a second copy.
Request Request::WithContext(core::Context ctx) const {
  Request r = *this;
  r.ctx_ = std::move(ctx);
  return r;
}
void Request::LimitBody(int64_t) {}
core::Result<std::string> Request::ReadBody(int64_t) { return core::Fail(notYet()); }
void Error(ResponseWriter&, std::string_view, int) {}
void NotFound(ResponseWriter&, Request&) {}
void Redirect(ResponseWriter&, Request&, std::string_view, int) {}
ServeMux::ServeMux() {}
// A registration fails visibly here, while SetFallback returns nothing and drops its handler
// silently.
core::Status ServeMux::Handle(std::string_view, Handler) { return core::Fail(notYet()); }
void ServeMux::SetFallback(Handler) {}
void ServeMux::ServeHTTP(ResponseWriter&, Request&) const {}
// A default-constructed Handler, not one bound to this mux.
Handler ServeMux::AsHandler() const { return {}; }
core::Result<size_t> FileContent::ReadAt(std::span<char>, int64_t) { return core::Fail(notYet()); }
core::Result<size_t> MemoryContent::ReadAt(std::span<char>, int64_t) { return core::Fail(notYet()); }
void ServeContent(ResponseWriter&, Request&, std::string_view, core::Time, Content&, const ServeContentOptions&) {}
std::string TypeByExtension(std::string_view) { return {}; }
// Null, so a caller must check before it uses the file system; SubFS reports its failure through
// the Result.
std::shared_ptr<FileSystem> DirFS(std::string) { return nullptr; }
std::shared_ptr<FileSystem> MemFS(std::vector<std::pair<std::string, std::string_view>>, core::Time) { return nullptr; }
core::Result<std::shared_ptr<FileSystem>> SubFS(std::shared_ptr<FileSystem>, std::string_view) {
  return core::Fail(notYet());
}
Handler FileServer(std::shared_ptr<FileSystem>) { return {}; }
void ServeFile(ResponseWriter&, Request&, const std::string&, const ServeContentOptions&) {}
Listener::~Listener() {}
// Takes the descriptor through Release, which leaves the source at -1: two listeners never hold
// the same one after a move.
Listener::Listener(Listener&& o) noexcept : fd_(o.Release()) {}
Listener& Listener::operator=(Listener&& o) noexcept {
  fd_ = o.Release();
  return *this;
}
std::string Listener::Addr() const { return {}; }
uint16_t Listener::Port() const { return 0; }
void Listener::Close() {}
// Gives the descriptor up to the caller and forgets it. With fd_ at 7 the first call returns 7,
// and a second returns -1.
int Listener::Release() {
  int fd = fd_;
  fd_ = -1;
  return fd;
}
core::Result<Listener> Listen(std::string_view) { return core::Fail(notYet()); }
core::Result<TLSConfig> TLSConfig::FromFiles(const std::string&, const std::string&) { return core::Fail(notYet()); }
struct Server::Impl {};
Server::Server(Handler, ServerOptions) {}
Server::~Server() = default;
// The listener comes by value: a caller that moves its own in is left with -1 even though the call
// fails.
core::Status Server::Serve(Listener) { return core::Fail(notYet()); }
core::Status Server::ServeTLS(Listener, const TLSConfig&) { return core::Fail(notYet()); }
core::Status Server::ListenAndServe(std::string_view) { return core::Fail(notYet()); }
core::Status Server::ListenAndServeTLS(std::string_view, const TLSConfig&) { return core::Fail(notYet()); }
core::Status Server::Shutdown(std::chrono::steady_clock::duration) { return core::Fail(notYet()); }
void Server::Close() {}
size_t Server::ConnectionCount() const { return 0; }
Request NewTestRequest(std::string_view, std::string_view, std::string) { return {}; }
void ResponseRecorder::WriteHeader(int) {}
// Claims every byte as written, so code that checks for short writes carries on: "pong" gives 4.
// The bytes themselves are not kept.
core::Result<size_t> ResponseRecorder::Write(std::string_view d) { return d.size(); }
}  // namespace corvane::httpd
