#pragma once
// A Microsoft Update Catalog site on loopback https with a certificate authority of
// its own: search pages shaped like the site's (result rows with lower-case update
// identifiers, titles with KB and build, date cells), the download dialog with its
// package addresses and published digests, the package files themselves, and the
// broken replies a real site gives (503, a cut connection, a slow reply, a
// redirect). Every request is logged, so tests check order and that files present
// in the pool are not fetched again.

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "internal/httpd/testing/testutil.h"

namespace corvane::testing {

// One package file: the DISM stand-in reads its first line.
struct FakePackage {
  std::string name;     // "windows11.0-kb5039212-x64.msu"
  std::string content;  // served as is
  // Served instead of `content` while the published digests stay those of `content`.
  std::string tampered;
  bool slow = false;    // the body trickles until the client goes or release() is called
  std::string redirect;  // a Location to send instead of the file
  // The address the dialog publishes instead of the fake's own (a plain http
  // download server); the digests stay those of `content`.
  std::string url;
};

struct FakeUpdate {
  std::string id;     // lower-case 8-4-4-4-12
  std::string title;
  std::string date;   // "6/11/2024"; empty: no date cell
  std::vector<FakePackage> files;
  bool digests = true;  // the dialog publishes SHA-1 and SHA-256 for each file
};

// How one search text is answered.
struct FakeSearch {
  std::vector<std::string> ids;  // rows, in page order
  int status = 200;
  bool cut = false;        // head and part of the rows, then the connection drops
  bool slow = false;       // nothing until release() or the client goes
  std::string redirect;    // a Location instead of the page
  int64_t padTo = 0;       // the page padded with a comment to exactly this many bytes
};

// The first line of a package file as the DISM stand-in reads it.
std::string PackageHeader(std::string_view id, int revision, std::string_view result = "ok");

class CatalogFake {
 public:
  explicit CatalogFake(const std::string& certDir);
  ~CatalogFake();

  std::string baseURL() const;  // https://127.0.0.1:port
  const std::string& caFile() const { return certs_.caFile; }
  // The address of a file of the fake (for updates and redirects).
  std::string fileURL(const std::string& name) const;

  void addUpdate(FakeUpdate u);
  // Answers for a search text; texts not set get the site's no-results page.
  void setSearch(const std::string& text, FakeSearch s);
  // Lets every slow reply finish.
  void release();

  // "GET /Search.aspx?q=<decoded text>", "POST /DownloadDialog.aspx <id>",
  // "GET /files/<name>", in the order they came.
  std::vector<std::string> log() const;
  // How many requests for a file came.
  int fileRequests(const std::string& name) const;
  // Dialog requests whose form was not the site's exact one.
  int badForms() const;
  // Whether a slow reply is being held now.
  bool holding() const;

 private:
  void handle(httpd::ResponseWriter& w, httpd::Request& r);
  void search(httpd::ResponseWriter& w, httpd::Request& r);
  void dialog(httpd::ResponseWriter& w, httpd::Request& r);
  void file(httpd::ResponseWriter& w, httpd::Request& r);
  void note(std::string line);
  // Waits for release() or the client to go; false when the client went.
  bool hold(httpd::ResponseWriter& w);

  httpd::testing::SignedCertFiles certs_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool released_ = false;
  int holding_ = 0;
  int badForms_ = 0;
  std::vector<std::string> log_;
  std::map<std::string, FakeUpdate> updates_;
  std::map<std::string, FakeSearch> searches_;
  std::unique_ptr<httpd::testing::TestServer> srv_;
};

}  // namespace corvane::testing
