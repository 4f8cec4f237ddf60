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
// A file whose header places a resource past its own end, or that ends within the
// header: a copy or transfer that stopped early.
inline const core::ErrorValue errCutShort{"the file is cut short"};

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
// Whether the file holds everything its header places: the lookup table, the XML
// data, the boot metadata and the integrity table each end within the file. A file
// shorter than the header, or one a resource runs past the end of, fails with
// errCutShort, naming what is missing; a header that cannot be read or is not a
// WIM's fails as ReadHeader does.
core::Status CheckWhole(const std::string& path);

// Internal steps, exposed for tests.
struct Header {
  uint32_t headerSize = 0;
  uint32_t flags = 0;
  uint32_t imageCount = 0;
  uint64_t xmlSize = 0;        // low 56 bits of the resource word at 72
  int64_t xmlOffset = 0;
  uint64_t xmlUncompressed = 0;
  uint64_t integritySize = 0;  // low 56 bits of the resource word at 124
  // Where the header places its resources: stored size (low 56 bits) and offset.
  uint64_t lookupSize = 0, lookupOffset = 0;  // at 48
  uint64_t bootSize = 0, bootOffset = 0;      // at 96
  uint64_t integrityOffset = 0;               // at 132
};
core::Result<Header> parseHeader(std::string_view bytes208);
// errCutShort when a resource of `h` with a stored size ends past `fileSize`.
core::Status checkResourcesFit(const Header& h, uint64_t fileSize);
core::Result<Compression> compressionFromFlags(uint32_t flags);
core::Result<std::string> decodeUTF16LE(std::string_view bytes);
int64_t atoiOrZero(std::string_view text);
std::string archName(std::string_view arch);

}  // namespace corvane::wimmeta
