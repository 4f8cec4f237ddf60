/*
 * Builds made-up image records from nothing but their arguments, and streams catalogs of them to
 * disk. WriteServicedCatalog binds the run count into a callback; WriteCatalog asks its callback
 * for one image at a time, serialises it and writes it before making the next, so memory does not
 * grow with the catalog. No state is kept between calls.
 */
#include "tests/support/catalog_sample.h"

#include <cstdio>

#include <fmt/format.h>

#include "internal/core/json_writer.h"

namespace corvane::testsupport {

protocol::ImageInfo ServicedImage(int i, int runs) {
  const int64_t base = 1767225600;  // 2026-01-01
  protocol::ImageInfo img;
  // Starts far from MinimalImage's 0x6000000000, so IDs of the two kinds never meet for any int
  // index.
  img.ID = fmt::format("{:012x}", 0x5000000000LL + i);
  img.Name = fmt::format("Windows 11 Enterprise 24H2 - Lab {:05d}", i);
  img.Description = fmt::format("Workstation group {} with Office", i % 97);
  img.OSName = "Windows 11 Enterprise";
  img.Category = fmt::format("Site {}", i % 12);
  img.SizeBytes = 6200000000LL + i * 4096LL + runs * 180000000LL;
  img.SHA256 = fmt::format("{:016x}{:016x}{:016x}{:016x}", 0x9e3779b97f4a7c15ULL * (i + 1), 0xc2b2ae3d27d4eb4fULL * (i + 7),
                           0x165667b19e3779f9ULL * (i + 3), 0x27d4eb2f165667c5ULL * (i + 5));
  img.CreatedAt = core::Time::FromUnix(base + i * 61LL);
  img.CreatedBy = "tech-anna";
  img.CaptureIntent = std::string(protocol::CaptureIntentDeployment);
  img.Architecture = "amd64";
  img.Version = 1 + runs;
  for (int r = 0; r < runs; ++r) {
    protocol::ServiceRecord rec;
    rec.Time = core::Time::FromUnix(base + 86400LL * 30 * (r + 1) + i * 17LL);
    // The first run falls in the month after the base date: r = 0 gives 2026-02, r = 10 gives
    // 2026-12, and r = 11 carries over to 2027-01.
    rec.Description = fmt::format("Monthly cumulative updates {:04d}-{:02d}", 2026 + (r + 1) / 12, (r + 1) % 12 + 1);
    for (int k = 0; k < 3; ++k) {
      rec.Packages.push_back(
          fmt::format("windows11.0-kb50{:05d}-x64_{:040x}.msu", 34000 + r * 3 + k, 0x1234567ULL * (i + 1) * (k + 1)));
    }
    rec.By = "admin";
    rec.Result = "success";
    rec.Version = 2 + r;
    // Sizes chain from run to run and end at the image's own size. With i = 0 and runs = 2,
    // SizeBytes is 6,560,000,000: run 0 goes from 6,200,000,000 to 6,380,000,000, run 1 from there
    // to 6,560,000,000.
    rec.SizeBefore = img.SizeBytes - (runs - r) * 180000000LL;
    rec.SizeAfter = rec.SizeBefore + 180000000LL;
    img.ServiceHistory.push_back(std::move(rec));
  }
  img.ServicedAt = img.ServiceHistory.empty() ? std::nullopt : std::optional(img.ServiceHistory.back().Time);
  return img;
}

std::string OneLetterCategories(int n) {
  core::json::Writer w(true);
  w.beginArray();
  std::string letter(3, '\0');
  for (char32_t c = 0x4E00; c < 0x4E00 + static_cast<char32_t>(n); ++c) {
    // UTF-8 by hand in its three-byte form, which this whole range needs: U+4E00 becomes E4 B8 80.
    letter[0] = static_cast<char>(0xE0 | (c >> 12));
    letter[1] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    letter[2] = static_cast<char>(0x80 | (c & 0x3F));
    w.string(letter);
  }
  w.endArray();
  return w.str();
}

protocol::ImageInfo MinimalImage(int i) {
  protocol::ImageInfo img;
  img.ID = fmt::format("{:012x}", 0x6000000000LL + i);
  img.Name = "w";
  img.CreatedAt = core::Time::FromUnix(1767225600 + i);
  return img;
}

int64_t WriteServicedCatalog(const std::string& path, int images, int runs) {
  return WriteCatalog(path, images, [runs](int i) { return ServicedImage(i, runs); });
}

int64_t WriteCatalog(const std::string& path, int images, const std::function<protocol::ImageInfo(int)>& image) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) return -1;
  int64_t written = 0;
  bool ok = true;
  auto put = [&](std::string_view s) {
    ok = ok && std::fwrite(s.data(), 1, s.size(), f) == s.size();
    written += static_cast<int64_t>(s.size());
  };
  if (images == 0) put("[]");
  for (int i = 0; i < images; ++i) {
    // The element as the store writes it: the record of a one-element indented
    // array without the brackets.
    core::json::Writer w(true);
    w.beginArray();
    protocol::ToJSON(w, image(i));
    w.endArray();
    put(i == 0 ? "[\n  " : ",\n  ");
    // Cuts the four bytes "[\n  " in front and the two bytes "\n]" behind, six in all; the
    // separators put around each record restore the array's form.
    put(std::string_view(w.str()).substr(4, w.str().size() - 6));
  }
  if (images > 0) put("\n]");
  // Closing comes first in the expression so that it happens even after a failed write; it also
  // reports errors of the final flush.
  ok = std::fclose(f) == 0 && ok;
  return ok ? written : -1;
}

}  // namespace corvane::testsupport
