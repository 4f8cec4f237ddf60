/*
 * Gives store tests their file helpers, shell access, fixtures, clock and failing file operations.
 * Most of the file helpers report trouble through their return value, while the read, write and
 * open helpers also record a test failure. FakeFileOps asks its hooks first and passes the call on
 * to the real FileOps when they name no error.
 */
#include "internal/store/testutil.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include <openssl/evp.h>

#include "internal/core/files.h"
#include "internal/core/text.h"
#include "internal/core/timefmt.h"
#include "internal/platform/fsops.h"

namespace corvane::store::testing {

namespace fs = std::filesystem;

// A failed read marks the test as failed but still returns an empty string, so the caller runs on.
std::string ReadAll(const std::string& path) {
  auto d = core::ReadFile(path);
  EXPECT_TRUE(d.has_value()) << (d ? "" : d.error().message());
  return d.value_or("");
}

void WriteAll(const std::string& path, std::string_view data) {
  fs::create_directories(fs::path(path).parent_path());
  // The mode counts only for a new file and is reduced by the umask; an existing file keeps its
  // own.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0) << path;
  ASSERT_TRUE(core::WriteAll(fd, data, path).has_value());
  ::close(fd);
}

std::string ModeOf(const std::string& path) {
  struct stat st {};
  // No permission text can equal "missing", so a test can compare against it directly.
  if (::stat(path.c_str(), &st) != 0) return "missing";
  char buf[8];
  std::snprintf(buf, sizeof buf, "%o", st.st_mode & 07777);
  return buf;
}

ino_t InodeOf(const std::string& path) {
  struct stat st {};
  // 0 stands for a file that could not be examined.
  return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

bool Exists(const std::string& path) { return core::PathExists(path); }

std::vector<std::string> ListDir(const std::string& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  // With the error code passed in, a folder that cannot be opened gives an empty list instead of
  // an exception.
  for (const auto& e : fs::directory_iterator(dir, ec)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

int Sh(const std::string& cmd, std::string* out) {
  std::string full = cmd + " 2>&1";
  FILE* p = ::popen(full.c_str(), "r");
  if (p == nullptr) return -1;
  std::string text;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) text.append(buf, n);
  int rc = ::pclose(p);
  if (out) *out = text;
  // pclose returns a wait status, not the exit code. A command ended by a signal gives -1, as does
  // a failed popen.
  return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

std::string ShQuote(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') {
      // A single quote cannot be escaped inside single quotes, so the quoting is closed, an
      // escaped quote added and the quoting reopened: it's becomes 'it'\''s'.
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

std::string Golden(const std::string& name) {
  const char* src = std::getenv("CORVANE_SOURCE_DIR");
  std::string root = src ? src : ".";
  return ReadAll(root + "/internal/store/testdata/" + name);
}

std::string Sha256Hex(std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr);
  return core::HexEncode(std::string_view(reinterpret_cast<char*>(md), len));
}

std::string MakeWim(const TempDir& dir, const std::string& name, const std::string& content, const std::string& arch) {
  testsupport::WimContent wimContent{.files = {{"file.txt", content}}, .name = name};
  if (!arch.empty()) wimContent.properties = {{"WINDOWS/ARCH", arch}};
  return testsupport::MakeWim(dir / (name + ".wim"), wimContent);
}

std::function<core::Time()> FixedClock(std::vector<std::string> rfc3339) {
  auto times = std::make_shared<std::vector<core::Time>>();
  for (const auto& t : rfc3339) times->push_back(core::Time::Parse(t).value());
  // The position is shared, so copies of the returned function advance the same clock.
  auto next = std::make_shared<size_t>(0);
  return [times, next] {
    // With two times the calls use index 0, 1, 1 and so on. The list must hold at least one time,
    // as size() - 1 would wrap on an empty one.
    size_t i = std::min(*next, times->size() - 1);
    ++*next;
    return (*times)[i];
  };
}

core::Status FakeFileOps::Rename(const std::string& from, const std::string& to) {
  // Counted before the hook runs, so failed attempts are included.
  ++renames;
  if (renameFails) {
    if (int err = renameFails(from, to); err != 0) {
      return core::Fail(core::Error::FromErrno("rename", from, err));
    }
  }
  return FileOps::Rename(from, to);
}

core::Status FakeFileOps::Remove(const std::string& path) {
  if (removeFails) {
    if (int err = removeFails(path); err != 0) return core::Fail(core::Error::FromErrno("remove", path, err));
  }
  return FileOps::Remove(path);
}

core::Status FakeFileOps::Link(const std::string& existing, const std::string& link) {
  // EXDEV is the error of a hard link across file systems.
  if (linkFails) return core::Fail(core::Error::FromErrno("link", existing, EXDEV));
  return FileOps::Link(existing, link);
}

StorePtr MustOpen(const std::string& root, std::string_view key, Options opts) {
  auto s = Open(root, key, std::move(opts));
  EXPECT_TRUE(s.has_value()) << (s ? "" : s.error().message());
  return s.value_or(nullptr);
}

}  // namespace corvane::store::testing
