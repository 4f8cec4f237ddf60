/*
 * Supplies the parts a configuration backup is built from: the table of files to include, the JSON
 * manifest that describes them, size-limited copying, SHA-256 hashing and a ZIP writer. The ZIP
 * writer works on a caller's file descriptor and takes one entry at a time, as begin, any number
 * of writes, then end, with close once after the last entry. Output gathers in a buffer and is
 * written at explicit offsets, because each entry's header is patched after its data is known.
 * Errors travel as Status or Result values, and a failed step should end the archive.
 */
#include "internal/server/backup/archive.h"

#include <zlib.h>

#include <memory>

#include <openssl/evp.h>

#include "internal/core/files.h"
#include "internal/core/json_writer.h"
#include "internal/core/text.h"

namespace corvane::server {

using core::Errorf;
using core::Fail;

// Each row ties a path inside the archive to a path on disk, with a default text and a file mode.
// Private material such as keys and auth.json has mode 0600, while the certificate is 0644. An
// empty root gives empty disk paths instead of names relative to the working directory.
std::vector<backupFilePolicy> backupPolicies(const std::string& dataDir, const std::string& storeRoot) {
  auto d = [&](const char* n) { return dataDir.empty() ? std::string() : core::JoinPath(dataDir, n); };
  auto s = [&](const char* n) { return storeRoot.empty() ? std::string() : core::JoinPath(storeRoot, n); };
  return {
      {"data/config.json", d("config.json"), true, std::string("{}\n"), 0600},
      {"data/auth.json", d("auth.json"), true, std::nullopt, 0600},
      {"data/store_key", d("store_key"), true, std::nullopt, 0600},
      {"data/cert.pem", d("cert.pem"), true, std::nullopt, 0644},
      {"data/key.pem", d("key.pem"), true, std::nullopt, 0600},
      {"store/catalog.json", s("catalog.json"), true, std::string("[]\n"), 0644},
      {"data/events.ndjson", d("events.ndjson"), false, std::nullopt, 0600},
      {"data/webhook_secret", d("webhook_secret"), false, std::nullopt, 0600},
      {"store/categories.json", s("categories.json"), false, std::nullopt, 0644},
      {"store/drivers.json", s("drivers.json"), false, std::nullopt, 0644},
      {"store/profiles.json", s("profiles.json"), false, std::nullopt, 0600},
  };
}

// Built once, on first use, and never freed, so references to it stay valid even during program
// exit. The disk paths in these entries are empty because no roots are given; use it for looking
// up archive names only.
const std::map<std::string, backupFilePolicy>& backupPolicyByPath() {
  static const auto* byPath = [] {
    auto* m = new std::map<std::string, backupFilePolicy>();
    for (auto& p : backupPolicies("", "")) m->emplace(p.archivePath, p);
    return m;
  }();
  return *byPath;
}

// The entry list starts empty and is left for the caller to fill before encodeManifest.
backupManifest newBackupManifest(const std::string& serverVersion, core::Time now) {
  backupManifest m;
  m.product = "Corvane";
  m.format_version = 2;
  m.server_version = serverVersion;
  m.created_at = now;
  m.scope = "configuration-and-catalogs";
  m.excluded_payloads = {"image WIM payloads (store/images/*.wim)", "driver-pack ZIP payloads (store/drivers/*.zip)",
                         "rollback-lineage WIM payloads (store/images/*.lineage/*.wim)"};
  return m;
}

std::string encodeManifest(const backupManifest& m) {
  core::json::Writer w(true);
  w.beginObject();
  w.field("product", m.product);
  w.field("format_version", m.format_version);
  w.field("server_version", m.server_version);
  w.field("created_at", m.created_at);
  w.field("scope", m.scope);
  w.key("entries").beginArray();
  for (const auto& e : m.entries) {
    w.beginObject();
    w.field("path", e.path);
    w.field("size", e.size);
    w.field("sha256", e.sha256);
    w.field("required", e.required);
    w.endObject();
  }
  w.endArray();
  w.field("excluded_payloads", m.excluded_payloads);
  w.endObject();
  return w.take() + "\n";
}

namespace {
// An empty tag attached to errors from the destination, so that copySinkFailed can tell a failed
// write from a failed read without comparing messages.
struct sinkFailure {};
}  // namespace

// Replaces a leading operation name with a fuller one and keeps the system error codes: "read:
// reason" with op "read" and with "read /a" becomes "read /a: reason". A message without that
// prefix is kept whole after the new text.
core::Error withOp(const core::Error& e, std::string_view op, std::string_view with) {
  std::string_view text = e.message();
  std::string_view reason = core::HasPrefix(text, std::string(op) + ": ") ? text.substr(op.size() + 2) : text;
  return core::Error::FromSystem(fmt::format("{}: {}", with, reason), e.sysErrno(), e.systemCode());
}

bool copySinkFailed(const core::Error& e) { return e.as<sinkFailure>() != nullptr; }

// Copies until the source ends and returns the byte count. With limit 10 the first read asks for
// at most 11 bytes: a 10-byte source then reads 0 and succeeds, while an 11th byte ends the loop
// with an error. By then the sink has received that extra byte, so its output must be discarded on
// failure.
core::Result<int64_t> copyBounded(const ByteSink& dst, core::Reader& src, int64_t limit) {
  std::unique_ptr<char[]> buf(new char[kCopyBuffer]);
  int64_t total = 0;
  while (total <= limit) {
    // Never read more than one byte past the limit.
    size_t want = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(kCopyBuffer), limit + 1 - total));
    ASSIGN_OR_RETURN(size_t n, src.Read(std::span<char>(buf.get(), want)));
    if (n == 0) return total;
    if (auto st = dst(std::string_view(buf.get(), n)); !st) {
      return Fail(core::Error::WithCause(st.error().message(), st.error()).WithPayload(sinkFailure{}));
    }
    total += static_cast<int64_t>(n);
  }
  return Fail(core::Wrapf(core::Error(errContentExceeds), "content exceeds {}-byte limit", limit));
}

