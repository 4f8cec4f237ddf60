/*
 * Turns library records into JSON and checks what clients send in: category names, search text and
 * the list of versions to delete. A deletion makes a round trip: a dry run writes its plan under
 * "would_remove", the client returns those rows as "remove", and confirmedRemovals reads them back
 * into the same record type. The buffered reader stands apart; it lets a caller look at the start
 * of a stream and still read it from the first byte.
 */
#include "internal/server/library/images.h"

#include <algorithm>
#include <cstring>

#include "internal/core/json.h"
#include "internal/core/json_writer.h"
#include "internal/core/text.h"

namespace corvane::server {

namespace json = core::json;

void ToJSON(json::Writer& w, const StorageStatus& s) {
  w.beginObject()
      .field("path", s.Path)
      .field("source", s.Source)
      .fieldOmit("fell_from", s.FellFrom)
      .field("image_count", s.ImageCount)
      .field("images_bytes", s.ImagesBytes)
      .field("free_bytes", s.FreeBytes)
      .field("total_bytes", s.TotalBytes)
      .endObject();
}

void ToJSON(json::Writer& w, const LineageConfig& c) { w.beginObject().field("keep", c.Keep).endObject(); }

core::Result<std::string> normalizedCategoryName(std::string_view name) {
  std::string_view t = core::TrimSpace(name);
  if (t.empty()) return core::Fail(core::Error("category name is required"));
  // Comes before the rune count and the control character scan, which both read the bytes as text.
  if (!core::IsValidUTF8(t)) return core::Fail(core::Error("category name is not valid UTF-8"));
  if (core::RuneCount(t) > 80) return core::Fail(core::Error("category name must be 80 characters or fewer"));
  if (core::HasControl(t)) return core::Fail(core::Error("category name cannot contain control characters"));
  return std::string(t);
}

bool imageMatches(std::string_view q, const protocol::ImageInfo& image) {
  for (const std::string* f : {&image.Name, &image.Description, &image.OSName, &image.Category, &image.CreatedBy,
                               &image.CaptureIntent}) {
    if (core::ToLower(*f).find(q) != std::string::npos) return true;
  }
  return false;
}

bufferedReader::bufferedReader(httpd::Reader& src, size_t size)
    : src_(src), buf_(std::make_unique<char[]>(size)), size_(size) {}

std::string_view bufferedReader::Peek(size_t n) {
  n = std::min(n, size_);
  // With size_ 16, start_ 12, end_ 16 and n 8, only 4 bytes fit from start_; moving the 4 unread
  // ones to the front leaves room for 12 more.
  if (start_ > 0 && size_ - start_ < n) {
    std::memmove(buf_.get(), buf_.get() + start_, end_ - start_);
    end_ -= start_;
    start_ = 0;
  }
  while (end_ - start_ < n && !eof_ && !err_) {
    auto got = src_.Read(std::span<char>(buf_.get() + end_, size_ - end_));
    if (!got) {
      // Kept for a later Read, so the bytes that arrived before the failure are not lost.
      err_ = got.error();
    } else if (*got == 0) {
      eof_ = true;
    } else {
      end_ += *got;
    }
  }
  return std::string_view(buf_.get() + start_, std::min(n, end_ - start_));
}

core::Result<size_t> bufferedReader::Read(std::span<char> out) {
  if (out.empty()) return size_t{0};
  if (start_ == end_) {
    if (err_) return core::Fail(*std::exchange(err_, std::nullopt));
    if (eof_) return size_t{0};
    start_ = end_ = 0;
    // Valid only with an empty buffer, otherwise newer bytes would overtake older ones.
    if (out.size() >= size_) return src_.Read(out);
    ASSIGN_OR_RETURN(size_t got, src_.Read(std::span<char>(buf_.get(), size_)));
    if (got == 0) return size_t{0};
    end_ = got;
  }
  size_t n = std::min(out.size(), end_ - start_);
  std::memcpy(out.data(), buf_.get() + start_, n);
  start_ += n;
  return n;
}

void ToJSON(json::Writer& w, const LineageChange& c) {
  auto versions = [&w](std::string_view key, const std::vector<int64_t>& list) {
    w.key(key).beginArray();
    for (int64_t v : list) w.int64(v);
    w.endArray();
  };
  w.beginObject().field("keep", c.Keep).fieldOmit("dry_run", c.DryRun);
  // The key itself tells a plan from a deletion, so a client cannot mistake one for the other.
  // Each row has its versions, while "failed" appears only when there is something in it.
  w.key(c.DryRun ? "would_remove" : "removed").beginArray();
  for (const auto& p : c.Pruned) {
    w.beginObject().field("id", p.id).field("name", p.name);
    versions("versions", p.versions);
    if (!p.failed.empty()) versions("failed", p.failed);
    w.endObject();
  }
  w.endArray().endObject();
}

core::Result<std::vector<store::Store::LineagePrune>> confirmedRemovals(const boost::json::object& body) {
  std::vector<store::Store::LineagePrune> out;
  const auto* list = body.if_contains("remove");
  // Absent or null means nothing was agreed to, which is a valid answer and not an error.
  if (list == nullptr || list->is_null()) return out;
  const auto bad = [] {
    return core::Fail(
        core::Error(R"(remove must be the list the dry run gave: [{"id": "...", "versions": [N, ...]}, ...])"));
  };
  if (!list->is_array()) return bad();
  for (const auto& row : list->get_array()) {
    const auto* o = row.if_object();
    const auto* id = o ? o->if_contains("id") : nullptr;
    const auto* versions = o ? o->if_contains("versions") : nullptr;
    // One bad row refuses the whole list, so a partly understood agreement is never returned.
    if (id == nullptr || !id->is_string() || versions == nullptr || !versions->is_array()) return bad();
    store::Store::LineagePrune p;
    // Only id and versions are taken over; the name stays empty, and pruneListText shows the id
    // for such a row.
    p.id = std::string(id->get_string());
    for (const auto& v : versions->get_array()) {
      auto n = json::AsInt64(v);
      if (!n) return bad();
      p.versions.push_back(*n);
    }
    out.push_back(std::move(p));
  }
  return out;
}

std::string pruneListText(const std::vector<store::Store::LineagePrune>& plan) {
  std::string out;
  for (const auto& p : plan) {
    if (!out.empty()) out += ", ";
    out += (p.name.empty() ? p.id : p.name) + " (";
    // Versions keep their given order: 2 and 1 under the name Alpha give "Alpha (v2, v1)". A row
    // without versions gives empty parentheses.
    for (size_t i = 0; i < p.versions.size(); ++i) out += (i ? ", v" : "v") + std::to_string(p.versions[i]);
    out += ")";
  }
  return out;
}

}  // namespace corvane::server
