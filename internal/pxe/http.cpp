// The boot HTTP server: health, the generated iPXE script and the boot files of
// the ready media sets, each answer written to the request log.
#include <algorithm>

#include "internal/core/files.h"
#include "internal/core/json.h"
#include "internal/core/text.h"
#include "internal/httpd/httpd.h"
#include "internal/pxe/media_internal.h"
#include "internal/pxe/service_state.h"
#include "internal/core/scope.h"

namespace corvane::pxe {

namespace {

// Records the status, the body bytes and the first write error of a reply while
// passing everything on; ReadFrom goes through to the server's own writer, so a
// file range still leaves with sendfile.
class bootResponseWriter : public httpd::ResponseWriter {
 public:
  // Keeps a reference, so the wrapped writer must outlive this object. The handlers create it on
  // their own stack for one request.
  explicit bootResponseWriter(httpd::ResponseWriter& w) : w_(w) {}
  httpd::Headers& Header() override { return w_.Header(); }
  void WriteHeader(int s) override {
    // The first status wins. A second call is neither recorded nor passed on, so the log shows the
    // status that was sent.
    if (status != 0) return;
    status = s;
    w_.WriteHeader(s);
  }
  core::Result<size_t> Write(std::string_view data) override {
    // A body written without a status counts as 200, the usual HTTP default. It is only noted
    // here; sending the header is left to the wrapped writer.
    if (status == 0) status = 200;
    auto n = w_.Write(data);
    if (n) {
      bytes += static_cast<int64_t>(*n);
    } else if (!writeErr) {
      // Later errors are dropped, as they tend to follow from the first one.
      writeErr = n.error();
    }
    return n;
  }
  core::Result<int64_t> ReadFrom(httpd::Reader& src, const httpd::Progress& progress) override {
    if (status == 0) status = 200;
    int64_t before = bytes;
    // Counting each piece as it is reported keeps the total useful when the copy breaks off
    // halfway: the log then shows what had been passed on until then.
    auto n = w_.ReadFrom(src, [&](int64_t k) {
      bytes += k;
      if (progress) progress(k);
    });
    if (n) {
      // Sets the total instead of adding to it, since the progress calls have already counted.
      // With 100 bytes before and pieces of 40 and 60, the result is 100 + 100 = 200, not 300.
      bytes = before + *n;
    } else if (!writeErr) {
      writeErr = n.error();
    }
    return n;
  }
  core::Status Flush() override { return w_.Flush(); }

  // Zero means that no status has been set and no body written yet.
  int status = 0;
  int64_t bytes = 0;
  std::optional<core::Error> writeErr;

