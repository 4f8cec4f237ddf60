// Boot-media sets: where each architecture's set lies, what it has and lacks,
// and whether its loaders and manifests are the reviewed ones.
#include <algorithm>
#include <functional>
#include <span>

#include <boost/json/value.hpp>

#include "internal/core/files.h"
#include "internal/core/json.h"
#include "internal/core/text.h"
#include "internal/fileutil/fileutil.h"
#include "internal/pxe/media_internal.h"
#include "internal/platform/file.h"

namespace corvane::pxe {

namespace {

// The order of a list is the order in which its files are checked and reported as missing. The
// pinned names of an architecture must all be on its list, because validateReviewedAssets relies
// on absent files having been reported from it.
const std::vector<std::string> kAMD64Structured = {"undionly.kpxe", "ipxe-shim.efi", "ipxe.efi", "wimboot",
                                                    "bootmgfw.efi",  "boot.sdi",      "BCD",      "boot.wim"};
// Lacks undionly.kpxe, the legacy BIOS loader, which has no place on ARM64.
const std::vector<std::string> kARM64Structured = {"ipxe-shim.efi", "ipxe.efi", "wimboot", "bootmgfw.efi",
                                                    "boot.sdi",      "BCD",      "boot.wim"};
// The flat layout does not require ipxe-shim.efi.
const std::vector<std::string> kAMD64Legacy = {"undionly.kpxe", "ipxe.efi", "wimboot", "bootmgfw.efi",
                                                "boot.sdi",      "BCD",      "boot.wim"};

constexpr std::string_view kAssetManifest = "asset-manifest.json";
// A name for reports and messages, with a forward slash on every platform. The path on disk is
// joined from its parts.
constexpr std::string_view kBuildManifest = "Corvane/build-manifest.json";

// Guards the pointer and not the table. Tables are const once published, so a caller that has its
// shared pointer can read without the lock.
std::mutex gPinsMu;
std::shared_ptr<const PinTable> gPins;

// These names get their PE machine field checked. The others, such as boot.sdi and BCD, are
// checked for presence here and partly by hash later.
bool isPEArchitectureAsset(std::string_view name) {
  return name == "ipxe-shim.efi" || name == "ipxe.efi" || name == "wimboot" || name == "bootmgfw.efi";
}

// An empty pin or digest never matches.
bool digestEqual(std::string_view a, std::string_view b) {
  // Hex digits compare without regard to case, so "AB12" matches "ab12".
  return !a.empty() && !b.empty() && core::AsciiEqualFold(a, b);
}

// An unknown architecture and an unknown file both give an empty string, which digestEqual then
// refuses.
std::string pinFor(const PinTable& t, std::string_view arch, std::string_view name) {
  auto a = t.files.find(std::string(arch));
  if (a == t.files.end()) return {};
  auto f = a->second.find(std::string(name));
  return f == a->second.end() ? std::string() : f->second;
}

bool dirExists(const std::string& path) {
  auto st = platform::StatPath(path);
  return st && st->isDir();
}

// Keeps the order of first appearance. The linear search is fine for lists of a few names.
void appendUnique(std::vector<std::string>& list, const std::string& v) {
  if (std::find(list.begin(), list.end(), v) == list.end()) list.push_back(v);
}

// A file can fail more than one check. A wimboot with the wrong machine and the wrong hash appears
// once in InvalidFiles, with two lines in ValidationErrors.
void invalidate(MediaSet& set, const std::string& file, const std::string& reason) {
  appendUnique(set.InvalidFiles, file);
  appendUnique(set.ValidationErrors, file + ": " + reason);
}

// --- Manifest decoding: keys match without regard to case, an exact match first;
// unknown keys are ignored; a value of the wrong type fails the decoding.

using Setter = std::function<std::optional<std::string>(const boost::json::value&)>;
// Ties a key to the setter that stores its value. A setter returns an error text, or nothing on
// success.
struct FieldRule {
  std::string_view name;
  Setter set;
};

std::string typeError(const boost::json::value& v, std::string_view field, std::string_view type) {
  return fmt::format("json: cannot unmarshal {} into field {} of type {}", core::json::KindName(v), field, type);
}

std::optional<std::string> decodeObject(const boost::json::value& v, std::span<const FieldRule> fields,
                                        std::string_view what) {
  // A null where an object is expected counts as absent and leaves the fields as they were.
  if (v.is_null()) return std::nullopt;
  if (!v.is_object()) return typeError(v, what, "object");
  // Keys are taken in the order of the document and decoding stops at the first error. If "Tag"
  // and "tag" both occur, both reach the same field and the later one wins.
  for (const auto& kv : v.as_object()) {
    std::string_view key(kv.key().data(), kv.key().size());
    const FieldRule* match = nullptr;
    for (const auto& f : fields) {
      if (f.name == key) {
        match = &f;
        break;
      }
    }
    if (!match) {
      // The second pass runs only after no exact match was found, so a key in the exact spelling
      // cannot be taken by another rule that differs in case.
      for (const auto& f : fields) {
        if (core::EqualFold(f.name, key)) {
          match = &f;
          break;
        }
      }
    }
    if (!match) continue;
    if (auto err = match->set(kv.value())) return err;
  }
  return std::nullopt;
}

// The setter writes through a reference, so it must not be used after the target is gone. A null
// value leaves the target unchanged.
Setter stringField(std::string& out, std::string_view name) {
  return [&out, name](const boost::json::value& v) -> std::optional<std::string> {
    if (v.is_null()) return std::nullopt;
    if (!v.is_string()) return typeError(v, name, "string");
    out.assign(v.as_string().data(), v.as_string().size());
    return std::nullopt;
  };
}

Setter intField(int64_t& out, std::string_view name) {
  return [&out, name](const boost::json::value& v) -> std::optional<std::string> {
    if (v.is_null()) return std::nullopt;
    // Empty when the number cannot be given as a 64-bit integer, which is reported as a type
    // error.
    auto n = core::json::AsInt64(v);
    if (!n) return typeError(v, name, "int64");
    out = *n;
    return std::nullopt;
  };
}

core::Result<boost::json::value> parseManifestText(std::string_view data) {
  // Skips a UTF-8 byte order mark, which some editors put in front and which JSON does not allow.
  if (data.size() > 2 && static_cast<uint8_t>(data[0]) == 0xEF && static_cast<uint8_t>(data[1]) == 0xBB &&
      static_cast<uint8_t>(data[2]) == 0xBF) {
    data.remove_prefix(3);
  }
  core::json::ParseOptions opts;
  // Text after the first JSON value makes the file invalid.
  opts.rejectTrailing = true;
  auto v = core::json::Parse(data, opts);
  // The attached cause lets the validators tell a malformed manifest from a file that could not be
  // read.
  if (!v) return core::Fail(core::Error::WithCause("invalid JSON: " + v.error().message(), ErrInvalidJSON));
  return v;
}

core::Error decodeError(const std::string& msg) { return core::Error::WithCause("invalid JSON: " + msg, ErrInvalidJSON); }

// Created on first use and kept for the whole process, so repeated inspections share it. C++ makes
// this first creation thread-safe.
fileCache<pxeAssetManifest>& assetManifestCache() {
  static fileCache<pxeAssetManifest> c;
  return c;
}

fileCache<pxeBuildManifest>& buildManifestCache() {
  static fileCache<pxeBuildManifest> c;
  return c;
}

// --- Inspection ------------------------------------------------------------------

void validateReviewedAssets(MediaSet& set, const PinTable& pins) {
  // Holds until one pinned file is absent, has no pin or does not match. The loop carries on
  // afterwards, so one pass reports every faulty file.
  bool verified = true;
  for (const auto& name : pinnedFileNames(set.Architecture)) {
    std::string path = core::JoinPath(set.Dir, name);
    // The file is already in MissingFiles, since inspectMediaSet has gone through the full list
    // before. Only the result has to be lowered.
    if (!fileExists(path)) {
      verified = false;
      continue;
    }
    const std::string pin = pinFor(pins, set.Architecture, name);
    if (pin.empty()) {
      // Nothing can match a pin the build does not have: saying the file is wrong would send
      // the administrator after a file that is not at fault.
      invalidate(set, name, "cannot be verified: this build has no reviewed pin for it");
      verified = false;
      continue;
    }
    auto digest = cachedSHA256(path);
    // A file that cannot be hashed is treated like one with the wrong hash.
    if (!digest || !digestEqual(*digest, pin)) {
      invalidate(set, name, "SHA-256 does not match the reviewed pinned release");
      verified = false;
    }
  }
  // Sets the flag outright, so this check must run before validateAssetManifest, which can only
  // lower it.
  set.SignedChainVerified = verified;
}

void validateAssetManifest(MediaSet& set, const PinTable& pins) {
  const std::string name(kAssetManifest);
  std::string path = core::JoinPath(set.Dir, name);
  // The manifest is on none of the required lists, so its absence has to be added here.
  if (!fileExists(path)) {
    appendUnique(set.MissingFiles, name);
    set.SignedChainVerified = false;
    return;
  }
  auto m = assetManifestCache().get(path, readAssetManifest);
  if (!m) {
    invalidate(set, name, m.error().is(ErrInvalidJSON) ? "invalid JSON" : "cannot be read");
    set.SignedChainVerified = false;
    return;
  }
  const std::string wimbootPin = pinFor(pins, set.Architecture, "wimboot");
  const auto names = pinnedFileNames(set.Architecture);
  // With an incomplete pin table the comparison below could not succeed. This gives the real
  // reason instead of blaming the manifest.
  if (pins.ipxeArchive.empty() ||
      std::any_of(names.begin(), names.end(), [&](const std::string& f) { return pinFor(pins, set.Architecture, f).empty(); })) {
    invalidate(set, name, "cannot be verified: this build pins no reviewed release to check it against");
    set.SignedChainVerified = false;
    return;
  }
  // The release tags are written into the code while the hashes come from the pin table. Moving to
  // another release means changing both together.
  bool match = m->architecture == set.Architecture && m->ipxe.tag == "v2.0.0" &&
               digestEqual(m->ipxe.archive_sha256, pins.ipxeArchive) && m->wimboot.tag == "v2.9.0" &&
               digestEqual(m->wimboot.asset_sha256, wimbootPin);
  for (const auto& file : pinnedFileNames(set.Architecture)) {
    if (!match) break;
    const std::string pin = pinFor(pins, set.Architecture, file);
    int correct = 0;
    for (const auto& e : m->files) {
      // Each pinned file needs exactly one matching row. An absent row or a wrong hash gives 0 and
      // a repeated row gives 2, and either rejects the manifest. Names without a pin are not
      // looked at.
      if (e.name == file && digestEqual(e.sha256, pin)) ++correct;
    }
    match = correct == 1;
  }
  if (!match) {
    invalidate(set, name, "architecture, release provenance, or reviewed file hashes do not match");
    set.SignedChainVerified = false;
  }
}

// The size and digest have meaning only when obtained is true.
struct FileIdentity {
  bool obtained = false;
  int64_t size = 0;
  std::string sha256;
};

// Fails as a whole: if either the stat or the hash fails, obtained stays false and the callers
// treat the hash as not matching.
FileIdentity identify(const std::string& path) {
  FileIdentity id;
  auto st = platform::StatPath(path);
  if (!st) return id;
  auto digest = cachedSHA256(path);
  if (!digest) return id;
  id.obtained = true;
  id.size = st->size;
  id.sha256 = *digest;
  return id;
}

void validateBuildManifest(MediaSet& set) {
  const std::string name(kBuildManifest);
  std::string path = core::JoinPath(core::JoinPath(set.Dir, "Corvane"), "build-manifest.json");
  if (!fileExists(path)) {
    appendUnique(set.MissingFiles, name);
    return;
  }
  auto m = buildManifestCache().get(path, readBuildManifest);
  if (!m) {
    invalidate(set, name, m.error().is(ErrInvalidJSON) ? "invalid JSON" : "cannot be read");
    return;
  }
  FileIdentity wim = identify(core::JoinPath(set.Dir, "boot.wim"));
  FileIdentity mgr = identify(core::JoinPath(set.Dir, "bootmgfw.efi"));
  bool wimHashOK = wim.obtained && digestEqual(m->BootWim.Sha256, wim.sha256);
  bool mgrHashOK = mgr.obtained && digestEqual(m->PXEBootManager.Sha256, mgr.sha256);
  // A boot.wim size of 0 in the manifest counts as not stated and is accepted if the hash matches.
  // The boot manager gets no such exception: its size and its media path must both agree.
  bool match = m->Architecture == set.Architecture && wimHashOK &&
               (m->BootWim.SizeBytes == 0 || m->BootWim.SizeBytes == wim.size) &&
               m->PXEBootManager.MediaPath == "bootmgfw.efi" && mgrHashOK &&
               m->PXEBootManager.SizeBytes == mgr.size;
  if (match) {
    set.BuildManifestVerified = true;
    return;
  }
  // The manifest is named for any disagreement. The two files are named as well only if their own
  // hash differs, so a wrong architecture alone puts the blame on the manifest.
  invalidate(set, name, "Architecture, BootWim, or PXE boot-manager identity does not match the published media");
  if (!wimHashOK) invalidate(set, "boot.wim", "SHA-256 does not match Corvane/build-manifest.json");
  if (!mgrHashOK) invalidate(set, "bootmgfw.efi", "SHA-256 does not match Corvane/build-manifest.json");
}

// Collects every problem it finds instead of stopping at the first, so that an administrator sees
// the full list. The presence checks come first and the hash and manifest checks follow.
MediaSet inspectMediaSet(std::string_view architecture, const std::string& dir, std::string_view prefix, bool legacy,
                         const std::vector<std::string>& list) {
  MediaSet set;
  set.Architecture = std::string(architecture);
  set.Dir = dir;
  set.Prefix = std::string(prefix);
  set.LegacyLayout = legacy;
  // The machine values from the PE format: 0xAA64 for ARM64 and 0x8664 for x64.
  const uint16_t expected = architecture == ArchARM64 ? 0xAA64 : 0x8664;
  for (const auto& name : list) {
    std::string path = core::JoinPath(dir, name);
    // An empty file counts as missing too, because fileExists asks for a size above zero.
    if (!fileExists(path)) {
      set.MissingFiles.push_back(name);
      continue;
    }
    if (isPEArchitectureAsset(name)) {
      // An unreadable or malformed header is reported in the same way as a wrong machine.
      auto machine = cachedPEMachine(path);
      if (!machine || *machine != expected) invalidate(set, name, "PE machine must be " + set.Architecture);
    }
  }
  // The legacy layout is not checked against pins or manifests. It rests on the presence of the
  // files and on their PE machine.
  if (!legacy) {
    // One snapshot serves both checks, so a table swapped in the meantime cannot mix two sets of
    // pins.
    auto pins = activePins();
    validateReviewedAssets(set, *pins);
    validateAssetManifest(set, *pins);
    validateBuildManifest(set);
  }
  // Both lists must be empty in either layout. The structured layout also needs both verification
  // flags, which are set by the checks above.
  set.Ready = set.MissingFiles.empty() && set.InvalidFiles.empty() &&
              (legacy || (set.SignedChainVerified && set.BuildManifestVerified));
  return set;
}

// One file is enough. It searches the longer structured list, so an ipxe-shim.efi lying in the
// root counts as well.
bool hasLegacyAssets(const std::string& root) {
  return std::any_of(kAMD64Structured.begin(), kAMD64Structured.end(),
                     [&](const std::string& n) { return fileExists(core::JoinPath(root, n)); });
}

MediaSet inspectAMD64Media(const std::string& root) {
  std::string folder = core::JoinPath(root, "amd64");
  // An amd64 folder wins even when it is empty. Without a folder and without loose files, the
  // structured layout is reported too, so a fresh root lists its missing files as "amd64/wimboot"
  // and so on.
  if (dirExists(folder) || !hasLegacyAssets(root)) {
    return inspectMediaSet(ArchAMD64, folder, ArchAMD64, false, kAMD64Structured);
  }
  return inspectMediaSet(ArchAMD64, root, "", true, kAMD64Legacy);
}

// ARM64 has no flat layout to fall back on.
MediaSet inspectARM64Media(const std::string& root) {
  return inspectMediaSet(ArchARM64, core::JoinPath(root, "arm64"), ArchARM64, false, kARM64Structured);
}

using Inspector = MediaSet (*)(const std::string&);
// The order here is the order of the sets in MediaSets and so in the health answer.
const std::vector<std::pair<std::string_view, Inspector>> kInspectors = {
    {ArchAMD64, inspectAMD64Media},
    {ArchARM64, inspectARM64Media},
};

}  // namespace

// --- Pins --------------------------------------------------------------------------

std::shared_ptr<const PinTable> activePins() {
  std::lock_guard lock(gPinsMu);
  // Built on first use, unless a ScopedPinTable has already put its own table in place.
  if (!gPins) gPins = std::make_shared<PinTable>(builtInPins());
  return gPins;
}

ScopedPinTable::ScopedPinTable(PinTable table) {
  // Must come before the lock below, because activePins takes the same mutex and a std::mutex
  // cannot be locked twice by one thread.
  previous_ = activePins();
  std::lock_guard lock(gPinsMu);
  gPins = std::make_shared<PinTable>(std::move(table));
}

ScopedPinTable::~ScopedPinTable() {
  std::lock_guard lock(gPinsMu);
  // Puts back the table found at construction. Nested objects must therefore end in reverse order,
  // or an outdated table would return.
  gPins = previous_;
}

// Reports which files have a pin and which architectures can be verified in full. With the archive
// pinned and just the arm64 wimboot lacking, complete is false, files has 4 + 2 = 6 entries and
// verifiable holds amd64 alone.
ReviewedPins BuildPins() {
  auto pins = activePins();
  ReviewedPins out;
  out.complete = !pins->ipxeArchive.empty();
  for (std::string_view arch : {ArchAMD64, ArchARM64}) {
    // No architecture can be verified without the archive hash, because its asset manifest is
    // compared with it.
    bool whole = !pins->ipxeArchive.empty();
    for (const auto& name : pinnedFileNames(arch)) {
      if (pinFor(*pins, arch, name).empty()) {
        out.complete = false;
        whole = false;
      } else {
        out.files.push_back(std::string(arch) + "/" + name);
      }
    }
    if (whole) out.verifiable.emplace_back(arch);
  }
  return out;
}

std::vector<std::string> pinnedFileNames(std::string_view architecture) {
  if (architecture == ArchAMD64) return {"undionly.kpxe", "ipxe-shim.efi", "ipxe.efi", "wimboot"};
  if (architecture == ArchARM64) return {"ipxe-shim.efi", "ipxe.efi", "wimboot"};
  return {};
}

// --- Files and caches ----------------------------------------------------------------

bool fileExists(const std::string& path) {
  // Directories, empty files and paths that cannot be examined all count as absent.
  auto st = platform::StatPath(path);
  return st && st->isRegular() && st->size > 0;
}

// Brings different spellings of one path to the same key, such as "a/../b" and "b". If no absolute
// path can be formed, the given one is used.
std::string cacheKey(const std::string& path) {
  return platform::PathLexicallyNormal(platform::AbsolutePath(path).value_or(path));
}

fileCache<std::string>& sha256Cache() {
  static fileCache<std::string> c;
  return c;
}

fileCache<uint16_t>& peMachineCache() {
  static fileCache<uint16_t> c;
  return c;
}

// Keeps just the hash text of the result. A read error is handed back as an error, which the
// validators treat as a mismatch.
core::Result<std::string> cachedSHA256(const std::string& path) {
  return sha256Cache().get(path, [](const std::string& p) -> core::Result<std::string> {
    auto d = fileutil::SHA256File(p);
    if (!d) return core::Fail(d.error());
    return d->sha256;
  });
}

core::Result<uint16_t> cachedPEMachine(const std::string& path) { return peMachineCache().get(path, peMachine); }

// Reads two small pieces, the DOS header and the start of the PE header, so the size of the file
// does not matter.
core::Result<uint16_t> peMachine(const std::string& path) {
  ASSIGN_OR_RETURN(platform::InputFile f, platform::InputFile::Open(path));
  auto readAt = [&](uint8_t* buf, size_t n, int64_t off) -> bool {
    size_t got = 0;
    // A read may return fewer bytes than asked for, so it repeats until n are there. A result of
    // zero means the end of the file and fails.
    while (got < n) {
      auto r = f.readAt(buf + got, n - got, off + static_cast<int64_t>(got));
      if (!r || *r == 0) return false;
      got += *r;
    }
    return true;
  };
  uint8_t dos[64];
  if (!readAt(dos, sizeof dos, 0)) return core::Fail(core::Errorf("read {}: short DOS header", path));
  if (dos[0] != 'M' || dos[1] != 'Z') return core::Fail(core::Error("missing DOS signature"));
  // The last four bytes of the DOS header hold the position of the PE header, lowest byte first.
  // Bytes 80 00 00 00 give 0x80, so that header starts at byte 128.
  uint32_t off = uint32_t(dos[60]) | (uint32_t(dos[61]) << 8) | (uint32_t(dos[62]) << 16) | (uint32_t(dos[63]) << 24);
  // A position inside the 64-byte DOS header makes no sense, and one above 64 MiB is refused as
  // implausible.
  if (off < 64 || off > 0x4000000) return core::Fail(core::Error("invalid PE header offset"));
  uint8_t pe[6];
  if (!readAt(pe, sizeof pe, static_cast<int64_t>(off))) return core::Fail(core::Errorf("read {}: short PE header", path));
  if (pe[0] != 'P' || pe[1] != 'E' || pe[2] != 0 || pe[3] != 0) return core::Fail(core::Error("missing PE signature"));
  // The machine field follows the four signature bytes, lowest byte first: 64 86 becomes 0x8664.
  return static_cast<uint16_t>(pe[4] | (pe[5] << 8));
}

// Absent keys are no error here. Their fields keep their initial values, and validateAssetManifest
// decides whether that is acceptable.
core::Result<pxeAssetManifest> decodeAssetManifest(std::string_view data) {
  ASSIGN_OR_RETURN(boost::json::value v, parseManifestText(data));
  pxeAssetManifest m;
  // The rules hold references into m, so m is declared first and all decoding ends before it is
  // returned.
  const FieldRule ipxe[] = {{"tag", stringField(m.ipxe.tag, "ipxe.tag")},
                            {"archive_sha256", stringField(m.ipxe.archive_sha256, "ipxe.archive_sha256")}};
  const FieldRule wimboot[] = {{"tag", stringField(m.wimboot.tag, "wimboot.tag")},
                               {"asset_sha256", stringField(m.wimboot.asset_sha256, "wimboot.asset_sha256")}};
  Setter files = [&m](const boost::json::value& fv) -> std::optional<std::string> {
    if (fv.is_null()) {
      m.files.clear();
      return std::nullopt;
    }
    if (!fv.is_array()) return typeError(fv, "files", "array");
    // The list is replaced and not extended, so a second spelling of the key does not add to the
    // first one's rows.
    m.files.clear();
    for (const auto& ev : fv.as_array()) {
      pxeAssetManifest::File f;
      // Built anew for each row, because the setters point at this row's own f. They are finished
      // with it before it is moved into the list.
      const FieldRule ff[] = {{"name", stringField(f.name, "files.name")},
                              {"sha256", stringField(f.sha256, "files.sha256")}};
      if (auto err = decodeObject(ev, ff, "files")) return err;
      m.files.push_back(std::move(f));
    }
    return std::nullopt;
  };
  const FieldRule top[] = {
      {"architecture", stringField(m.architecture, "architecture")},
      {"ipxe", [&](const boost::json::value& x) { return decodeObject(x, ipxe, "ipxe"); }},
      {"wimboot", [&](const boost::json::value& x) { return decodeObject(x, wimboot, "wimboot"); }},
      {"files", files},
  };
  // A value of the wrong type also ends up as ErrInvalidJSON, so the validators report it as
  // invalid JSON.
  if (auto err = decodeObject(v, top, "manifest")) return core::Fail(decodeError(*err));
  return m;
}

// Works like decodeAssetManifest, with two nested objects and whole numbers for the sizes.
core::Result<pxeBuildManifest> decodeBuildManifest(std::string_view data) {
  ASSIGN_OR_RETURN(boost::json::value v, parseManifestText(data));
  pxeBuildManifest m;
  const FieldRule mgr[] = {{"MediaPath", stringField(m.PXEBootManager.MediaPath, "PXEBootManager.MediaPath")},
                           {"SizeBytes", intField(m.PXEBootManager.SizeBytes, "PXEBootManager.SizeBytes")},
                           {"Sha256", stringField(m.PXEBootManager.Sha256, "PXEBootManager.Sha256")}};
  const FieldRule wim[] = {{"SizeBytes", intField(m.BootWim.SizeBytes, "BootWim.SizeBytes")},
                           {"Sha256", stringField(m.BootWim.Sha256, "BootWim.Sha256")}};
  const FieldRule top[] = {
      {"Architecture", stringField(m.Architecture, "Architecture")},
      {"PXEBootManager", [&](const boost::json::value& x) { return decodeObject(x, mgr, "PXEBootManager"); }},
      {"BootWim", [&](const boost::json::value& x) { return decodeObject(x, wim, "BootWim"); }},
  };
  if (auto err = decodeObject(v, top, "manifest")) return core::Fail(decodeError(*err));
  return m;
}

core::Result<pxeAssetManifest> readAssetManifest(const std::string& path) {
  // A read error is passed on without the JSON cause, which is how the validators come to say
  // "cannot be read".
  ASSIGN_OR_RETURN(std::string data, core::ReadFile(path));
  return decodeAssetManifest(data);
}

core::Result<pxeBuildManifest> readBuildManifest(const std::string& path) {
  ASSIGN_OR_RETURN(std::string data, core::ReadFile(path));
  return decodeBuildManifest(data);
}

// --- Public operations ---------------------------------------------------------------

std::vector<MediaSet> MediaSets(const std::string& root) {
  std::vector<MediaSet> sets;
  sets.reserve(kInspectors.size());
  // Each call inspects all architectures again; the caches for hashes, PE machines and manifests
  // spare much of the repeated work.
  for (const auto& [arch, inspect] : kInspectors) sets.push_back(inspect(root));
  return sets;
}

std::optional<MediaSet> mediaSetFor(const std::string& root, std::string_view architecture) {
  for (auto& set : MediaSets(root)) {
    // Moving out is fine, since the vector is a temporary of this loop and is dropped on return.
    if (set.Architecture == architecture) return std::move(set);
  }
  return std::nullopt;
}

bool anyMediaReady(const std::string& root) {
  for (const auto& set : MediaSets(root)) {
    if (set.Ready) return true;
  }
  return false;
}

// Turns the findings into one flat list for display. A file that is both missing and invalid
// appears twice, once plain and once with the suffix.
std::vector<std::string> MissingAssetsFromSets(const std::vector<MediaSet>& sets) {
  std::vector<std::string> out;
  auto named = [](const MediaSet& set, std::string name) {
    // A set in the legacy layout has no prefix and gives "wimboot", where a structured one gives
    // "amd64/wimboot".
    std::string full = set.Prefix.empty() ? name : set.Prefix + "/" + name;
    std::replace(full.begin(), full.end(), '\\', '/');
    return full;
  };
  for (const auto& set : sets) {
    for (const auto& f : set.MissingFiles) out.push_back(named(set, f));
    for (const auto& f : set.InvalidFiles) out.push_back(named(set, f) + " (failed trust or architecture validation)");
  }
  return out;
}

// An unknown architecture gives an empty list, so httpAssetAllowed would allow no file for it.
std::vector<std::string> RequiredAssetsForArch(std::string_view architecture) {
  if (architecture == ArchAMD64) return kAMD64Structured;
  if (architecture == ArchARM64) return kARM64Structured;
  return {};
}

// The list for the legacy layout; structured sets use RequiredAssetsForArch.
std::vector<std::string> RequiredAssets() { return kAMD64Legacy; }

}  // namespace corvane::pxe
