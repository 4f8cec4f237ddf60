/*
 * Runs an in-process TLS server that imitates the Microsoft Update Catalog for tests: a search
 * page, a download dialog and package files. Tests register updates and searches; a search text
 * picks update ids, the dialog turns one id into file URLs, and the file route finds a package by
 * name. These registrations, the request log and the counters are shared with the handlers under
 * mu_; handlers copy what they need under the lock and write the reply after letting it go. Slow
 * replies park in hold() until release() or a timeout.
 */
#include "tests/catalog_fake/catalog_fake.h"

#include <openssl/evp.h>
#include <re2/re2.h>

#include <chrono>

#include <fmt/format.h>

namespace corvane::testing {

namespace {

std::string Base64Digest(const EVP_MD* md, std::string_view data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), digest, &n, md, nullptr);
  // Base64 gives 4 characters for every 3 bytes begun, and EVP_EncodeBlock adds a terminating NUL,
  // hence the extra 1. A SHA-1 digest of 20 bytes gets 4 * 7 + 1 = 29 characters of room and is
  // cut back to 28.
  std::string out(4 * ((n + 2) / 3) + 1, '\0');
  int len = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), digest, static_cast<int>(n));
  out.resize(static_cast<size_t>(len));
  return out;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// application/x-www-form-urlencoded: "+" is a space, %XX a byte.