 private:
  httpd::ResponseWriter& w_;
};

// Gives "boot.wim" for "/boot/amd64/boot.wim" and "amd64" for "/boot/amd64/". An empty path and
// "/" both give "/", so the name in the log is not blank.
std::string lastElement(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  size_t slash = path.rfind('/');
  std::string_view last = slash == std::string_view::npos ? path : path.substr(slash + 1);
  return last.empty() ? std::string("/") : std::string(last);
}

// The architecture a request names: the {arch} wildcard, else the second segment
// of a /boot/... path with more than two segments.
std::optional<Architecture> requestArchitecture(httpd::Request& r) {
  std::string a = core::ToLower(r.PathValue("arch"));
  if (a.empty()) {
    std::string_view p = r.Path();
    while (!p.empty() && p.front() == '/') p.remove_prefix(1);
    while (!p.empty() && p.back() == '/') p.remove_suffix(1);
    std::vector<std::string_view> parts;
    size_t start = 0;
    // Runs one step past the end so that the last segment, which has no slash behind it, is added
    // too.
    for (size_t i = 0; i <= p.size(); ++i) {
      if (i == p.size() || p[i] == '/') {
        parts.push_back(p.substr(start, i - start));
        start = i + 1;
      }
    }
    // "/boot/arm64/boot.wim" has three segments and names arm64. "/boot/boot.wim" has two, so its
    // second segment is a file and not an architecture.
    if (parts.size() > 2 && parts[0] == "boot") a = core::ToLower(parts[1]);
  }
  // Paths without an architecture mean amd64, which keeps the flat /boot/... addresses working.
  if (a.empty() || a == "boot.ipxe" || a == ArchAMD64) return std::string(ArchAMD64);
  if (a == ArchARM64) return std::string(ArchARM64);
  // An unknown name gives no value, and both callers answer that with 404.
  return std::nullopt;
}

// The name must match a list entry exactly, including case. The manifests are on neither list and
// so are not served, and in the legacy layout ipxe-shim.efi is not either.
bool httpAssetAllowed(std::string_view name, const MediaSet& set) {
  std::vector<std::string> list = set.LegacyLayout ? RequiredAssets() : RequiredAssetsForArch(set.Architecture);
  return std::find(list.begin(), list.end(), name) != list.end();
}

}  // namespace

namespace {

// Each file is fetched by a full address below /boot/<arch>/, so the later requests name the same
// architecture as the script did.
std::string bootScript(const std::string& bind, int port, std::string_view arch) {
  std::string base = "http://" + bind + ":" + std::to_string(port) + "/boot/" + std::string(arch);
  // The second word of an initrd line is the name under which the file is presented to wimboot.
  // The boot manager is stored as bootmgfw.efi but needs the default loader name of its
  // architecture there.
  std::string loader = arch == ArchARM64 ? "bootaa64.efi" : "bootx64.efi";
  // Key 0x1b is Esc and the timeout is in milliseconds. A key press makes prompt succeed and leads
  // to exit; running out of time makes it fail and leads to the corvane label. A failed boot also
  // ends in exit, which hands control back to the firmware.
  return "#!ipxe\n"
         "prompt --key 0x1b --timeout 5000 Corvane WinPE starts automatically in 5 seconds. Press Esc for local "
         "boot... && exit || goto corvane\n"
         ":corvane\n"
         "kernel " + base + "/wimboot gui linear\n"
         "initrd " + base + "/bootmgfw.efi " + loader + "\n"
         "initrd " + base + "/boot.sdi boot.sdi\n"
         "initrd " + base + "/BCD BCD\n"
         "initrd " + base + "/boot.wim boot.wim\n"
         "ifclose\n"
         "boot || exit\n";
}

// Holds nothing that belongs to a single request, so one object can serve them all. The service
// state is held by reference and must outlive the server.
struct httpHandlers {
  Service::State& s;

  void logHTTPResult(httpd::Request& r, const std::string& arch, const std::string& file,
                     const bootResponseWriter& rec) {
    int status = rec.status == 0 ? 200 : rec.status;
    // DiagnoseRecent searches this text for the file name and for "status 206". A change of
    // wording here changes its verdicts.
    std::string detail = fmt::format("{} (status {}, {} bytes)", escapeForLog(file), status, rec.bytes);
    // Anything outside 200 to 299 is a failure, and so is a 206 whose body could not be written
    // completely.
    bool failed = rec.writeErr.has_value() || status < 200 || status >= 300;
    // HEAD is tested first, so even a failed HEAD request is logged as a probe and stays out of
    // the diagnosis.
    std::string stage = r.Method() == "HEAD" ? "http-probe" : (failed ? "http-failed" : "http");
    if (rec.writeErr) detail += ": " + escapeForLog(rec.writeErr->message());
    s.logRequest(httpd::HostOf(r.RemoteAddr()), arch, stage, detail);
  }

