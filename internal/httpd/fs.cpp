// File trees (a folder on disk, files in memory) and the file server over them.
#include <algorithm>
#include <cerrno>
#include <map>
#include <set>

#include "internal/core/timefmt.h"
#include "internal/httpd/detail.h"
#include "internal/platform/file.h"

namespace corvane::httpd {
namespace {

// Opens files by clean relative names from a folder, from memory or from a subfolder of another
// tree, and serves them over HTTP. A request path is checked for "..", cleaned, stripped of its
// leading slash and opened; the kind of node and the path's trailing slash then decide between a
// redirect, a folder's index.html and the file itself. Each tree checks the name again in its own
// Open, where the empty name means the root. Failures carry an errno, which errorFromOpen turns
// into a status. Trees are filled at construction and Open just reads them.
core::Error notExist(std::string_view name) { return core::Error::FromErrno("open", name, ENOENT); }

// A clean relative name: no empty, "." or ".." element, no NUL.
bool validName(std::string_view name) {
  if (name.empty()) return true;
  // A NUL would end the path early once it is passed to the system as a C string.
  if (name.find('\0') != std::string_view::npos) return false;
  size_t i = 0;
  for (;;) {
    size_t j = name.find('/', i);
    std::string_view seg = name.substr(i, j == std::string_view::npos ? std::string_view::npos : j - i);
    // An empty element means a leading, doubled or trailing slash: "web/" splits into "web" and ""
    // and is refused.
    if (seg.empty() || seg == "." || seg == "..") return false;
    if (j == std::string_view::npos) return true;
    i = j + 1;
  }
}

// Size and time are a snapshot from the open: Stat, Size and the bound given to ReadAt agree with
// each other even if the file changes meanwhile.
class OsFile : public File {
 public:
  OsFile(platform::InputFile f, const platform::FileStatus& st) : f_(std::move(f)) {
    info_.isDir = st.isDir();
    info_.size = info_.isDir ? 0 : st.size;
    info_.modTime = core::Time(core::Time::Nanos(std::chrono::nanoseconds(st.modTimeNanos)));
  }
  FileInfo Stat() const override { return info_; }
  int64_t Size() const override { return info_.size; }
  core::Result<size_t> ReadAt(std::span<char> buf, int64_t offset) override {
    FileContent c(f_.fd(), info_.size);
    return c.ReadAt(buf, offset);
  }
  int Fd() const override { return f_.fd(); }

 private:
  platform::InputFile f_;
  FileInfo info_;
};

// The status is asked of the opened file, not of the path, so it describes what will be read even
// if the path is replaced in between. Folders open too; callers must look at isDir.
core::Result<std::unique_ptr<File>> openOsFile(const std::string& path) {
  ASSIGN_OR_RETURN(platform::InputFile f, platform::InputFile::Open(path));
  ASSIGN_OR_RETURN(platform::FileStatus st, f.status());
  return std::unique_ptr<File>(std::make_unique<OsFile>(std::move(f), st));
}

class DirFileSystem : public FileSystem {
 public:
  // An empty dir must become ".": otherwise "app.js" would be joined to "/app.js", at the root of
  // the disk.
  explicit DirFileSystem(std::string dir) : dir_(dir.empty() ? "." : std::move(dir)) {}
  core::Result<std::unique_ptr<File>> Open(std::string_view name) override {
    if (!validName(name)) return core::Fail(notExist(name));
    std::string path = dir_;
    if (!name.empty()) {
      path += '/';
      path += name;
    }
    return openOsFile(path);
  }

 private:
  std::string dir_;
};

// Holds a view: the bytes belong to whoever called MemFS and must outlive the tree and its open
// files.
class MemFile : public File {
 public:
  MemFile(std::string_view data, bool dir, core::Time mod) : data_(data) {
    info_.isDir = dir;
    info_.size = dir ? 0 : static_cast<int64_t>(data.size());
    info_.modTime = mod;
  }
  FileInfo Stat() const override { return info_; }
  int64_t Size() const override { return info_.size; }
  core::Result<size_t> ReadAt(std::span<char> buf, int64_t offset) override {
    MemoryContent c(data_);
    return c.ReadAt(buf, offset);
  }