std::string FormDecode(std::string_view s) {
  // "%5B" becomes 5 * 16 + 11 = 91, the character "[". A percent sign without two hex digits after
  // it, as in "%5" at the end, is copied unchanged.
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%' && i + 2 < s.size() + 0 && HexValue(s[i + 1]) >= 0 && HexValue(s[i + 2]) >= 0) {
      out += static_cast<char>(HexValue(s[i + 1]) * 16 + HexValue(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// One result row as the site writes it: the link carries "<id>_link", the date cell
// "<id>_C4_R<n>".
std::string Row(const FakeUpdate& u, int n) {
  std::string out = fmt::format(
      "<tr id=\"{0}_R{1}\">\n<td class=\"resultsbottomBorder resultspadding\" id=\"{0}_C1_R{1}\">"
      "<a id='{0}_link' href=\"javascript:void(0);\" onclick='goToDetails(\"{0}\");' "
      "class=\"contentTextItemSpacerNoBreakLink\">\n                    {2}\n                </a></td>\n"
      "<td class=\"resultsbottomBorder resultspadding\" id=\"{0}_C2_R{1}\">Windows 11</td>\n"
      "<td class=\"resultsbottomBorder resultspadding\" id=\"{0}_C3_R{1}\">Security Updates</td>\n",
      u.id, n, u.title);
  // An empty date leaves out the whole C4 cell, giving a row without a date.
  if (!u.date.empty()) {
    out += fmt::format("<td class=\"resultsbottomBorder resultspadding\" id=\"{0}_C4_R{1}\">\n"
                       "                    {2}\n                </td>\n",
                       u.id, n, u.date);
  }
  out += fmt::format(
      "<td class=\"resultsbottomBorder resultspadding\" id=\"{0}_C6_R{1}\"><input id=\"{0}\" class=\"flatBlueButtonDownload\" "
      "type=\"button\" value='Download' /></td>\n</tr>\n",
      u.id, n);
  return out;
}

constexpr std::string_view kPageHead =
    "<!DOCTYPE html>\n<html><head><title>Microsoft Update Catalog</title>"
    "<link href=\"https://www.catalog.update.microsoft.com/Style/catalog.css\" rel=\"stylesheet\" /></head>\n"
    "<body><table class=\"resultsBorder resultsBackGround\" id=\"ctl00_catalogBody_updateMatches\">\n";
constexpr std::string_view kPageTail = "</table></body></html>\n";

}  // namespace

std::string PackageHeader(std::string_view id, int revision, std::string_view result) {
  return fmt::format("corvane-package id={} revision={} result={}", id, revision, result);
}

CatalogFake::CatalogFake(const std::string& certDir) : certs_(httpd::testing::MakeSignedCert(certDir)) {
  // The server holds a pointer to certs_.tls and a handler that captures this, so both have to
  // stay in place as long as srv_ lives.
  srv_ = std::make_unique<httpd::testing::TestServer>(
      [this](httpd::ResponseWriter& w, httpd::Request& r) { handle(w, r); }, httpd::ServerOptions{}, &certs_.tls);
}

CatalogFake::~CatalogFake() {
  // Lets handlers parked in hold() go before the server is destroyed; otherwise one could sit
  // there for up to 120 seconds.
  release();
  srv_.reset();
}

std::string CatalogFake::baseURL() const {
  std::string u = srv_->url("");
  while (!u.empty() && u.back() == '/') u.pop_back();
  return u;
}

std::string CatalogFake::fileURL(const std::string& name) const { return baseURL() + "/files/" + name; }

void CatalogFake::addUpdate(FakeUpdate u) {
  std::lock_guard lk(mu_);
  std::string id = u.id;
  updates_[id] = std::move(u);
}

void CatalogFake::setSearch(const std::string& text, FakeSearch s) {
  std::lock_guard lk(mu_);
  searches_[text] = std::move(s);
}

void CatalogFake::release() {
  std::lock_guard lk(mu_);
  // Nothing here sets this back, so after the first release() later slow requests pass through
  // hold() without waiting.
  released_ = true;
  cv_.notify_all();
}

std::vector<std::string> CatalogFake::log() const {
  std::lock_guard lk(mu_);
  return log_;
}

int CatalogFake::fileRequests(const std::string& name) const {
  std::lock_guard lk(mu_);
  int n = 0;
  // Compares whole log lines, so "a.cab" does not count "a.cab.txt". file() logs before it looks
  // the name up, so requests answered with 404 or a redirect count too.
  for (const auto& l : log_) n += l == "GET /files/" + name;
  return n;
}

int CatalogFake::badForms() const {
  std::lock_guard lk(mu_);
  return badForms_;
}

bool CatalogFake::holding() const {
  std::lock_guard lk(mu_);
  return holding_ > 0;
}

void CatalogFake::note(std::string line) {
  std::lock_guard lk(mu_);
  log_.push_back(std::move(line));
}

bool CatalogFake::hold(httpd::ResponseWriter&) {
  std::unique_lock lk(mu_);
  ++holding_;
  // The wait gives up mu_, so other requests, holding() and release() can go on meanwhile. After
  // 120 seconds it ends even without release(), which keeps a forgotten release() from blocking
  // for good; the result is true either way.
  cv_.wait_for(lk, std::chrono::seconds(120), [&] { return released_; });
  --holding_;
  return true;
}

void CatalogFake::handle(httpd::ResponseWriter& w, httpd::Request& r) {
  // A known path with another method, such as POST /Search.aspx, matches none of the routes and
  // ends in the logged 404.
  if (r.Path() == "/Search.aspx" && r.Method() == "GET") return search(w, r);
  if (r.Path() == "/DownloadDialog.aspx" && r.Method() == "POST") return dialog(w, r);
  if (r.Path().rfind("/files/", 0) == 0 && r.Method() == "GET") return file(w, r);
  note(fmt::format("{} {}", r.Method(), r.Path()));
  httpd::NotFound(w, r);
}

void CatalogFake::search(httpd::ResponseWriter& w, httpd::Request& r) {
  std::string q = r.Query("q");
  note("GET /Search.aspx?q=" + q);
  FakeSearch s;
  std::vector<FakeUpdate> rows;
  {
    std::lock_guard lk(mu_);
    auto it = searches_.find(q);
    if (it != searches_.end()) s = it->second;
    // Rows follow the order of s.ids; an id without a registered update is skipped.
    for (const auto& id : s.ids) {
      auto u = updates_.find(id);
      if (u != updates_.end()) rows.push_back(u->second);
    }
  }
  // The wait comes before any status or header is written and outside the lock, so a slow search
  // can still end in a redirect or an error status.
  if (s.slow) hold(w);
  if (!s.redirect.empty()) {
    w.Header().Set("Location", s.redirect);
    w.WriteHeader(302);
    return;
  }
  if (s.status != 200) {
    w.WriteHeader(s.status);
    (void)w.Write("<html><body>The service is unavailable.</body></html>");
    return;
  }
  std::string page(kPageHead);
  if (rows.empty() && s.padTo == 0) {
    page += "<tr><td><span id=\"ctl00_catalogBody_noResultText\">We did not find any results for \"" + q +
            "\".</span></td></tr>\n";
  }
  int n = 1;
  for (const auto& u : rows) page += Row(u, n++);
  page += kPageTail;
  if (s.padTo > 0) {
    // "<!--" + filler + "-->" before the tail brings the page to exactly padTo bytes.
    size_t room = static_cast<size_t>(s.padTo) - page.size();
    std::string pad = "<!--" + std::string(room - 7, 'p') + "-->";
    page.insert(page.size() - kPageTail.size(), pad);
  }
  if (s.cut) {
    w.Header().Set("Content-Length", std::to_string(page.size() + 100000));
    (void)w.Write(page);
    (void)w.Flush();
    return;  // the connection ends short of the announced length
  }
  w.Header().Set("Content-Type", "text/html; charset=utf-8");
  (void)w.Write(page);
}

void CatalogFake::dialog(httpd::ResponseWriter& w, httpd::Request& r) {
  auto body = r.ReadBody(1 << 20);
  std::string form = body ? *body : "";
  // The site's form: one field, updateIDs, with the identifier twice.
  static const RE2 ids(
      R"re(\[\{"size":0,"languages":"","uidInfo":"([0-9a-f-]+)","updateID":"([0-9a-f-]+)"\}\])re");
  std::string id, id2;
  // The checks run left to right, so substr(10) is reached after the 10 characters of "updateIDs="
  // have matched. The search for "&" looks at the raw form, where it would separate a second
  // field. A body that could not be read is empty and fails here.
  bool ok = r.Header().Get("Content-Type") == "application/x-www-form-urlencoded" &&
            form.rfind("updateIDs=", 0) == 0 && form.find('&') == std::string::npos &&
            RE2::FullMatch(FormDecode(form.substr(10)), ids, &id, &id2) && id == id2;
  note("POST /DownloadDialog.aspx " + (ok ? id : "bad form"));
  std::optional<FakeUpdate> u;
  {
    std::lock_guard lk(mu_);
    // A bad form is counted, yet it still gets a normal page, just without download entries; so
    // does an unknown id.
    if (!ok) ++badForms_;
    auto it = updates_.find(id);
    // ok is tested again because the pattern can fill id even when the two identifiers differ.
    if (ok && it != updates_.end()) u = it->second;
  }
  std::string page =
      "<html><head><script type=\"text/javascript\">\n"
      "var downloadInformation = new Array();\n";
  if (u) {
    page += fmt::format("downloadInformation[0] = new Object();\ndownloadInformation[0].updateID ='{}';\n"
                        "downloadInformation[0].enTitle ='{}';\ndownloadInformation[0].files = new Array();\n",
                        u->id, u->title);
    int k = 0;
    for (const auto& f : u->files) {
      page += fmt::format("downloadInformation[0].files[{0}] = new Object();\n"
                          "downloadInformation[0].files[{0}].url = '{1}';\n",
                          k, f.url.empty() ? fileURL(f.name) : f.url);
      // The digests are taken from content, not from tampered, so a package served with tampered
      // bytes does not match what the dialog announced.
      if (u->digests) {
        page += fmt::format("downloadInformation[0].files[{0}].digest = '{1}';\n"
                            "downloadInformation[0].files[{0}].sha256 = '{2}';\n",
                            k, Base64Digest(EVP_sha1(), f.content), Base64Digest(EVP_sha256(), f.content));
      }
      page += fmt::format("downloadInformation[0].files[{0}].architectures = 'AMD64';\n"
                          "downloadInformation[0].files[{0}].fileName = '{1}';\n",
                          k, f.name);
      ++k;
    }
  }
  // Links of the page that are no packages.
  page += "</script></head><body>\n"
          "<a href=\"https://www.microsoft.com/en-us/legal/privacy\">Privacy</a>\n"
          "<a href='" + fileURL("readme.txt") + "'>Read me</a>\n"
          "<a href=\"https://support.microsoft.com/help/5039212\">KB article</a>\n"
          "<img src='https://www.catalog.update.microsoft.com/Images/download.cab.png' />\n"
          "</body></html>\n";
  (void)w.Write(page);
}

void CatalogFake::file(httpd::ResponseWriter& w, httpd::Request& r) {
  // Drops the 7 characters of "/files/", which handle() has already checked for.
  std::string name = r.Path().substr(7);
  note("GET /files/" + name);
  std::optional<FakePackage> pkg;
  {
    std::lock_guard lk(mu_);
    for (const auto& [id, u] : updates_) {
      for (const auto& f : u.files) {
        if (f.name == name) pkg = f;
      }
    }
  }
  if (!pkg) return httpd::NotFound(w, r);
  if (!pkg->redirect.empty()) {
    w.Header().Set("Location", pkg->redirect);
    w.WriteHeader(302);
    return;
  }
  const std::string& body = pkg->tampered.empty() ? pkg->content : pkg->tampered;
  w.Header().Set("Content-Type", "application/octet-stream");
  w.Header().Set("Content-Length", std::to_string(body.size()));
  if (pkg->slow) {
    // The full length is announced above, then the first half is flushed so the client has a
    // partial download while hold() waits. A body of 5 bytes goes out as 2 and then 3.
    size_t half = body.size() / 2;
    (void)w.Write(std::string_view(body).substr(0, half));
    (void)w.Flush();
    hold(w);
    (void)w.Write(std::string_view(body).substr(half));
    return;
  }
  (void)w.Write(body);
}

}  // namespace corvane::testing