  // Writes to the plain writer without the recorder, so health checks leave no entry in the
  // request log.
  void health(httpd::ResponseWriter& w, httpd::Request& r) {
    w.Header().Set("Cache-Control", "no-store");
    w.Header().Set("Content-Type", "application/json");
    w.Header().Set("X-Content-Type-Options", "nosniff");
    auto sets = MediaSets(s.mediaDir);
    // One ready architecture is enough for an overall ready answer; the architectures object shows
    // the state of each.
    bool ready = false;
    for (const auto& set : sets) ready = ready || set.Ready;
    core::json::Writer j;
    j.beginObject();
    j.field("product", "Corvane PXE").field("ready", ready).field("bind_ip", ipText(s.bindIP));
    j.field("http_port", s.httpPort).field("boot_mode", s.bootMode.empty() ? std::string(BootModeSecure) : s.bootMode);
    j.key("architectures").beginObject();
    for (const auto& set : sets) j.field(set.Architecture, set.Ready);
    j.endObject();
    // The key is left out entirely when no set is ready.
    if (ready) {
      j.key("boot_scripts").beginObject();
      for (const auto& set : sets) {
        if (set.Ready) j.field(set.Architecture, s.bootScriptURL(set.Architecture));
      }
      j.endObject();
    }
    j.endObject();
    // A 503 still carries the full JSON, so the caller can see which architecture is not ready.
    w.WriteHeader(ready ? 200 : 503);
    if (r.Method() != "HEAD") (void)w.Write(j.str() + "\n");
  }

  void script(httpd::ResponseWriter& w, httpd::Request& r) {
    bootResponseWriter rec(w);
    rec.Header().Set("Cache-Control", "no-store");
    rec.Header().Set("Content-Type", "text/plain");
    rec.Header().Set("X-Content-Type-Options", "nosniff");
    std::string arch;
    // Runs on each way out of the function, after the answer has been written. It reads arch by
    // reference, so an unknown architecture is logged as empty. It must be declared after rec and
    // arch, because it uses both when it is destroyed.
    core::ScopeGuard log([&] { logHTTPResult(r, arch, "boot.ipxe", rec); });
    auto a = requestArchitecture(r);
    if (!a) return httpd::NotFound(rec, r);
    arch = *a;
    // Readiness is checked whatever the media root: an unready set gets no script.
    auto set = mediaSetFor(s.mediaDir, arch);
    if (!set || !set->Ready) return httpd::NotFound(rec, r);
    std::string body = bootScript(ipText(s.bindIP), s.httpPort, arch);
    // Set before the header goes out, so a HEAD request learns the length as well.
    rec.Header().Set("Content-Length", std::to_string(body.size()));
    rec.WriteHeader(200);
    if (r.Method() == "HEAD") return;
    (void)rec.Write(body);
  }

  void file(httpd::ResponseWriter& w, httpd::Request& r) {
    bootResponseWriter rec(w);
    rec.Header().Set("Cache-Control", "no-store");
    rec.Header().Set("X-Content-Type-Options", "nosniff");
    std::string arch;
    std::string name = lastElement(r.Path());
    // Does the work of the guard in script through a destructor. The references let it see the
    // final arch and name, not the values at the time it was created.
    struct Log {
      httpHandlers& h;
      httpd::Request& r;
      std::string& arch;
      std::string& name;
      bootResponseWriter& rec;
      ~Log() { h.logHTTPResult(r, arch, name, rec); }
    } log{*this, r, arch, name, rec};
    auto a = requestArchitecture(r);
    if (!a) return httpd::NotFound(rec, r);
    arch = *a;
    auto set = mediaSetFor(s.mediaDir, arch);
    if (!set || !set->Ready) return httpd::NotFound(rec, r);
    std::string asset = r.PathValue("asset");
    if (asset.empty()) asset = lastElement(r.Path());
    name = asset;
    // The name is joined to the set's directory below, so separators and dot names must not get
    // through. A colon is refused too, as on Windows it can name a drive or a stream.
    bool plain = asset.find('/') == std::string::npos && asset.find('\\') == std::string::npos &&
                 asset.find(':') == std::string::npos && asset != "." && asset != "..";
    if (!plain || !httpAssetAllowed(asset, *set)) return httpd::NotFound(rec, r);
    // Served through rec, so that the status and the byte count reach the log entry.
    httpd::ServeFile(rec, r, core::JoinPath(set->Dir, asset));
  }
};

class httpdBootServer : public bootHTTPServer {
 public:
  httpdBootServer(httpd::Handler h, httpd::Listener ln, httpd::ServerOptions opts)
      : srv_(std::move(h), opts), ln_(std::move(ln)) {}
  bool Serve(core::Error& err) override {
    // The listener is moved into the server, so Serve can be called once per object.
    auto st = srv_.Serve(std::move(ln_));
    // Being closed on purpose is the normal end and not an error; err is filled in for other
    // failures alone.
    if (st || st.error().is(httpd::ErrServerClosed)) return true;
    err = st.error();
    return false;
  }
  bool Shutdown(std::chrono::steady_clock::duration limit) override {
    auto st = srv_.Shutdown(limit);
    return st || st.error().is(httpd::ErrServerClosed);
  }
  void Close() override { srv_.Close(); }

