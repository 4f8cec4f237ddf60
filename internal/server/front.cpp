// The HTTP front: route table, middleware, role guards and JSON replies.
#include <cstdlib>

#include "internal/server/auth.h"
#include "internal/server/server.h"
#include "web/web.h"

namespace corvane::server {

void ToJSON(core::json::Writer& w, const ErrorReply& e) { w.beginObject().field("error", e.Error).endObject(); }

void writeJSONText(httpd::ResponseWriter& w, int status, const std::string& json) {
  w.Header().Set("Content-Type", "application/json");
  w.WriteHeader(status);
  (void)w.Write(json + "\n");
}

void writeErr(httpd::ResponseWriter& w, int status, const std::string& message) {
  writeJSON(w, status, ErrorReply{message});
}

std::string consoleETag(const std::string& version) {
  std::string v;
  for (size_t i = 0; i < version.size();) {
    size_t len;
    char32_t cp = core::DecodeRune(version, i, len);
    bool plain = len == 1 && cp >= 0x21 && cp <= 0x7E && cp != '"' && cp != '\\';
    v += plain ? static_cast<char>(cp) : '-';
    i += len;
  }
  if (v.empty()) v = "dev";
  return "\"cvn-" + v + "\"";
}

httpd::Handler securityHeaders(httpd::Handler next) {
  return [next = std::move(next)](httpd::ResponseWriter& w, httpd::Request& r) {
    auto& h = w.Header();
    h.Set("X-Content-Type-Options", "nosniff");
    h.Set("X-Frame-Options", "DENY");
    h.Set("Referrer-Policy", "no-referrer");
    h.Set("Permissions-Policy", "camera=(), microphone=(), geolocation=()");
    h.Set("Content-Security-Policy",
          "default-src 'self'; base-uri 'none'; frame-ancestors 'none'; form-action 'self'; img-src 'self' data:; "
          "style-src 'self' 'unsafe-inline'; script-src 'self'; connect-src 'self'");
    if (core::HasPrefix(r.Path(), "/api/")) h.Set("Cache-Control", "no-store");
    next(w, r);
  };
}

httpd::Handler consoleCacheHeaders(const std::string& version, httpd::Handler next) {
  return [etag = consoleETag(version), next = std::move(next)](httpd::ResponseWriter& w, httpd::Request& r) {
    if (!core::HasPrefix(r.Path(), "/api/")) {
      w.Header().Set("Cache-Control", "no-cache");
      w.Header().Set("ETag", etag);
    }
    next(w, r);
  };
}

httpd::Handler logRequests(httpd::Handler next) {
  return [next = std::move(next)](httpd::ResponseWriter& w, httpd::Request& r) {
    // The decoded path may hold control characters: escaped, it cannot forge a line.
    core::log::Printf("{} {} {}", r.RemoteAddr(), core::EscapeForLog(r.Method()), core::EscapeForLog(r.Path()));
    next(w, r);
  };
}

bool safeDuringRestoreMaintenance(const httpd::Request& r) {
  const std::string& m = r.Method();
  if (m != "GET" && m != "HEAD" && m != "OPTIONS") return false;
  const std::string& p = r.Path();
  return p == "/api/v1/auth" || p == "/api/v1/ping" || p == "/api/v1/backup" || p == "/api/v1/backup/status";
}

void writeRestoreRestartRequired(httpd::ResponseWriter& w) {
  w.Header().Set("Retry-After", "5");
  writeErr(w, 503, "restore completed; restart Corvane before making any further requests or changes");
}

httpd::Handler Server::blockMutationsAfterRestore(httpd::Handler next) {
  return [this, next = std::move(next)](httpd::ResponseWriter& w, httpd::Request& r) {
    const std::string& p = r.Path();
    if (p == "/api/v1/auth/logout") return next(w, r);
    if (p == "/api/v1/restore") {
      if (restoreRequiresRestart()) return writeRestoreRestartRequired(w);
      return next(w, r);
    }
    if (!core::HasPrefix(p, "/api/v1/")) return next(w, r);
    std::shared_lock gate(restoreGate_);
    if (restoreRequiresRestart() && !safeDuringRestoreMaintenance(r)) return writeRestoreRestartRequired(w);
    next(w, r);
  };
}

bool Server::isAdmin(const httpd::Request& r) {
  // Only the first cookie of that name counts.
  std::string token = requestSessionToken(r);
  return !token.empty() && auth_->validSession(token);
}

Server::TechIdentity Server::techFromRequest(const httpd::Request& r) {
  std::string h = r.Header().Get("Authorization");
  if (h.size() < 7 || h.compare(0, 7, "Bearer ") != 0) return {};
  auto tech = auth_->checkTechCode(h.substr(7));
  return TechIdentity{tech.name, tech.profileSecrets, tech.accepted};
}

httpd::Handler Server::requireAdmin(httpd::Handler next) {
  return [this, next = std::move(next)](httpd::ResponseWriter& w, httpd::Request& r) {
    if (!isAdmin(r)) return writeErr(w, 401, "admin login required");
    next(w, r);
  };
}

httpd::Handler Server::requireOperator(httpd::Handler next) {
  return [this, next = std::move(next)](httpd::ResponseWriter& w, httpd::Request& r) {
    if (isAdmin(r)) return next(w, r);
    TechIdentity t = techFromRequest(r);
    if (!t.ok) return writeErr(w, 401, "technician access code or admin login required");
    core::Context ctx = core::Context::WithValue(r.Context(), ctxTechName, t.name);
    ctx = core::Context::WithValue(ctx, ctxProfileSecrets, t.profileSecrets);
    httpd::Request tr = r.WithContext(ctx);
    next(w, tr);
  };
}

httpd::Handler Server::Handler() {
  auto mux = std::make_shared<httpd::ServeMux>();
  registerRoutes(*mux);

  std::string dir(core::TrimSpace(std::getenv("CORVANE_WEB_DIR") ? std::getenv("CORVANE_WEB_DIR") : ""));
  std::shared_ptr<httpd::FileSystem> fs;
  if (!dir.empty()) {
    fs = httpd::DirFS(dir);
  } else {
    auto sub = httpd::SubFS(httpd::MemFS(web::Files()), "web");
    if (!sub) {
      core::log::Printf("corvane-server: embedded web console: {}", sub.error());
      std::abort();
    }
    fs = *sub;
  }
  (void)mux->Handle("/", httpd::FileServer(fs));

  httpd::Handler h = mux->AsHandler();
  h = blockMutationsAfterRestore(std::move(h));
  h = logRequests(std::move(h));
  h = consoleCacheHeaders(cfg_.Version, std::move(h));
  h = securityHeaders(std::move(h));
  return [mux, h = std::move(h)](httpd::ResponseWriter& w, httpd::Request& r) { h(w, r); };
}

void Server::registerRoutes(httpd::ServeMux& mux) {
  auto route = [&](std::string_view pattern, httpd::Handler h) {
    if (auto st = mux.Handle(pattern, std::move(h)); !st) {
      core::log::Printf("corvane-server: route {}: {}", pattern, st.error());
      std::abort();
    }
  };
  auto bind = [this](void (Server::*m)(httpd::ResponseWriter&, httpd::Request&)) -> httpd::Handler {
    return [this, m](httpd::ResponseWriter& w, httpd::Request& r) { (this->*m)(w, r); };
  };
  auto admin = [&](auto m) { return requireAdmin(bind(m)); };
  auto oper = [&](auto m) { return requireOperator(bind(m)); };
  route("GET /api/v1/ping", bind(&Server::handlePing));
  route("POST /api/v1/kelm-proof", bind(&Server::handleKelmProof));
  route("GET /api/v1/auth", bind(&Server::handleAuthStatus));
  route("POST /api/v1/auth/setup", bind(&Server::handleAuthSetup));
  route("POST /api/v1/auth/login", bind(&Server::handleLogin));
  route("POST /api/v1/auth/logout", bind(&Server::handleLogout));
  route("POST /api/v1/auth/password", admin(&Server::handlePasswordChange));
  route("GET /api/v1/whoami", oper(&Server::handleWhoami));
  route("GET /api/v1/techs", admin(&Server::handleTechList));
  route("POST /api/v1/techs", admin(&Server::handleTechCreate));
  route("DELETE /api/v1/techs/{id}", admin(&Server::handleTechDelete));
  route("GET /api/v1/operations", admin(&Server::handleOperations));
  route("POST /api/v1/operations/{id}/cancel", admin(&Server::handleCancelOperation));
  route("GET /api/v1/images", oper(&Server::handleListImages));
  route("GET /api/v1/categories", oper(&Server::handleCategories));
  route("POST /api/v1/categories", admin(&Server::handleCreateCategory));
  route("POST /api/v1/categories/rename", admin(&Server::handleRenameCategory));
  route("POST /api/v1/images", oper(&Server::handleUploadImage));
  // Direct capture.
  route("POST /api/v1/captures", oper(&Server::handleBeginCapture));
  route("POST /api/v1/captures/{id}/complete", oper(&Server::handleCompleteCapture));
  route("DELETE /api/v1/captures/{id}", oper(&Server::handleCancelCapture));
  route("GET /api/v1/images/{id}/file", oper(&Server::handleDownloadImage));
  route("GET /api/v1/images/{id}/preflight", oper(&Server::handleDeployPreflight));
  route("DELETE /api/v1/images/{id}", admin(&Server::handleDeleteImage));
  route("POST /api/v1/images/{id}/rename", admin(&Server::handleRenameImage));
  route("GET /api/v1/storage", admin(&Server::handleStorageStatus));
  route("POST /api/v1/storage", admin(&Server::handleStorageChange));
  route("GET /api/v1/lineage-config", admin(&Server::handleLineageConfig));
  route("POST /api/v1/lineage-config", admin(&Server::handleLineageConfig));
  route("POST /api/v1/deploy/progress", oper(&Server::handleDeployProgress));
  route("POST /api/v1/wake", admin(&Server::handleWake));
}

}  // namespace corvane::server