 private:
  std::string_view data_;
  FileInfo info_;
};

class MemFileSystem : public FileSystem {
 public:
  MemFileSystem(std::vector<std::pair<std::string, std::string_view>> files, core::Time mod) : mod_(mod) {
    // The root exists even when there are no files.
    dirs_.insert("");
    for (auto& [name, data] : files) {
      std::string n = name;
      while (!n.empty() && n.front() == '/') n.erase(0, 1);
      // Folders are known from file names alone: "web/assets/favicon.svg" adds "web" and
      // "web/assets".
      for (size_t p = n.find('/'); p != std::string::npos; p = n.find('/', p + 1)) dirs_.insert(n.substr(0, p));
      // "/a" and "a" are the same key; the later entry wins.
      files_[n] = data;
    }
  }
  core::Result<std::unique_ptr<File>> Open(std::string_view name) override {
    if (!validName(name)) return core::Fail(notExist(name));
    std::string n(name);
    // Files are looked up first, so a name that is both a file and a folder opens as the file.
    if (auto it = files_.find(n); it != files_.end()) {
      return std::unique_ptr<File>(std::make_unique<MemFile>(it->second, false, mod_));
    }
    if (dirs_.count(n)) return std::unique_ptr<File>(std::make_unique<MemFile>(std::string_view(), true, mod_));
    return core::Fail(notExist(name));
  }

 private:
  std::map<std::string, std::string_view> files_;
  std::set<std::string> dirs_;
  core::Time mod_;
};

class SubFileSystem : public FileSystem {
 public:
  SubFileSystem(std::shared_ptr<FileSystem> fs, std::string dir) : fs_(std::move(fs)), dir_(std::move(dir)) {}
  core::Result<std::unique_ptr<File>> Open(std::string_view name) override {
    // Checked before the join, so that ".." cannot climb from dir_ into the rest of the parent
    // tree.
    if (!validName(name)) return core::Fail(notExist(name));
    // Neither side may be empty in the join below: "/app.js" or "web/" would fail the parent's
    // validName.
    if (dir_.empty()) return fs_->Open(name);
    if (name.empty()) return fs_->Open(dir_);
    return fs_->Open(dir_ + "/" + std::string(name));
  }

