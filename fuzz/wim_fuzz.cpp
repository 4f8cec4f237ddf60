// Any file offered as a WIM: the fixed header, the XML metadata resource it points
// at and the per-image facts read from that XML. Reads stay inside the file, and
// the XML never expands: no entity grows the text. A file taken as whole holds
// every resource its header places, the XML among them.
#include <cstdint>

#include "fuzz_support.h"
#include "internal/wimmeta/wimmeta.h"

using namespace corvane;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static fuzz::InputFile file;
  const std::string& path = file.write(data, size);
  auto header = wimmeta::ReadHeader(path);
  if (header) {
    const auto& c = header->compression;
    if (c != "none" && c != "xpress" && c != "lzx" && c != "lzms") fuzz::fail("unknown compression name");
  }
  if (size >= 208) {
    auto h = wimmeta::parseHeader(std::string_view(reinterpret_cast<const char*>(data), 208));
    if (h && h->headerSize != 208) fuzz::fail("header size accepted");
  }
  auto whole = wimmeta::CheckWhole(path);
  if (!whole && whole.error().message().empty()) fuzz::fail("cut-short check: error without text");
  if (whole) {
    if (size < 208) fuzz::fail("a file shorter than the header taken as whole");
    auto h = wimmeta::parseHeader(std::string_view(reinterpret_cast<const char*>(data), 208)).value();
    const std::pair<uint64_t, uint64_t> placed[] = {{h.lookupOffset, h.lookupSize},
                                                    {static_cast<uint64_t>(h.xmlOffset), h.xmlSize},
                                                    {h.bootOffset, h.bootSize},
                                                    {h.integrityOffset, h.integritySize}};
    for (const auto& [offset, stored] : placed) {
      if (stored != 0 && (offset > size || stored > size - offset)) fuzz::fail("a resource past the end taken as whole");
    }
  }
  auto images = wimmeta::ReadImages(path);
  if (images) {
    // Every text comes out of the file's own characters: a UTF-16 unit of two
    // bytes gives at most three of UTF-8, so nothing adds up to more than that.
    size_t text = 0;
    for (const auto& img : *images) {
      text += img.Name.size() + img.Edition.size() + img.InstallationType.size();
      if (img.Build < 0 || img.SPBuild < 0) fuzz::fail("negative build number");
      if (!img.Architecture.empty() && img.Architecture != "x86" && img.Architecture != "arm" &&
          img.Architecture != "amd64" && img.Architecture != "arm64") {
        fuzz::fail("unknown architecture name");
      }
    }
    if (text > size * 3 / 2) fuzz::fail("XML text grew beyond the file");
    if (!images->empty()) {
      auto sizes = wimmeta::ReadImageSizes(path, images->front().Index);
      if (sizes && sizes->totalBytes <= 0) fuzz::fail("image size accepted that is not positive");
    }
  } else if (images.error().message().empty()) {
    fuzz::fail("error without text");
  } else if (whole && images.error().message().starts_with("reading WIM XML at offset")) {
    fuzz::fail("the XML of a file taken as whole could not be read");
  }
  return 0;
}