// Reads at its own position, which moves on only by the bytes actually read; after an error it
// stays where it was.
core::Result<size_t> FileReader::Read(std::span<char> buf) {
  auto n = f_.readAt(buf.data(), buf.size(), pos_);
  if (!n) return Fail(withOp(n.error(), "read", "read " + f_.path()));
  pos_ += static_cast<int64_t>(*n);
  return n;
}

struct Sha256::impl {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  ~impl() { EVP_MD_CTX_free(ctx); }
};

Sha256::Sha256() : p_(std::make_unique<impl>()) { EVP_DigestInit_ex(p_->ctx, EVP_sha256(), nullptr); }
// Defined here because destroying the unique_ptr needs the complete impl type.
Sha256::~Sha256() = default;
void Sha256::update(std::string_view data) { EVP_DigestUpdate(p_->ctx, data.data(), data.size()); }
// Finalises the digest, so call it once, after the last update. The result is 64 hex digits.
std::string Sha256::hex() {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(p_->ctx, md, &len);
  return core::HexEncode(std::string_view(reinterpret_cast<char*>(md), len));
}

// Packs UTC time into the two 16-bit DOS fields. 2024-03-15 13:45:31 gives date (44<<9)|(3<<5)|15
// = 22639 and time (13<<11)|(45<<5)|15 = 28079; seconds are stored in steps of two, so 31 becomes
// 30.
void dosDateTime(core::Time t, uint16_t& date, uint16_t& time) {
  std::tm tm = core::UtcTm(t.unixSeconds());
  // DOS dates start in 1980, so earlier times become 1 January 1980, midnight.
  if (tm.tm_year < 80) {
    date = (1 << 5) | 1;
    time = 0;
    return;
  }
  date = static_cast<uint16_t>(((tm.tm_year - 80) << 9) | ((tm.tm_mon + 1) << 5) | tm.tm_mday);
  time = static_cast<uint16_t>((tm.tm_hour << 11) | (tm.tm_min << 5) | (tm.tm_sec / 2));
}

namespace {
// ZIP numbers are little-endian. Writing byte by byte gives that on any machine: 0x04034b50 comes
// out as 50 4b 03 04.
void put16(std::string& b, uint32_t v) {
  b.push_back(static_cast<char>(v & 0xff));
  b.push_back(static_cast<char>((v >> 8) & 0xff));
}
void put32(std::string& b, uint32_t v) {
  put16(b, v & 0xffff);
  put16(b, v >> 16);
}
// Sizes and offsets go into 32-bit ZIP fields, with no ZIP64 records, so larger values must be
// refused, not cut short.
constexpr uint64_t kMax32 = 0xffffffffULL;
}  // namespace

// Kept after the entry ends, because close() repeats these values in the central directory. The
// offset is where the entry's local header starts.
struct ZipWriter::entry {
  std::string name;
  uint32_t mode = 0;
  uint16_t dosDate = 0, dosTime = 0;
  uint32_t mtime = 0;
  uint32_t crc = 0;
  uint64_t csize = 0, usize = 0;
  uint64_t offset = 0;
};