 private:
  httpd::Server srv_;
  httpd::Listener ln_;
};

}  // namespace

core::Result<std::unique_ptr<bootHTTPServer>> newHTTPDBootServer(Service::State& s, const IPv4& ip, int port) {
  // The port is bound first, so a port already in use is reported to the caller before anything
  // else is built.
  ASSIGN_OR_RETURN(httpd::Listener ln, httpd::Listen(ipText(ip) + ":" + std::to_string(port)));
  auto handlers = std::make_shared<httpHandlers>(httpHandlers{s});
  auto mux = std::make_shared<httpd::ServeMux>();
  TRY(mux->Handle("GET /healthz", [handlers](auto& w, auto& r) { handlers->health(w, r); }));
  TRY(mux->Handle("GET /boot/boot.ipxe", [handlers](auto& w, auto& r) { handlers->script(w, r); }));
  TRY(mux->Handle("GET /boot/{arch}/boot.ipxe", [handlers](auto& w, auto& r) { handlers->script(w, r); }));
  TRY(mux->Handle("GET /boot/{arch}/{asset}", [handlers](auto& w, auto& r) { handlers->file(w, r); }));
  // Without an {arch} part, requestArchitecture falls back to amd64 for this route.
  TRY(mux->Handle("GET /boot/{asset}", [handlers](auto& w, auto& r) { handlers->file(w, r); }));
  // The handler keeps its own shared pointer, so the gate lives as long as a request may still
  // need it.
  auto gate = s.httpRun;
  httpd::Handler gated = [gate, mux](httpd::ResponseWriter& w, httpd::Request& r) {
    // The check and the count happen under one lock. Once accepting has been cleared under that
    // lock, no further request can be counted, so waiting for the group covers all admitted ones.
    std::unique_lock lock(gate->mu);
    if (!gate->accepting) {
      // Released before the answer is written, so a slow client cannot hold up the others at the
      // gate.
      lock.unlock();
      httpd::Error(w, "PXE listener is stopping", 503);
      return;
    }
    gate->wg.add(1);
    lock.unlock();
    // The destructor lowers the count on each way out, including an exception; a missed call would
    // leave a waiting stop hanging.
    struct Done {
      httpHandlerRun& g;
      ~Done() { g.wg.done(); }
    } done{*gate};
    mux->ServeHTTP(w, r);
  };
  httpd::ServerOptions opts;
  // These settings limit reading the header and idle connections. They do not bound the sending of
  // a body, which for boot.wim can take long.
  opts.readHeaderTimeout = std::chrono::seconds(10);
  opts.idleTimeout = std::chrono::seconds(60);
  opts.maxHeaderBytes = 65536;
  return std::unique_ptr<bootHTTPServer>(new httpdBootServer(std::move(gated), std::move(ln), opts));
}

}  // namespace corvane::pxe