 private:
  std::shared_ptr<FileSystem> fs_;
  std::string dir_;
};

void errorFromOpen(ResponseWriter& w, const core::Error& e) {
  // On disk a path below a file, "app.js/x", gives ENOTDIR; in memory the name is just missing.
  // Both are a 404.
  if (e.isNotExist() || e.sysErrno() == ENOTDIR) {
    detail::ServeError(w, "404 page not found", 404);
  } else if (e.sysErrno() == EACCES || e.sysErrno() == EPERM) {
    detail::ServeError(w, "403 Forbidden", 403);
  } else {
    detail::ServeError(w, "500 Internal Server Error", 500);
  }
}

// A redirect relative to the request, as browsers resolve it.
void localRedirect(ResponseWriter& w, Request& r, std::string target) {
  if (!r.RawQuery().empty()) target += "?" + r.RawQuery();
  std::string loc;
  // Unsigned, so that a byte such as 0xC3 compares as 195 and is written as %C3 instead of being
  // negative. CR and LF are escaped as well and cannot end the header line.
  for (unsigned char c : target) {
    if (c <= 0x20 || c >= 0x7f || c == '"' || c == '<' || c == '>' || c == '\\' || c == '%') {
      loc += fmt::format("%{:02X}", c);
    } else {
      loc += static_cast<char>(c);
    }
  }
  w.Header().Set("Location", loc);
  w.WriteHeader(301);
}

// "/assets/" gives "assets" and "/" gives an empty name. The result points into `p`.
std::string_view baseName(std::string_view p) {
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  size_t s = p.rfind('/');
  return s == std::string_view::npos ? p : p.substr(s + 1);
}

bool hasDotDot(std::string_view p) {
  // A backslash or NUL counts as leaving the tree, even without a ".." element.
  if (p.find('\\') != std::string_view::npos || p.find('\0') != std::string_view::npos) return true;
  size_t i = 0;
  for (;;) {
    size_t j = p.find('/', i);
    if (p.substr(i, j == std::string_view::npos ? std::string_view::npos : j - i) == "..") return true;
    if (j == std::string_view::npos) return false;
    i = j + 1;
  }
}

void serveFromFS(ResponseWriter& w, Request& r, FileSystem& fs) {
  std::string upath = r.Path();
  if (upath.empty() || upath.front() != '/') upath.insert(0, "/");
  // Must come before CleanPath, which would remove the ".." and hide it from this check.
  if (hasDotDot(upath)) {
    detail::ServeError(w, "invalid URL path", 400);
    return;
  }
  constexpr std::string_view kIndex = "/index.html";
  // Decided by the name alone, before anything is opened: "/assets/index.html" goes to "./", that
  // is "/assets/", whether or not the file exists.
  if (upath.size() >= kIndex.size() && upath.compare(upath.size() - kIndex.size(), kIndex.size(), kIndex) == 0) {
    localRedirect(w, r, "./");
    return;
  }
  std::string name = detail::CleanPath(upath);
  while (name.size() > 1 && name.back() == '/') name.pop_back();
  // "/app.js" becomes "app.js" and "/" the empty name, as Open expects.
  name.erase(0, 1);

  auto f = fs.Open(name);
  if (!f) {
    errorFromOpen(w, f.error());
    return;
  }
  FileInfo info = (*f)->Stat();
  // Taken from upath, since name has lost its trailing slash by now.
  bool slash = upath.back() == '/';
  if (info.isDir && !slash) {
    // "/assets" goes to "/assets/", so that relative links in its index page resolve inside the
    // folder.
    localRedirect(w, r, std::string(baseName(upath)) + "/");
    return;
  }
  if (!info.isDir && slash) {
    localRedirect(w, r, "../" + std::string(baseName(upath)));
    return;
  }
  std::string serveName = std::string(baseName(name));
  if (info.isDir) {
    // For the root a join would give "/index.html", which validName refuses.
    auto idx = fs.Open(name.empty() ? "index.html" : name + "/index.html");
    if (!idx || (*idx)->Stat().isDir) {
      // Folders are not listed.
      detail::ServeError(w, "404 page not found", 404);
      return;
    }
    f = std::move(idx);
    // Read again, or the page would go out with the folder's modification time.
    info = (*f)->Stat();
    serveName = "index.html";
  }
  ServeContent(w, r, serveName, info.modTime, **f);
}

}  // namespace

// The folder is not looked at here; if it is missing, each Open fails.
std::shared_ptr<FileSystem> DirFS(std::string dir) { return std::make_shared<DirFileSystem>(std::move(dir)); }

std::shared_ptr<FileSystem> MemFS(std::vector<std::pair<std::string, std::string_view>> files, core::Time modTime) {
  return std::make_shared<MemFileSystem>(std::move(files), modTime);
}

core::Result<std::shared_ptr<FileSystem>> SubFS(std::shared_ptr<FileSystem> fs, std::string_view dir) {
  std::string d = detail::CleanPath("/" + std::string(dir));
  while (d.size() > 1 && d.back() == '/') d.pop_back();
  d.erase(0, 1);
  // Opened just to learn that the folder exists, so a wrong name fails here and not at the first
  // request.
  auto f = fs->Open(d);
  if (!f) return core::Fail(f.error());
  if (!(*f)->Stat().isDir) return core::Fail(core::Error::FromErrno("open", d, ENOTDIR));
  return std::shared_ptr<FileSystem>(std::make_shared<SubFileSystem>(std::move(fs), std::move(d)));
}

Handler FileServer(std::shared_ptr<FileSystem> fs) {
  // The handler shares ownership of the tree and keeps it alive. It does not look at the method.
  return [fs = std::move(fs)](ResponseWriter& w, Request& r) { serveFromFS(w, r, *fs); };
}

// The path is opened as given, without validName: the caller decides what it may name. A folder is
// a 404 here, with no redirect and no index page.
void ServeFile(ResponseWriter& w, Request& r, const std::string& path, const ServeContentOptions& opts) {
  auto f = openOsFile(path);
  if (!f) {
    errorFromOpen(w, f.error());
    return;
  }
  FileInfo info = (*f)->Stat();
  if (info.isDir) {
    detail::ServeError(w, "404 page not found", 404);
    return;
  }
  ServeContent(w, r, baseName(path), info.modTime, **f, opts);
}

}  // namespace corvane::httpd