struct ZipWriter::state {
  int fd;
  // Includes the pending bytes, so it is the archive position of the next byte, not the amount
  // already on disk.
  uint64_t offset = 0;  // bytes written so far
  std::string out;      // pending bytes, flushed at 128 KiB
  std::vector<entry> entries;
  bool open = false;
  bool deflateReady = false;
  z_stream zs{};
  std::unique_ptr<unsigned char[]> zbuf{new unsigned char[kCopyBuffer]};

  // The pending bytes end at `offset`.
  core::Status flush() {
    // With offset 1000 and 200 bytes pending, the write goes to position 800. The buffer is
    // cleared only after the write succeeds.
    TRY(platform::WriteAt(fd, out, static_cast<int64_t>(offset - out.size())));
    out.clear();
    return core::Ok();
  }
  core::Status emit(std::string_view b) {
    out.append(b);
    offset += b.size();
    if (out.size() >= kCopyBuffer) return flush();
    return core::Ok();
  }
  // Feeds one chunk to zlib and emits whatever comes out, adding it to the last entry's compressed
  // size. A full output buffer means more may be waiting, so it loops; with Z_FINISH it goes on
  // until zlib reports the end of the stream.
  core::Status deflateSome(const char* data, size_t len, int flushMode) {
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data));
    zs.avail_in = static_cast<uInt>(len);
    do {
      zs.next_out = zbuf.get();
      zs.avail_out = static_cast<uInt>(kCopyBuffer);
      int rc = ::deflate(&zs, flushMode);
      if (rc == Z_STREAM_ERROR) return Fail(Errorf("zip: deflate failed"));
      size_t have = kCopyBuffer - zs.avail_out;
      entries.back().csize += have;
      TRY(emit(std::string_view(reinterpret_cast<char*>(zbuf.get()), have)));
      if (flushMode == Z_FINISH && rc == Z_STREAM_END) break;
    } while (zs.avail_out == 0 || (flushMode == Z_FINISH));
    return core::Ok();
  }
  ~state() {
    if (deflateReady) deflateEnd(&zs);
  }
};

ZipWriter::ZipWriter(int fd) : s_(std::make_unique<state>()) { s_->fd = fd; }
ZipWriter::~ZipWriter() = default;

namespace {
std::string extendedTimestamp(uint32_t mtime) {
  std::string b;
  put16(b, 0x5455);
  put16(b, 5);
  b.push_back(1);  // modification time present
  put32(b, mtime);
  return b;
}
}  // namespace

namespace {
// The Unix type bits of a regular file, as every system writes them here.
constexpr uint32_t kUnixRegularFile = 0100000;
}  // namespace

// Writes the local header with zero CRC and sizes, records the entry and readies the compressor.
// The checks come first, so a refused entry leaves nothing behind in the list.
core::Status ZipWriter::begin(const std::string& name, unsigned mode, core::Time modTime) {
  if (s_->open) return Fail(Errorf("zip: entry {} begun before the previous one ended", name));
  if (name.size() > 0xffff) return Fail(Errorf("zip: entry name too long"));
  if (s_->entries.size() >= 0xffff) return Fail(Errorf("zip: too many entries"));
  if (s_->offset > kMax32) return Fail(Errorf("zip: archive exceeds 4 GiB"));
  entry e;
  e.name = name;
  // Only the permission bits are taken from the caller; the file type is always that of a regular
  // file.
  e.mode = kUnixRegularFile | (mode & 07777);
  dosDateTime(modTime, e.dosDate, e.dosTime);
  e.mtime = static_cast<uint32_t>(modTime.unixSeconds());
  e.crc = static_cast<uint32_t>(crc32(0, nullptr, 0));
  e.offset = s_->offset;
  std::string h;
  put32(h, 0x04034b50);
  put16(h, 20);
  put16(h, 0);
  put16(h, 8);
  put16(h, e.dosTime);
  put16(h, e.dosDate);
  put32(h, 0);  // crc, sizes: completed in end()
  put32(h, 0);
  put32(h, 0);
  put16(h, static_cast<uint32_t>(name.size()));
  // Length of the extra field from extendedTimestamp: 2 bytes of tag, 2 of length, 1 of flags and
  // 4 of time. It must change if that function does.
  put16(h, 9);
  h += name;
  h += extendedTimestamp(e.mtime);
  s_->entries.push_back(std::move(e));
  // One compressor serves all entries: it is reset between them and freed in the state destructor.
  if (s_->deflateReady) {
    deflateReset(&s_->zs);
  } else {
    // Negative window bits ask for raw deflate data without the zlib header and trailer, which is
    // the form ZIP method 8 requires.
    if (deflateInit2(&s_->zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
      return Fail(Errorf("zip: deflate init failed"));
    }
    s_->deflateReady = true;
  }
  s_->open = true;
  return s_->emit(h);
}

core::Status ZipWriter::write(std::string_view data) {
  if (!s_->open) return Fail(Errorf("zip: write outside an entry"));
  entry& e = s_->entries.back();
  // The CRC and uncompressed size cover the data before compression, and the CRC carries on from
  // the previous chunk, so an entry may arrive in pieces.
  e.crc = static_cast<uint32_t>(crc32(e.crc, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size())));
  e.usize += data.size();
  if (e.usize > kMax32) return Fail(Errorf("zip: entry {} exceeds 4 GiB", e.name));
  return s_->deflateSome(data.data(), data.size(), Z_NO_FLUSH);
}

