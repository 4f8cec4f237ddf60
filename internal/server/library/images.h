#pragma once
// Records and helpers of the image-library routes: the storage and retention
// replies, category names, the search, and the buffered upload reader.

#include <boost/json/object.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/core/error.h"
#include "internal/core/json_writer.h"
#include "internal/httpd/httpd.h"
#include "internal/protocol/protocol.h"
#include "internal/store/store.h"

namespace corvane::server {

// Reply of GET and POST /api/v1/storage.
struct StorageStatus {
  std::string Path;
  std::string Source;  // "default", "config", "flag" or "fallback"
  std::string FellFrom;
  int64_t ImageCount = 0;
  int64_t ImagesBytes = 0;
  uint64_t FreeBytes = 0;
  uint64_t TotalBytes = 0;
};
void ToJSON(core::json::Writer& w, const StorageStatus& s);

// Body and reply of /api/v1/lineage-config.
struct LineageConfig {
  int64_t Keep = 0;
};
void ToJSON(core::json::Writer& w, const LineageConfig& c);

// Reply of POST /api/v1/lineage-config: the new keep and what it took away (with
// ?dry_run=1: what it would take, and nothing is saved or deleted).
struct LineageChange {
  int64_t Keep = 0;
  bool DryRun = false;
  std::vector<store::Store::LineagePrune> Pruned;
};
void ToJSON(core::json::Writer& w, const LineageChange& c);

// The "remove" of a save's body: the versions the administrator agreed to
// delete, as the dry run listed them ([{"id": "...", "versions": [N, ...]},
// ...]; other keys of a row, such as its name, are left alone). Absent: none.
// Not such a list: an error.
core::Result<std::vector<store::Store::LineagePrune>> confirmedRemovals(const boost::json::object& body);
// "Alpha (v2, v1), Beta (v1)".
std::string pruneListText(const std::vector<store::Store::LineagePrune>& plan);

// The trimmed name, or why it cannot be a category name.
core::Result<std::string> normalizedCategoryName(std::string_view name);

// Whether `q` (trimmed, lower case) occurs in the name, description, OS name,
// category, creator or capture intent of the image, each lower-cased.
bool imageMatches(std::string_view q, const protocol::ImageInfo& image);

// A read buffer of its own over a stream: small reads are served from the buffer,
// reads of at least its size go straight through, and Peek looks ahead without
// consuming.
class bufferedReader : public httpd::Reader {
 public:
  bufferedReader(httpd::Reader& src, size_t size);
  // Up to `n` bytes from the front (fewer at the end of the stream or on an error,
  // which the next Read reports).
  std::string_view Peek(size_t n);
  core::Result<size_t> Read(std::span<char> buf) override;

 private:
  httpd::Reader& src_;
  std::unique_ptr<char[]> buf_;
  size_t size_, start_ = 0, end_ = 0;
  std::optional<core::Error> err_;
  bool eof_ = false;
};

}  // namespace corvane::server
