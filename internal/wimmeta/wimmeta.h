#pragma once
// Reads what the system needs of a WIM file without DISM: compression, integrity
// table and image count from the fixed header, and per-image facts from the XML
// metadata resource.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/core/error.h"

namespace corvane::wimmeta {

inline const core::ErrorValue errNotWIM{"not a WIM file"};

// "none", "xpress", "lzx" or "lzms".
using Compression = std::string;

struct ImageSummary {
  int Index = 0;
  std::string Name;
  std::string Edition;
  std::string Architecture;
  std::string InstallationType;
  int64_t Build = 0;
  int64_t SPBuild = 0;
  // The NT version's major and minor numbers (6.1 for Windows 7, 10.0 for Windows 10
  // and 11); HasVersion tells whether the XML gives a major number at all.
  bool HasVersion = false;
  int64_t Major = 0;
  int64_t Minor = 0;
};

struct HeaderInfo {
  Compression compression;
  bool integrity = false;
  uint32_t imageCount = 0;
};

struct ImageSizes {
  int index = 0;
  int64_t totalBytes = 0;
  int64_t hardLinkBytes = 0;
  std::string architecture;
};

core::Result<HeaderInfo> ReadHeader(const std::string& path);
core::Result<std::vector<ImageSummary>> ReadImages(const std::string& path);
core::Result<ImageSizes> ReadImageSizes(const std::string& path, int index);

// Internal steps, exposed for tests.
struct Header {
  uint32_t headerSize = 0;
  uint32_t flags = 0;
  uint32_t imageCount = 0;
  uint64_t xmlSize = 0;        // low 56 bits of the resource word at 72
  int64_t xmlOffset = 0;
  uint64_t xmlUncompressed = 0;
  uint64_t integritySize = 0;  // low 56 bits of the resource word at 124
};
core::Result<Header> parseHeader(std::string_view bytes208);
core::Result<Compression> compressionFromFlags(uint32_t flags);
core::Result<std::string> decodeUTF16LE(std::string_view bytes);
int64_t atoiOrZero(std::string_view text);
std::string archName(std::string_view arch);

}  // namespace corvane::wimmeta