core::Status ZipWriter::end() {
  if (!s_->open) return Fail(Errorf("zip: no entry to end"));
  TRY(s_->deflateSome(nullptr, 0, Z_FINISH));
  s_->open = false;
  entry& e = s_->entries.back();
  if (e.csize > kMax32) return Fail(Errorf("zip: entry {} exceeds 4 GiB", e.name));
  // The local header may still be in the pending buffer. It must reach the file before the patch,
  // or a later flush would overwrite the patched fields with zeros.
  TRY(s_->flush());
  std::string patch;
  put32(patch, e.crc);
  put32(patch, static_cast<uint32_t>(e.csize));
  put32(patch, static_cast<uint32_t>(e.usize));
  // The CRC starts 14 bytes into the local header, after the 4-byte signature and five 2-byte
  // fields. The two sizes follow it, so one 12-byte write fills in all three.
  if (auto st = platform::WriteAt(s_->fd, patch, static_cast<int64_t>(e.offset + 14)); !st) {
    return Fail(withOp(st.error(), "write", "pwrite"));
  }
  return core::Ok();
}

// Writes the central directory and the end record, without which readers cannot open the archive.
// It does not close the descriptor, which stays with the caller.
core::Status ZipWriter::close() {
  if (s_->open) return Fail(Errorf("zip: entry still open"));
  uint64_t cdStart = s_->offset;
  if (cdStart > kMax32) return Fail(Errorf("zip: archive exceeds 4 GiB"));
  for (const auto& e : s_->entries) {
    std::string h;
    put32(h, 0x02014b50);
    put16(h, (3 << 8) | 20);  // made by Unix
    put16(h, 20);
    put16(h, 0);
    put16(h, 8);
    put16(h, e.dosTime);
    put16(h, e.dosDate);
    put32(h, e.crc);
    put32(h, static_cast<uint32_t>(e.csize));
    put32(h, static_cast<uint32_t>(e.usize));
    put16(h, static_cast<uint32_t>(e.name.size()));
    put16(h, 9);
    put16(h, 0);  // comment
    put16(h, 0);  // disk
    put16(h, 0);  // internal attributes
    // The Unix mode goes in the upper half of the external attributes: 0100644 is 0x81A4 and is
    // stored as 0x81A40000.
    put32(h, e.mode << 16);
    put32(h, static_cast<uint32_t>(e.offset));
    h += e.name;
    h += extendedTimestamp(e.mtime);
    TRY(s_->emit(h));
  }
  // Taken before the end record is emitted, so it covers the directory entries alone.
  uint64_t cdSize = s_->offset - cdStart;
  std::string eocd;
  put32(eocd, 0x06054b50);
  put16(eocd, 0);
  put16(eocd, 0);
  // The count fits 16 bits because begin() refuses an entry once 65535 exist.
  put16(eocd, static_cast<uint32_t>(s_->entries.size()));
  put16(eocd, static_cast<uint32_t>(s_->entries.size()));
  put32(eocd, static_cast<uint32_t>(cdSize));
  put32(eocd, static_cast<uint32_t>(cdStart));
  put16(eocd, 0);
  TRY(s_->emit(eocd));
  // emit() writes only when the buffer fills, so this last flush is what puts the end record in
  // the file.
  return s_->flush();
}

// Adds a whole entry from memory. If the write step fails the entry stays open, and both begin()
// and close() then refuse, so the archive has to be abandoned.
core::Status writeZipBytes(ZipWriter& zw, const std::string& name, std::string_view bytes, unsigned mode,
                           core::Time modTime) {
  TRY(zw.begin(name, mode, modTime));
  TRY(zw.write(bytes));
  return zw.end();
}

}  // namespace corvane::server
