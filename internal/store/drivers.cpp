// Driver packs: intake of an upload (ZIP, or CAB converted to ZIP), the ZIP checks,
// model matching, and the drivers.json file.

#include <zip.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <set>

#include "internal/core/context.h"
#include "internal/core/files.h"
#include "internal/core/json_writer.h"
#include "internal/core/text.h"
#include "internal/fileutil/fileutil.h"
#include "internal/platform/file.h"
#include "internal/platform/fsops.h"
#include "internal/platform/sysprog.h"
#include "internal/store/records.h"
#include "internal/store/store.h"
#include "internal/core/scope.h"
#include "internal/platform/save.h"

namespace corvane::store {

using core::Error;
using core::Fail;
using core::Ok;
using core::Result;
using core::Status;

namespace {

// Builds a refusal whose text is the sentinel's own text, a colon and the explanation, for example
// "store: driver pack is not usable: the upload exceeds 4 GiB". The sentinel is also kept as the
// cause, so callers can recognise the refusal with `is(ErrDriverPackUnusable)` instead of
// comparing text. Plain I/O failures must not go through here, since they say nothing about the
// pack.
Error unusable(std::string explanation) {
  return Error::WithCause(fmt::format("{}: {}", ErrDriverPackUnusable.text(), explanation), Error(ErrDriverPackUnusable));
}

std::string zipErrorText(int code) {
  zip_error_t ze;
  zip_error_init_with_code(&ze, code);
  std::string s = zip_error_strerror(&ze);
  zip_error_fini(&ze);
  // The text belongs to `ze`, so it is copied into `s` before zip_error_fini releases it.
  return s;
}

// Copies a file to a new owner-only file.
Status copyPrivate(const std::string& src, const std::string& dst) {
  ASSIGN_OR_RETURN(auto in, platform::InputFile::Open(src));
  // Exclusive creation fails when `dst` already exists, so the copy never lands in a file somebody
  // else made.
  ASSIGN_OR_RETURN(auto out, platform::OutputFile::Create(dst, 0600, platform::OutputFile::Open::kExclusive));
  auto st = streamToFile(SourceFromFd(in.fd()), out.fd(), dst);
  (void)in.close();
  Status res = st ? Ok() : Status(Fail(st.error()));
  // A failed close can mean lost data, so it fails the copy too. An earlier streaming error wins,
  // because it is the root cause.
  if (auto closed = out.close(); !closed && res) res = closed;
  return res;
}

// The little-endian readers build values byte by byte, so they depend on neither host byte order
// nor alignment: bytes 34 12 give 0x1234. The caller must have checked that enough bytes follow
// `p`.
uint16_t le16(const unsigned char* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
// The upper half is widened before the shift; a uint16_t would be promoted to a signed int and
// could overflow.
uint32_t le32(const unsigned char* p) { return le16(p) | (static_cast<uint32_t>(le16(p + 2)) << 16); }
uint64_t le64(const unsigned char* p) { return le32(p) | (static_cast<uint64_t>(le32(p + 4)) << 32); }

// Fills the buffer completely or fails. A read may return fewer bytes than asked, so the loop
// advances by what came, and a zero-byte read before `n` is used up is an error. `path` serves the
// messages only.
Status preadAll(int fd, void* buf, size_t n, uint64_t off, const std::string& path) {
  auto* p = static_cast<char*>(buf);
  while (n > 0) {
    auto r = platform::ReadAt(fd, p, n, static_cast<int64_t>(off));
    if (!r) return Fail(platform::RetellSystemError(r.error(), "read", path));
    if (*r == 0) return Fail(core::Errorf("read {}: unexpected end", path));
    p += *r;
    n -= *r;
    off += *r;
  }
  return Ok();
}

// Errors read "write <path>: <reason>".
Status pwriteAll(int fd, const void* buf, size_t n, uint64_t off, const std::string& path) {
  auto written = platform::WriteAt(fd, std::string_view(static_cast<const char*>(buf), n), static_cast<int64_t>(off));
  if (!written) return Fail(platform::RetellSystemError(written.error(), "write", path));
  return Ok();
}

// Sets the DOS time and date of every entry to 0, in the central directory and in
// each local header: libzip always writes a time, and the packs carry none.
Status clearZipTimes(const std::string& path) {
  // Works in place on the finished ZIP. Zeros replace fields of the same size, so no offset or
  // length in the archive changes.
  ASSIGN_OR_RETURN(auto file, platform::OutputFile::Create(path, 0, platform::OutputFile::Open::kUpdate));
  const int fd = file.fd();
  ASSIGN_OR_RETURN(auto status, platform::StatPath(path));
  uint64_t size = static_cast<uint64_t>(status.size);
  // The end record is 22 bytes plus a comment of at most 65535, so it must begin within the last
  // 65557 bytes.
  uint64_t tailLen = std::min<uint64_t>(size, 22 + 65535);
  std::vector<unsigned char> tail(tailLen);
  TRY(preadAll(fd, tail.data(), tail.size(), size - tailLen, path));
  size_t eocd = std::string::npos;
  // Scans backwards from the last position where a whole 22-byte record fits. The decrement sits
  // in the condition, hence the + 1: with a 22-byte tail `i` starts at 1 and index 0 is the one
  // tested. A tail under 22 bytes skips the loop.
  for (size_t i = tailLen >= 22 ? tailLen - 22 + 1 : 0; i-- > 0;) {
    if (le32(&tail[i]) == 0x06054b50) {
      eocd = i;
      break;
    }
  }
  if (eocd == std::string::npos) return Fail(core::Errorf("{}: no end of central directory", path));
  uint64_t entries = le16(&tail[eocd + 10]);
  uint64_t cdSize = le32(&tail[eocd + 12]);
  uint64_t cdOff = le32(&tail[eocd + 16]);
  uint64_t eocdAt = size - tailLen + eocd;
  // A field filled with ones means the real value is in the ZIP64 end record. Its 20-byte locator
  // stands directly before the ordinary end record, and the size test keeps `eocdAt - 20` from
  // going below zero.
  if ((entries == 0xffff || cdSize == 0xffffffff || cdOff == 0xffffffff) && eocdAt >= 20) {
    unsigned char loc[20];
    TRY(preadAll(fd, loc, sizeof loc, eocdAt - 20, path));
    // Without a locator the values of the ordinary record stand as they are, since 65535 entries
    // is also a legal plain count.
    if (le32(loc) == 0x07064b50) {
      unsigned char z[56];
      TRY(preadAll(fd, z, sizeof z, le64(loc + 8), path));
      if (le32(z) != 0x06064b50) return Fail(core::Errorf("{}: bad zip64 end record", path));
      entries = le64(z + 32);
      cdSize = le64(z + 40);
      cdOff = le64(z + 48);
    }
  }
  if (cdOff + cdSize > size) return Fail(core::Errorf("{}: bad central directory", path));
  std::vector<unsigned char> cd(cdSize);
  TRY(preadAll(fd, cd.data(), cd.size(), cdOff, path));
  size_t p = 0;
  static const unsigned char zero[4] = {0, 0, 0, 0};
  for (uint64_t i = 0; i < entries; ++i) {
    // The signature is checked at each step, because `p` comes from the lengths of the entry
    // before; a wrong length shows up here before anything is overwritten at a false place.
    if (p + 46 > cd.size() || le32(&cd[p]) != 0x02014b50) return Fail(core::Errorf("{}: bad central directory", path));
    // Time and date are two adjacent 16-bit fields, at offset 12 in a central entry and at offset
    // 10 in a local header, so four zero bytes clear both. This one changes the buffer; the file
    // gets it at the end.
    std::memset(&cd[p + 12], 0, 4);
    uint16_t nameLen = le16(&cd[p + 28]), extraLen = le16(&cd[p + 30]), commentLen = le16(&cd[p + 32]);
    if (p + 46 + nameLen + extraLen + commentLen > cd.size()) return Fail(core::Errorf("{}: bad central directory", path));
    uint64_t local = le32(&cd[p + 42]);
    if (local == 0xffffffff) {
      // The ZIP64 extra field lists the sizes that overflowed, then the offset.
      size_t e = p + 46 + nameLen, end = e + extraLen;
      while (e + 4 <= end) {
        uint16_t id = le16(&cd[e]), len = le16(&cd[e + 2]);
        if (id == 0x0001) {
          size_t f = e + 4;
          // Sizes precede the offset only if they overflowed. With both overflowed the offset
          // begins 16 bytes into the field's data, with neither it begins at once.
          if (le32(&cd[p + 24]) == 0xffffffff) f += 8;
          if (le32(&cd[p + 20]) == 0xffffffff) f += 8;
          if (f + 8 <= e + 4 + len) local = le64(&cd[f]);
          break;
        }
        e += 4 + len;
      }
    }
    TRY(pwriteAll(fd, zero, 4, local + 10, path));
    p += 46 + nameLen + extraLen + commentLen;
  }
  // The directory goes back in one write after the local headers have been patched.
  return pwriteAll(fd, cd.data(), cd.size(), cdOff, path);
}

}  // namespace

// Both slash kinds count as separators, since cabinet names use backslashes. Any ".." component is
// refused, even one that would stay inside: "a\..\b.inf" is rejected just like "..\b.inf". An
// empty name is refused as well.
bool cabEntryEscapesFolder(std::string name) {
  std::replace(name.begin(), name.end(), '\\', '/');
  if (name.empty() || name.front() == '/') return true;
  if (name.size() >= 2 && name[1] == ':') return true;  // a drive letter
  size_t start = 0;
  // The bound is inclusive so that a trailing slash, which leaves `start` equal to the size, ends
  // in an empty component. The last component sets `start` to size + 1 and stops the loop.
  while (start <= name.size()) {
    size_t end = name.find('/', start);
    if (end == std::string::npos) end = name.size();
    if (name.compare(start, end - start, "..") == 0 && end - start == 2) return true;
    start = end + 1;
  }
  return false;
}

// Looks at the leading bytes alone. An empty result means ZIP, which CreateDriver relies on: "cab"
// is converted and any other non-empty kind is refused. "PK" is just a hint, and
// InspectDriverPackZip decides whether the archive really opens.
std::string ClassifyDriverUpload(std::string_view first) {
  if (core::HasPrefix(first, "PK")) return "";
  if (core::HasPrefix(first, "MSCF")) return "cab";
  if (core::HasPrefix(first, "MZ")) return "exe";
  return "unknown";
}

// An executable gets its own advice because the user can still extract it; any other kind gets the
// general text.
Error DriverUploadRejection(std::string_view kind) {
  if (kind == "exe") {
    return unusable(
        "this is a Windows executable, not a driver pack. Vendor installers are not run by the Kelm. Extract it "
        "first - most Dell packages accept \"<package>.exe /s /e=C:\\drivers\" - then zip the extracted folders and "
        "upload that");
  }
  return unusable(
      "the upload is not a ZIP archive. A driver pack is a ZIP of the extracted .inf/.sys/.cat driver folders");
}

// Returns the number of .inf files, which becomes the record's INFCount. An archive that cannot be
// opened and one without .inf files are both refused as unusable. No entry is unpacked; the names
// alone decide.
Result<int64_t> InspectDriverPackZip(const std::string& zipPath) {
  int code = 0;
  zip_t* za = zip_open(zipPath.c_str(), ZIP_RDONLY, &code);
  if (za == nullptr) {
    return Fail(unusable(fmt::format("the upload is not a readable ZIP archive ({})", zipErrorText(code))));
  }
  int64_t infs = 0;
  zip_int64_t n = zip_get_num_entries(za, 0);
  for (zip_int64_t i = 0; i < n; ++i) {
    // Raw names come back as stored, without a character set conversion. Matching the ending needs
    // no more than ASCII.
    const char* raw = zip_get_name(za, static_cast<zip_uint64_t>(i), ZIP_FL_ENC_RAW);
    if (raw == nullptr) continue;
    std::string name = raw;
    std::replace(name.begin(), name.end(), '\\', '/');
    if (core::HasPrefix(name, "./")) name.erase(0, 2);
    // A trailing slash marks a folder, so "folder.inf/" does not count as a driver file.
    if (name.empty() || name.back() == '/') continue;
    std::string_view last = name;
    if (auto slash = last.rfind('/'); slash != std::string_view::npos) last.remove_prefix(slash + 1);
    auto dot = last.rfind('.');
    // Compares from the last dot of the last path component, ignoring case: "Net/NET.INF" counts,
    // "x.inf.bak" does not.
    if (dot != std::string_view::npos && core::EqualFold(last.substr(dot), ".inf")) ++infs;
  }
  // Releases the handle without writing. It comes before the check on `infs`, so both ways out
  // have freed it.
  zip_discard(za);
  if (infs == 0) {
    return Fail(unusable(
        "the ZIP contains no .inf files, so it would install no drivers. Extract the vendor's driver pack and zip "
        "the folders that contain the .inf/.sys/.cat files"));
  }
  return infs;
}

// Reads the file table of a cabinet without unpacking anything, so that names can be judged before
// the extractor runs. The names are returned as raw bytes in table order.
Result<std::vector<std::string>> cabEntryNames(const std::string& cabPath) {
  ASSIGN_OR_RETURN(auto f, platform::InputFile::Open(cabPath));
  // Reads `n` bytes at `at`: false when the file ends before them.
  auto readAt = [&](void* buf, size_t n, uint64_t at) -> bool {
    auto* p = static_cast<char*>(buf);
    while (n > 0) {
      auto got = f.readAt(p, n, static_cast<int64_t>(at));
      if (!got || *got == 0) return false;
      p += *got;
      n -= *got;
      at += *got;
    }
    return true;
  };
  unsigned char h[36];
  if (!readAt(h, sizeof h, 0) || std::memcmp(h, "MSCF", 4) != 0) return Fail(Error("not a cabinet file"));
  auto u16 = [](const unsigned char* p) { return static_cast<uint32_t>(p[0] | (p[1] << 8)); };
  auto u32 = [](const unsigned char* p) {
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
           (static_cast<uint32_t>(p[3]) << 24);
  };
  // The header gives the offset of the first file entry and the number of entries. Each entry is
  // 16 fixed bytes followed by a zero-terminated name, so the next one can be found only by
  // reading this name to its end.
  uint64_t at = u32(h + 16);
  uint32_t cFiles = u16(h + 28);
  std::vector<std::string> names;
  for (uint32_t i = 0; i < cFiles; ++i) {
    unsigned char fixed[16];
    if (!readAt(fixed, sizeof fixed, at)) return Fail(Error("truncated cabinet file"));
    at += sizeof fixed;
    std::string name;
    for (;;) {
      char c = 0;
      if (!readAt(&c, 1, at++)) return Fail(Error("truncated cabinet file"));
      if (c == 0) break;
      // Bounds a name whose terminator is missing. 1024 characters are accepted; one more before
      // the zero is an error.
      if (name.size() >= 1024) return Fail(Error("cabinet file name too long"));
      name += c;
    }
    names.push_back(std::move(name));
  }
  return names;
}

platform::Command cabExpandCommand(const std::string& cabPath, const std::string& expandedDir) {
  platform::Command cmd = platform::CabExpandCommand(cabPath, expandedDir);
  // Stops an extractor that hangs. ConvertCabToDriverZip passes a background context, so this
  // timeout is what bounds the run.
  cmd.timeout = std::chrono::minutes(10);
  return cmd;
}

// Collects the files first and writes the ZIP afterwards, so a folder over the limit is refused
// before `zipPath` is touched. Order and times are fixed, which lets the same cabinet yield the
// same bytes; sameDriverPack depends on that to spot a repeated CAB upload.
Status zipDirectory(const std::string& folder, const std::string& zipPath, int64_t limitBytes) {
  // Files in lexical order of their paths, folder by folder.
  std::vector<std::pair<std::string, std::string>> files;  // relative name, full path
  int64_t total = 0;
  // A std::function because the lambda calls itself for subfolders. `rel` is the path inside the
  // ZIP and is empty at the top, so "Net" below the top becomes "Net" and its file "Net/e1d.inf".
  std::function<Status(const std::string&, const std::string&)> walk = [&](const std::string& dir,
                                                                          const std::string& rel) -> Status {
    auto listed = platform::ListDir(dir);
    if (!listed) return Fail(core::Errorf("walk {}: {}", dir, platform::SystemWords(listed.error())));
    std::vector<std::string> names = std::move(*listed);
    std::sort(names.begin(), names.end());
    for (const auto& name : names) {
      std::string path = core::JoinPath(dir, name);
      std::string childRel = rel.empty() ? name : rel + "/" + name;
      // Looks at the link itself, not its target, so a link is neither a folder nor a regular file
      // here and is left out.
      auto st = platform::LinkStatPath(path);
      if (!st) return Fail(core::Errorf("walk {}: {}", path, platform::SystemWords(st.error())));
      if (st->isDir()) {
        TRY(walk(path, childRel));
      } else if (st->isRegular()) {
        total += st->size;
        // Counts uncompressed sizes, and the limit itself is allowed: two files of 600 bytes pass
        // with a limit of 1200 and fail with 1199.
        if (total > limitBytes) return Fail(unusable("the expanded CAB exceeds 8 GiB"));
        std::replace(childRel.begin(), childRel.end(), '\\', '/');
        files.emplace_back(childRel, path);
      }
      // Links and special files are never followed out of the folder.
    }
    return Ok();
  };
  TRY(walk(folder, ""));

  if (files.empty()) {
    // libzip writes no file for an archive without entries.
    static const char kEmpty[22] = {'P', 'K', 5, 6};
    return platform::SaveFile(zipPath, std::string_view(kEmpty, sizeof kEmpty), {.mode = 0666});
  }
  int code = 0;
  // Truncation matters: CreateDriver passes one path for input and output, so the uploaded cabinet
  // still lies at `zipPath` at this point.
  zip_t* za = zip_open(zipPath.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &code);
  if (za == nullptr) return Fail(core::Errorf("create zip {}: {}", zipPath, zipErrorText(code)));
  for (const auto& [name, path] : files) {
    zip_source_t* src = zip_source_file(za, path.c_str(), 0, -1);
    zip_int64_t idx = src ? zip_file_add(za, name.c_str(), src, ZIP_FL_ENC_UTF_8) : -1;
    if (idx < 0) {
      // libzip takes over the source only when the add succeeds, so a source that was refused must
      // be freed here.
      if (src) zip_source_free(src);
      // The message is built before the discard, because its text belongs to `za`.
      Error e = core::Errorf("add {} to zip: {}", name, zip_strerror(za));
      zip_discard(za);
      return Fail(e);
    }
    zip_set_file_compression(za, static_cast<zip_uint64_t>(idx), ZIP_CM_DEFLATE, 0);
    zip_file_set_dostime(za, static_cast<zip_uint64_t>(idx), 0, 0, 0);
  }
  // libzip reads the source files and writes the archive during the close, so the expanded folder
  // must exist until then. A failed close leaves the handle open, hence the discard.
  if (zip_close(za) != 0) {
    Error e = core::Errorf("write zip {}: {}", zipPath, zip_strerror(za));
    zip_discard(za);
    return Fail(e);
  }
  return clearZipTimes(zipPath);
}

Status ConvertCabToDriverZip(const std::string& cabPath, const std::string& zipPath, const DriverLimits& limits) {
  ASSIGN_OR_RETURN(std::string work, core::MakeTempDir(platform::TempDir(), "cvn-driver-cab-"));
  // The working folder goes when the conversion ends, however it ends.
  core::ScopeGuard cleanup([&] { (void)core::RemoveAll(work); });
  std::string pack = core::JoinPath(work, "pack.cab");
  std::string expanded = core::JoinPath(work, "expanded");
  // Everything after this works on the private copy. The names that are checked and the cabinet
  // that is expanded are thus the same file, and the output may replace the upload in place.
  TRY(copyPrivate(cabPath, pack));
  TRY(platform::MakeDir(expanded, 0755));

  // Entry names come from the upload: one that points outside the folder is refused
  // before any extractor sees it.
  auto names = cabEntryNames(pack);
  if (!names) return Fail(unusable(fmt::format("expanding the CAB failed: {}", names.error().message())));
  for (const auto& n : *names) {
    if (cabEntryEscapesFolder(n)) {
      return Fail(unusable(fmt::format("expanding the CAB failed: entry {} points outside its folder", core::Quote(n))));
    }
  }

  platform::RunResult run = platform::RunProgram(core::Context::Background(), cabExpandCommand(pack, expanded));
  if (!run.status) {
    std::string out(core::TrimSpace(run.output));
    // The extractor's own output explains more than an exit status, which serves only when the
    // program printed nothing.
    if (out.empty()) out = run.status.error().message();
    return Fail(unusable(fmt::format("expanding the CAB failed: {}", out)));
  }
  TRY(zipDirectory(expanded, zipPath, limits.expandedBytes));
  // The count is dropped here; CreateDriver inspects the stored file again to obtain it.
  TRY(InspectDriverPackZip(zipPath));
  return Ok();
}

// Two packs are the same when digest and model set both agree. Models are compared trimmed, in
// lower case, without order or repeats, as MatchDrivers would see them: "OptiPlex", "Latitude
// 5440" equals "LATITUDE 5440 ", " optiplex". An empty digest equals nothing, since it identifies
// no content.
bool sameDriverPack(const DriverPack& a, const DriverPack& b) {
  if (!core::AsciiEqualFold(a.SHA256, b.SHA256) || a.SHA256.empty()) return false;
  auto patterns = [](const DriverPack& d) {
    std::set<std::string> out;
    for (const auto& m : d.Models) out.insert(core::ToLower(core::TrimSpace(m)));
    return out;
  };
  return patterns(a) == patterns(b);
}

Result<HashedCopy> driverFileIdentity(const std::string& path) {
  ASSIGN_OR_RETURN(auto d, fileutil::SHA256File(path));
  return HashedCopy{d.bytes, d.sha256};
}

// --- Store methods ----------------------------------------------------------------------

Result<DriverPack> Store::CreateDriver(const std::string& name, const std::vector<std::string>& models,
                                       const std::string& createdBy, const ByteSource& upload) {
  // The slow work, from spooling to the rename, runs without the store's lock. Until the rename
  // the data lives under the ".part" name, and each failure in that phase removes it through
  // `fail`.
  ASSIGN_OR_RETURN(std::string id, newID());
  std::string final = driverZipPath(id);
  // The upload is spooled under the ZIP's working name and never held in memory.
  std::string part = final + ".part";
  ASSIGN_OR_RETURN(auto out, platform::OutputFile::Create(part, 0666, platform::OutputFile::Open::kTruncate));
  auto spooled = streamToFile(upload, out.fd(), part, opts_.driverLimits.uploadBytes, 8);
  Status st = spooled ? Ok() : Status(Fail(spooled.error()));
  // The spool is closed before it is inspected or converted, and a close error counts unless
  // streaming already failed.
  if (auto closed = out.close(); !closed && st) st = closed;
  auto fail = [&](Error e) {
    (void)platform::RemoveFile(part);
    return Fail(std::move(e));
  };
  if (!st) return fail(st.error());
  if (spooled->overLimit) return fail(unusable("the upload exceeds 4 GiB"));

  std::string kind = ClassifyDriverUpload(spooled->first);
  // Taken while the upload was spooled, so a ZIP need not be read again. A converted CAB replaces
  // it below, because size and digest must describe the stored file.
  HashedCopy identity{spooled->bytes, spooled->sha256};
  if (kind == "cab") {
    if (auto c = ConvertCabToDriverZip(part, part, opts_.driverLimits); !c) return fail(c.error());
    auto ident = driverFileIdentity(part);
    if (!ident) return fail(ident.error());
    identity = *ident;
  } else if (!kind.empty()) {
    return fail(DriverUploadRejection(kind));
  }
  auto infs = InspectDriverPackZip(part);
  if (!infs) return fail(infs.error());
  // On disk before the table that lists it.
  if (auto synced = platform::SyncFile(part); !synced) return fail(synced.error());
  // The final name appears only after the content has been checked and synced.
  if (auto r = ops_.Rename(part, final); !r) return fail(r.error());
  (void)platform::SyncDir(platform::PathParent(final));

  DriverPack d;
  d.ID = id;
  d.Name = name;
  for (const auto& m : models) {
    std::string t(core::TrimSpace(m));
    if (!t.empty()) d.Models.push_back(std::move(t));
  }
  // No usable model means the pack fits any PC, so blank input such as " " is stored as "*".
  if (d.Models.empty()) d.Models.push_back("*");
  d.SizeBytes = identity.bytes;
  d.SHA256 = identity.sha256;
  d.CreatedAt = now();
  d.CreatedBy = createdBy;
  d.INFCount = *infs;

  std::unique_lock lk(mu_);
  // The duplicate check and the insertion run under one lock, so two simultaneous uploads of the
  // same pack cannot both pass. The ZIP already has its final name here, so a refusal has to
  // remove it.
  for (const auto& [otherID, other] : drivers_) {
    if (!sameDriverPack(other, d)) continue;
    lk.unlock();
    (void)ops_.Remove(final);
    return Fail(Error::WithCause(fmt::format("this driver pack is already stored as {} ({}), for the same models",
                                             core::Quote(other.Name), otherID),
                                 Error(ErrDriverPackExists)));
  }
  // The record is worth keeping only if drivers.json was saved; otherwise the ZIP goes too, so
  // that no file stays without a record.
  if (auto s = putSaved(drivers_, id, d, [&] { return saveDriversLocked(); }); !s) {
    lk.unlock();
    (void)ops_.Remove(final);
    return Fail(s.error());
  }
  return d;
}

// Returns copies, newest first; the caller must hold `mu_`. saveDriversLocked uses the same order,
// so drivers.json lists the newest pack first as well.
std::vector<DriverPack> Store::listDriversLocked() const {
  std::vector<DriverPack> out;
  for (const auto& [id, d] : drivers_) out.push_back(d);
  std::sort(out.begin(), out.end(), [](const DriverPack& a, const DriverPack& b) { return a.CreatedAt > b.CreatedAt; });
  return out;
}

std::vector<DriverPack> Store::ListDrivers() {
  std::lock_guard lk(mu_);
  return listDriversLocked();
}

// A pattern matches when it occurs anywhere in the model, ignoring case and outer blanks:
// "latitude" fits "Dell Latitude 5440". Only a lone "*" is a wildcard; "*latitude*" is searched
// for literally. An empty model gets just the "*" packs. The result keeps the newest-first order.
std::vector<DriverPack> Store::MatchDrivers(const std::string& model) {
  std::string m = core::ToLower(core::TrimSpace(model));
  std::vector<DriverPack> out;
  std::lock_guard lk(mu_);
  for (auto& d : listDriversLocked()) {
    bool match = std::any_of(d.Models.begin(), d.Models.end(), [&](const std::string& p) {
      std::string pat = core::ToLower(core::TrimSpace(p));
      return pat == "*" || (!pat.empty() && !m.empty() && m.find(pat) != std::string::npos);
    });
    // Moves out of the copy that listDriversLocked made, so the stored record stays whole.
    if (match) out.push_back(std::move(d));
  }
  return out;
}

Result<std::pair<File, DriverPack>> Store::OpenDriver(const std::string& id) {
  DriverPack d;
  {
    std::lock_guard lk(mu_);
    auto it = drivers_.find(id);
    if (it == drivers_.end()) return Fail(Error(ErrDriverPackNotFound));
    // The record is copied so that the file can be opened without the lock. A pack deleted in
    // between makes the open fail, and that error is reported through payloadOpenError.
    d = it->second;
  }
  std::string path = driverZipPath(id);
  auto f = platform::InputFile::Open(path);
  if (!f) return Fail(payloadOpenError(fmt::format("driver pack {}", id), f.error()));
  return std::pair<File, DriverPack>(File(std::move(*f)), std::move(d));
}

// Record first, file after, as for images.
Status Store::DeleteDriver(const std::string& id) {
  std::lock_guard lk(mu_);
  auto it = drivers_.find(id);
  if (it == drivers_.end()) return Fail(Error(ErrDriverPackNotFound));
  // Kept aside so that either failure below can put the record back.
  DriverPack record = std::move(it->second);
  drivers_.erase(it);
  if (auto st = saveDriversLocked(); !st) {
    drivers_[id] = std::move(record);
    return st;
  }
  // A ZIP that is already gone counts as deleted, which lets a record without a file be cleared.
  // Any other failure restores the record in memory and tries to save it again, and the caller
  // gets the removal error.
  if (auto st = ops_.Remove(driverZipPath(id)); !st && !st.error().isNotExist()) {
    drivers_[id] = std::move(record);
    (void)saveDriversLocked();
    return st;
  }
  return Ok();
}

Status Store::loadDrivers() {
  ASSIGN_OR_RETURN(auto rows, loadRecords(driversPath(), "DriverPack", driversPath(), checkDriverRecord));
  bool filled = false;
  for (auto& row : rows) {
    DriverPack d = protocol::DriverPackFromJSON(row);
    row = {};  // each record's tree goes as its copy comes
    // Records without a digest or a positive size are completed from the ZIP. If the ZIP cannot be
    // read, the record is loaded as it stands, so one missing file does not keep the store from
    // opening.
    if (core::TrimSpace(d.SHA256).empty() || d.SizeBytes <= 0) {
      if (auto ident = driverFileIdentity(driverZipPath(d.ID))) {
        d.SizeBytes = ident->bytes;
        d.SHA256 = ident->sha256;
        filled = true;
      }
    }
    drivers_[d.ID] = std::move(d);
  }
  // Saved once after the loop, when all records are in `drivers_`; a save inside the loop would
  // write a list that lacks the rest.
  if (filled) {
    if (auto st = saveDriversLocked(); !st) {
      return Fail(core::Wrapf(st.error(), "store: save migrated driver integrity metadata: {}", st.error().message()));
    }
  }
  return Ok();
}

// Writes the whole list each time. With `into` the text joins that save set and nothing is written
// here; otherwise the file is saved at once. The caller must hold `mu_`.
Status Store::saveDriversLocked(platform::SaveSet* into) {
  core::json::Writer w(true);
  w.beginArray();
  for (const auto& d : listDriversLocked()) protocol::ToJSON(w, d);
  w.endArray();
  if (into != nullptr) return into->Add(driversPath(), w.str());
  return platform::SaveFile(driversPath(), w.str());
}

}  // namespace corvane::store
