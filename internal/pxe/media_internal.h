#pragma once
// Inner parts of the boot-media inspection, shared by the other files of the
// component and by its tests.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/core/error.h"
#include "internal/platform/file.h"
#include "internal/pxe/pxe.h"

namespace corvane::pxe {

// The reviewed pins: SHA-256 of each boot loader of the reviewed releases per
// architecture, and of the iPXE release archive they came from. An empty pin
// never matches.
struct PinTable {
  std::map<std::string, std::map<std::string, std::string>> files;  // arch -> name -> digest
  std::string ipxeArchive;
};

// The table the program was built with (pins.cpp).
const PinTable& builtInPins();
// The table in force: the built-in one unless a test replaced it.
std::shared_ptr<const PinTable> activePins();

// Replaces the pin table for as long as it lives (tests).
class ScopedPinTable {
 public:
  explicit ScopedPinTable(PinTable table);
  ~ScopedPinTable();
  ScopedPinTable(const ScopedPinTable&) = delete;
  ScopedPinTable& operator=(const ScopedPinTable&) = delete;

 private:
  std::shared_ptr<const PinTable> previous_;
};

// The names of the pinned files of an architecture, in a fixed order.
std::vector<std::string> pinnedFileNames(std::string_view architecture);

inline const core::ErrorValue ErrInvalidJSON{"invalid JSON"};

struct pxeAssetManifest {
  std::string architecture;
  struct {
    std::string tag;
    std::string archive_sha256;
  } ipxe;
  struct {
    std::string tag;
    std::string asset_sha256;
  } wimboot;
  struct File {
    std::string name;
    std::string sha256;
  };
  std::vector<File> files;
};

struct pxeBuildManifest {
  std::string Architecture;
  struct {
    std::string MediaPath;
    int64_t SizeBytes = 0;
    std::string Sha256;
  } PXEBootManager;
  struct {
    int64_t SizeBytes = 0;
    std::string Sha256;
  } BootWim;
};

// Reads a manifest whole: an optional UTF-8 byte-order mark, then one JSON value.
// A decoding failure wraps ErrInvalidJSON.
core::Result<pxeAssetManifest> readAssetManifest(const std::string& path);
core::Result<pxeBuildManifest> readBuildManifest(const std::string& path);
core::Result<pxeAssetManifest> decodeAssetManifest(std::string_view data);
core::Result<pxeBuildManifest> decodeBuildManifest(std::string_view data);

// The PE machine number of a file.
core::Result<uint16_t> peMachine(const std::string& path);
core::Result<uint16_t> cachedPEMachine(const std::string& path);

std::string cacheKey(const std::string& path);

// A small cache of values loaded from files, refreshed when a file's size or
// modification time changes. Errors are cached like values.
template <class T>
class fileCache {
 public:
  using Loader = std::function<core::Result<T>(const std::string&)>;

  core::Result<T> get(const std::string& path, const Loader& load) {
    ASSIGN_OR_RETURN(platform::FileStatus st, platform::StatPath(path));
    int64_t size = st.size;
    int64_t mtime = st.modTimeNanos;
    std::string key = cacheKey(path);
    {
      std::lock_guard lock(mu);
      auto it = entries.find(key);
      if (it != entries.end() && it->second.size == size && it->second.modTimeNS == mtime) {
        return it->second.value;
      }
    }
    core::Result<T> value = load(path);
    std::lock_guard lock(mu);
    entries.insert_or_assign(key, fileCacheEntry{size, mtime, value});
    ++loads;
    return value;
  }

  std::mutex mu;
  struct fileCacheEntry {
    int64_t size;
    int64_t modTimeNS;
    core::Result<T> value;
  };
  std::map<std::string, fileCacheEntry> entries;
  uint64_t loads = 0;  // number of loads made, for tests
};

// The process-wide caches.
fileCache<std::string>& sha256Cache();
fileCache<uint16_t>& peMachineCache();

// The set of an architecture, or nullopt.
std::optional<MediaSet> mediaSetFor(const std::string& root, std::string_view architecture);
bool anyMediaReady(const std::string& root);

// A regular file (links followed) with a size above zero.
bool fileExists(const std::string& path);

}  // namespace corvane::pxe
