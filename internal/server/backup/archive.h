#pragma once
// The backup archive: which files it holds (the file-policy table), its manifest,
// the bounded copy every side moves content with, and the ZIP container (written
// here over zlib, read through libzip).

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/core/error.h"
#include "internal/core/reader.h"
#include "internal/core/timefmt.h"
#include "internal/platform/file.h"

namespace corvane::server {

inline constexpr int64_t kEntryLimit = 536870912;       // one entry's content
inline constexpr int64_t kAggregateLimit = 1073741824;  // all entries of a restore
inline constexpr int kMaxEntries = 64;
inline constexpr size_t kCopyBuffer = 131072;

struct backupFilePolicy {
  std::string archivePath;
  std::string diskPath;
  bool required = false;
  std::optional<std::string> defaultData;
  unsigned mode = 0644;  // recorded in the archive as it stands, on every system
};

// The eleven rows in archive order, their disk paths joined to the two folders.
std::vector<backupFilePolicy> backupPolicies(const std::string& dataDir, const std::string& storeRoot);
// The same rows by archive path, with empty disk paths.
const std::map<std::string, backupFilePolicy>& backupPolicyByPath();

struct backupManifestEntry {
  std::string path;
  int64_t size = 0;
  std::string sha256;
  bool required = false;
};

struct backupManifest {
  std::string product;
  int64_t format_version = 0;
  std::string server_version;
  core::Time created_at;
  std::string scope;
  std::vector<backupManifestEntry> entries;
  std::vector<std::string> excluded_payloads;
};

backupManifest newBackupManifest(const std::string& serverVersion, core::Time now = core::Time::Now());
// Two-space indentation and a newline after the closing brace.
std::string encodeManifest(const backupManifest& m);

// Where copied bytes go.
using ByteSink = std::function<core::Status(std::string_view)>;

// Copies at most `limit` bytes of `src` to `dst` through one 128 KiB buffer; more
// than `limit` (limit + 1 bytes have then reached dst) fails with
// errContentExceeds, "content exceeds <limit>-byte limit". Returns the bytes
// copied. A failure of `dst` is told apart (copySinkFailed): a source that
// could not be read and a sink that could not be written are different faults.
core::Result<int64_t> copyBounded(const ByteSink& dst, core::Reader& src, int64_t limit);
inline const core::ErrorValue errContentExceeds{"content exceeds the limit"};
bool copySinkFailed(const core::Error& e);

// A reader over an open file (not owned) from `from` on. Errors read
// "read <path>: <reason>".
class FileReader : public core::Reader {
 public:
  explicit FileReader(const platform::InputFile& f, int64_t from = 0) : f_(f), pos_(from) {}
  core::Result<size_t> Read(std::span<char> buf) override;

 private:
  const platform::InputFile& f_;
  int64_t pos_;
};

// `e`, a system error whose text begins "<op>: ", with `with` in the place of that
// beginning (to name a path, say); its system numbers are kept.
core::Error withOp(const core::Error& e, std::string_view op, std::string_view with);

// A streaming SHA-256.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void update(std::string_view data);
  // Lowercase hexadecimal digest.
  std::string hex();

 private:
  struct impl;
  std::unique_ptr<impl> p_;
};

// A ZIP written in one pass, at offsets of its own, to a seekable descriptor: Deflate entries whose local
// headers are completed in place once an entry's sizes are known, so no data
// descriptors and no zip64 records are written. Entries carry a Unix regular-file
// mode and a modification time in UTC (MS-DOS fields and an extended timestamp).
class ZipWriter {
 public:
  explicit ZipWriter(int fd);
  ~ZipWriter();
  ZipWriter(const ZipWriter&) = delete;
  ZipWriter& operator=(const ZipWriter&) = delete;

  core::Status begin(const std::string& name, unsigned mode, core::Time modTime);
  core::Status write(std::string_view data);
  core::Status end();
  // Writes the central directory.
  core::Status close();

 private:
  struct entry;
  struct state;
  std::unique_ptr<state> s_;
};

// One entry from a byte array.
core::Status writeZipBytes(ZipWriter& zw, const std::string& name, std::string_view bytes, unsigned mode,
                           core::Time modTime);

// The MS-DOS date and time of `t` in UTC (years before 1980 as 1980-01-01).
void dosDateTime(core::Time t, uint16_t& date, uint16_t& time);

}  // namespace corvane::server
