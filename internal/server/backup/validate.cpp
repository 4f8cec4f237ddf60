/*
 * Unpacks a backup ZIP into a private staging folder and decides whether its contents may be
 * restored. Both public entry points wrap their input as a libzip source and then share one path:
 * name, type and size checks for each entry, a bounded and hashed copy to the stage, the manifest
 * or legacy check, and, unless integrity rules are asked for, a check of the contents. JSON is
 * parsed within a memory budget and held against static shape tables before fields are read. On
 * success the caller owns the staging folder and has to call cleanup(); on failure it is removed
 * here.
 */
#include "internal/server/backup/validate.h"

#include <zip.h>

#include <cerrno>
#include <functional>
#include <memory>
#include <set>

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "internal/core/files.h"
#include "internal/core/json.h"
#include "internal/core/scope.h"
#include "internal/core/temp_names.h"
#include "internal/core/text.h"
#include "internal/platform/file.h"
#include "internal/protocol/activity_records.h"
#include "internal/protocol/protocol.h"
#include "internal/server/access/auth.h"
#include "internal/server/library/images.h"
#include "internal/store/store.h"

namespace corvane::server {

namespace bj = boost::json;
using core::Errorf;
using core::Fail;

// --- Strict shapes ---------------------------------------------------------------------

struct jsonShape {
  // Selects the branch in `check`; `fields` matters for Object and `elem` for Array.
  enum Kind { String, Bool, Int, Time, Array, Object } kind;
  // Used in error messages and not in any comparison.
  std::string typeName;
  // The shapes are pointed to and not owned, so each must live as long as the table that names it.
  // That is why the tables below are static.
  std::vector<std::pair<std::string, const jsonShape*>> fields;
  const jsonShape* elem = nullptr;
};

namespace {

const jsonShape kStr{jsonShape::String, "string", {}, nullptr};
const jsonShape kBool{jsonShape::Bool, "bool", {}, nullptr};
const jsonShape kInt{jsonShape::Int, "int64", {}, nullptr};
const jsonShape kTime{jsonShape::Time, "time.Time", {}, nullptr};
const jsonShape kStrs{jsonShape::Array, "[]string", {}, &kStr};

// Stores the addresses it is given, so the field shapes must outlive the result.
jsonShape object(std::string type, std::vector<std::pair<std::string, const jsonShape*>> fields) {
  return jsonShape{jsonShape::Object, std::move(type), std::move(fields), nullptr};
}

// Walks value and shape together and stops at the first mismatch. For [{"id": 5}] against the
// image list it goes from array to object to the key "id", whose shape is a string, and the error
// names that field. `field` is the nearest enclosing key, and empty at the top.
core::Status check(const bj::value& v, const jsonShape& s, std::string_view field, bool allowUnknown) {
  // Null fits every shape at every depth, so a file, a row or a field may still be null after a
  // successful check. Callers must test for that before they take an object or array out of the
  // value.
  if (v.is_null()) return core::Ok();
  auto mismatch = [&] {
    return Fail(Errorf("json: cannot unmarshal {} into {}{} of type {}", core::json::KindName(v),
                       field.empty() ? "a value" : "field ", field, s.typeName));
  };
  switch (s.kind) {
    case jsonShape::String:
      if (!v.is_string()) return mismatch();
      return core::Ok();
    case jsonShape::Bool:
      if (!v.is_bool()) return mismatch();
      return core::Ok();
    case jsonShape::Int:
      if (!core::json::AsInt64(v)) return mismatch();
      return core::Ok();
    case jsonShape::Time: {
      if (!v.is_string()) return mismatch();
      auto t = core::Time::Parse(std::string_view(v.get_string()));
      // The string has to parse as a time, not only be a string; the parser's error stays wrapped
      // as the cause.
      if (!t) return Fail(core::Wrapf(t.error(), "parsing time of field {}: {}", field, t.error().message()));
      return core::Ok();
    }
    case jsonShape::Array:
      if (!v.is_array()) return mismatch();
      // Elements inherit the name of the list, so an error inside a list of strings names the list
      // and not the position.
      for (const auto& e : v.get_array()) TRY(check(e, *s.elem, field, allowUnknown));
      return core::Ok();
    case jsonShape::Object: {
      if (!v.is_object()) return mismatch();
      for (const auto& kv : v.get_object()) {
        const jsonShape* fs = nullptr;
        for (const auto& [name, shape] : s.fields) {
          // Exact comparison: a key that differs in case counts as unknown.
          if (name == kv.key()) fs = shape;
        }
        if (fs == nullptr) {
          // What lies under an unknown key is skipped whole and not checked at any depth.
          if (allowUnknown) continue;
          return Fail(Errorf("json: unknown field {}", core::Quote(kv.key())));
        }
        TRY(check(kv.value(), *fs, kv.key(), allowUnknown));
      }
      return core::Ok();
    }
  }
  return core::Ok();
}

jsonShape listOf(const jsonShape* elem, std::string type) { return jsonShape{jsonShape::Array, std::move(type), {}, elem}; }

}  // namespace

// The tables are built on the first call and then shared. Each static takes the address of the one
// before it, so the order from inner to outer shape has to stay.
const jsonShape& configShape() {
  static const jsonShape feed = object("main.FeedSource", {{"url", &kStr}, {"filename", &kStr}});
  static const jsonShape feeds = listOf(&feed, "[]main.FeedSource");
  static const jsonShape s = object(
      "main.persistedConfig",
      {{"image_store", &kStr}, {"lineage_keep", &kInt}, {"pxe_enabled", &kBool}, {"pxe_interface", &kStr},
       {"pxe_media_dir", &kStr}, {"pxe_boot_mode", &kStr}, {"server_update_mode", &kStr},
       {"auto_backup_enabled", &kBool}, {"auto_backup_directory", &kStr}, {"auto_backup_time_of_day", &kStr},
       {"auto_backup_retention", &kInt}, {"auto_update_source_dir", &kStr}, {"auto_update_time_of_day", &kStr},
       {"auto_update_feed_enabled", &kBool}, {"auto_update_feed_urls", &feeds}, {"wsus_offline_path", &kStr},
       {"wsus_server_url", &kStr}, {"webhook_enabled", &kBool}, {"webhook_url", &kStr}, {"webhook_format", &kStr},
       {"disallow_saved_tech_codes", &kBool}});
  return s;
}

const jsonShape& authShape() {
  static const jsonShape tech = object("main.techRecord", {{"id", &kStr},
                                                           {"name", &kStr},
                                                           {"code_hash", &kStr},
                                                           {"prefix", &kStr},
                                                           {"created_at", &kTime},
                                                           {"last_used", &kTime},
                                                           {"expires_at", &kTime},
                                                           {"profile_secrets", &kBool}});
  static const jsonShape techs = listOf(&tech, "[]main.techRecord");
  static const jsonShape s =
      object("main.authFile", {{"admin_salt", &kStr}, {"admin_hash", &kStr}, {"iters", &kInt}, {"techs", &techs}});
  return s;
}

// Four levels deep: an image holds a history list, which holds records, which hold string lists.
// All of them are reached by pointer from the outermost shape.
const jsonShape& imageListShape() {
  static const jsonShape rec = object(
      "ServiceRecord", {{"time", &kTime}, {"description", &kStr}, {"packages", &kStrs}, {"by", &kStr},
                        {"result", &kStr}, {"message", &kStr}, {"rolled_back_to", &kInt}, {"version", &kInt},
                        {"skipped", &kStrs}, {"removed_apps", &kStrs}, {"size_before", &kInt}, {"size_after", &kInt}});
  static const jsonShape history = listOf(&rec, "[]ServiceRecord");
  static const jsonShape img = object(
      "ImageInfo", {{"id", &kStr}, {"name", &kStr}, {"description", &kStr}, {"os_name", &kStr}, {"category", &kStr},
                    {"size_bytes", &kInt}, {"sha256", &kStr}, {"created_at", &kTime}, {"created_by", &kStr},
                    {"capture_intent", &kStr}, {"architecture", &kStr}, {"version", &kInt},
                    {"serviced_at", &kTime}, {"service_history", &history}});
  static const jsonShape s = listOf(&img, "[]ImageInfo");
  return s;
}

const jsonShape& driverListShape() {
  static const jsonShape d = object("DriverPack", {{"id", &kStr},
                                                   {"name", &kStr},
                                                   {"models", &kStrs},
                                                   {"size_bytes", &kInt},
                                                   {"sha256", &kStr},
                                                   {"created_at", &kTime},
                                                   {"created_by", &kStr},
                                                   {"inf_count", &kInt}});
  static const jsonShape s = listOf(&d, "[]DriverPack");
  return s;
}

// Password and product key fields are plain strings here, encrypted or not. Whether they decrypt
// is found out later, when the staged store is opened.
const jsonShape& profileListShape() {
  static const jsonShape p = object(
      "DeployProfile",
      {{"id", &kStr}, {"name", &kStr}, {"name_template", &kStr}, {"organization", &kStr}, {"locale", &kStr},
       {"time_zone", &kStr}, {"admin_user", &kStr}, {"admin_password", &kStr}, {"has_secrets", &kBool},
       {"domain_join_domain", &kStr}, {"domain_join_ou", &kStr}, {"domain_join_user", &kStr},
       {"domain_join_password", &kStr}, {"first_boot_cmd", &kStr}, {"after_deploy", &kStr},
       {"windows_activation", &kStr}, {"windows_product_key", &kStr}, {"next_seq", &kInt}, {"created_at", &kTime}});
  static const jsonShape s = listOf(&p, "[]DeployProfile");
  return s;
}

const jsonShape& stringListShape() { return kStrs; }

// Describes the form of the manifest alone; whether its entries agree with the staged files is for
// `validateV2Manifest` to decide.
const jsonShape& manifestShape() {
  static const jsonShape e = object("backupManifestEntry",
                                    {{"path", &kStr}, {"size", &kInt}, {"sha256", &kStr}, {"required", &kBool}});
  static const jsonShape entries = listOf(&e, "[]backupManifestEntry");
  static const jsonShape s = object("backupManifest", {{"product", &kStr},
                                                       {"format_version", &kInt},
                                                       {"server_version", &kStr},
                                                       {"created_at", &kTime},
                                                       {"scope", &kStr},
                                                       {"entries", &entries},
                                                       {"excluded_payloads", &kStrs}});
  return s;
}

// --- Reading JSON values from a file -------------------------------------------------------

namespace {

// JSON values one after another from a file, read through a 4 KiB buffer.
class valueStream {
 public:
  // The values and the parser's stack are made from `sp`.
  valueStream(platform::InputFile& f, bj::storage_ptr sp = {}) : f_(f), sp_(std::move(sp)) {}

  // The next value; none at the end of the input (only white space left).
  core::Result<std::optional<bj::value>> next() {
    core::json::TreeSink tree(sp_);
    core::json::Feeder p(tree);
    // Separates an input that has ended from a value that was cut off: running out of bytes is
    // normal before the first byte of a value, and afterwards ends the value or is an error.
    bool started = false;
    for (;;) {
      // Reads more only when the buffer is used up, so no bytes left from the last value are
      // overwritten.
      if (pos_ == len_) {
        ASSIGN_OR_RETURN(size_t n, f_.read(buf_, sizeof buf_));
        if (n == 0) {
          if (!started) return std::optional<bj::value>();
          bj::error_code ec;
          // A top-level number such as 12 has no closing character, so only the end of the input
          // completes it. For a cut-off object the same call reports an error.
          p.finish(ec);
          if (ec == bj::error::exception) return Fail(core::Error(core::json::ErrTooComplex));
          if (ec) return Fail(Errorf("unexpected EOF"));
          return std::optional<bj::value>(tree.release());
        }
        pos_ = 0;
        len_ = n;
      }
      if (!started) {
        while (pos_ < len_ && isSpace(buf_[pos_])) ++pos_;
        // The whole block was white space; go round again to refill it or find the end.
        if (pos_ == len_) continue;
        started = true;
      }
      bj::error_code ec;
      size_t used = p.write({buf_ + pos_, len_ - pos_}, ec);
      // The storage's budget ran out.
      if (ec == bj::error::exception) return Fail(core::Error(core::json::ErrTooComplex));
      if (ec) return Fail(Errorf("invalid JSON: {}", ec.message()));
      // Moves past what the parser took, which may be less than it was offered when the value ends
      // inside the block.
      pos_ += used;
      if (p.done()) return std::optional<bj::value>(tree.release());
    }
  }

 private:
  // The four characters JSON allows between values.
  static bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
  platform::InputFile& f_;
  bj::storage_ptr sp_;
  char buf_[4096];
  // Equal values mean an empty buffer, the state at the start and before each refill.
  size_t pos_ = 0, len_ = 0;
};

}  // namespace

// Reads exactly one value and checks it against the shape. The result may still be null. Every
// failure, from opening the file to a wrong shape, comes back as an error; running out of memory
// budget becomes ErrTooComplex.
core::Result<bj::value> decodeJSONFileStrict(const std::string& path, const jsonShape& shape, bool allowUnknown) {
  ASSIGN_OR_RETURN(platform::InputFile f, platform::InputFile::Open(path));
  ASSIGN_OR_RETURN(int64_t size, f.size());
  // The file is whatever the archive held: its parsed form may take what the
  // server's own files take for their size (long lists of short names included),
  // and no more.
  core::json::BudgetedStorage budget(core::json::FileMemoryBudgetFor(static_cast<size_t>(size)));
  valueStream in(f, budget.storage());
  // Declared after the budget, so both values are destroyed before the storage they were built in.
  std::optional<bj::value> first, second;
  try {
    ASSIGN_OR_RETURN(first, in.next());
    if (!first) return Fail(Errorf("EOF"));
    TRY(check(*first, shape, "", allowUnknown));
    // A second read proves that nothing but white space follows: `{} {}` ends below as multiple
    // values, and `{} x` fails here as invalid JSON.
    ASSIGN_OR_RETURN(second, in.next());
  } catch (const std::bad_alloc&) {
    return Fail(core::Error(core::json::ErrTooComplex));
  }
  if (second) return Fail(Errorf("multiple JSON values"));
  budget.lift();
  return std::move(*first);
}

core::Status validateEventsFile(const std::string& path) {
  ASSIGN_OR_RETURN(platform::InputFile f, platform::InputFile::Open(path));
  ASSIGN_OR_RETURN(int64_t size, f.size());
  // One value at a time, each freed before the next, within the budget of the
  // whole file.
  core::json::BudgetedStorage budget(core::json::FileMemoryBudgetFor(static_cast<size_t>(size)));
  valueStream in(f, budget.storage());
  // Counts from 1 so that messages name the value as a reader would count it. An empty file has no
  // events and passes.
  for (int64_t n = 1;; ++n) {
    // Starts out as a success without a value; both the parse result and a caught bad_alloc are
    // put into it, so one place below words the error with its number.
    core::Result<std::optional<bj::value>> v = std::optional<bj::value>();
    try {
      v = in.next();
    } catch (const std::bad_alloc&) {
      v = Fail(core::Error(core::json::ErrTooComplex));
    }
    if (!v) return Fail(core::Wrapf(v.error(), "event {}: {}", n, v.error().message()));
    if (!*v) return core::Ok();
    const bj::value& val = **v;
    // Null is skipped but still counted: in `null []` the array is reported as event 2.
    if (val.is_null()) continue;
    if (!val.is_object()) {
      return Fail(Errorf("event {}: json: cannot unmarshal {} into a value of type Event", n,
                         core::json::KindName(val)));
    }
    if (auto e = protocol::EventFromJSON(val.get_object()); !e) {
      return Fail(core::Wrapf(e.error(), "event {}: {}", n, e.error().message()));
    }
  }
}

namespace {
// `n` counts decoded bytes, so 16 asks for 32 hexadecimal characters.
bool hexBytes(std::string_view s, size_t n) {
  std::string out;
  return core::HexDecode(s, out) && out.size() == n;
}
std::string trimmed(std::string_view s) { return std::string(core::TrimSpace(s)); }
}  // namespace

// Checks the administrator's credential first and then each technician. The shape check has
// already settled the types, so only null, missing or malformed content is left to catch here.
core::Status validateAuthFileText(const std::string& path, bool allowUnknown) {
  ASSIGN_OR_RETURN(bj::value v, decodeJSONFileStrict(path, authShape(), allowUnknown));
  // Null passes the shape check, and `get_object` below needs an object.
  if (v.is_null()) return Fail(Errorf("admin credential is missing"));
  const auto& o = v.get_object();
  std::string salt, hash;
  int64_t iters = 0;
  core::json::GetString(o, "admin_salt", salt);
  core::json::GetString(o, "admin_hash", hash);
  core::json::GetInt64(o, "iters", iters);
  if (hash.empty()) return Fail(Errorf("admin credential is missing"));
  if (!hexBytes(salt, 16)) return Fail(Errorf("admin_salt must be 16 bytes of hexadecimal data"));
  if (!hexBytes(hash, 32)) return Fail(Errorf("admin_hash must be 32 bytes of hexadecimal data"));
  // Both ends are allowed: 1 and 10000000 pass, 0 and 10000001 do not.
  if (iters < 1 || iters > 10000000) return Fail(Errorf("PBKDF2 iteration count is outside the safe supported range"));
  std::set<std::string> seen;
  // No list, or null in its place, means no technicians and is accepted.
  if (auto it = o.find("techs"); it != o.end() && it->value().is_array()) {
    for (const auto& t : it->value().get_array()) {
      if (!t.is_object()) continue;
      std::string id, codeHash;
      core::json::GetString(t.get_object(), "id", id);
      core::json::GetString(t.get_object(), "code_hash", codeHash);
      // White space is trimmed for the emptiness test alone; the duplicate test uses the ID as it
      // stands. `insert` reports false for an ID already seen.
      if (core::TrimSpace(id).empty() || !seen.insert(id).second) {
        return Fail(Errorf("technician records contain an empty or duplicate ID"));
      }
      if (!hexBytes(codeHash, 32)) return Fail(Errorf("technician {} has a malformed code hash", core::Quote(id)));
    }
  }
  return core::Ok();
}

// Each row needs an ID of 12 lower-case hexadecimal digits, such as 0123456789ab, and no two may
// be equal. With `trim`, white space around the ID is ignored in both tests; without it, such an
// ID is refused. A null list passes, but a null row has no ID and fails.
core::Status uniqueNonemptyIDs(const std::string& label, const bj::value& list, bool trim) {
  if (!list.is_array()) return core::Ok();
  std::set<std::string> seen;
  for (const auto& row : list.get_array()) {
    std::string id;
    if (row.is_object()) core::json::GetString(row.get_object(), "id", id);
    std::string t = trim ? trimmed(id) : id;
    if (!core::IsLowerHex(t, 12) || !seen.insert(t).second) {
      return Fail(Errorf("{} contains a non-canonical or duplicate ID {}", label, core::Quote(id)));
    }
  }
  return core::Ok();
}

// Proves that the two files belong together by comparing the public key in the certificate with
// the one of the private key. Expiry and issuer are not looked at.
core::Status checkKeyPair(const std::string& certPath, const std::string& keyPath) {
  ASSIGN_OR_RETURN(std::string certPEM, core::ReadFile(certPath));
  ASSIGN_OR_RETURN(std::string keyPEM, core::ReadFile(keyPath));
  // The BIO reads the string in place and makes no copy, so `certPEM` must outlive it. The
  // declaration order sees to that, and the same holds for the key.
  std::unique_ptr<BIO, decltype(&BIO_free)> cb(BIO_new_mem_buf(certPEM.data(), static_cast<int>(certPEM.size())),
                                               BIO_free);
  std::unique_ptr<X509, decltype(&X509_free)> cert(PEM_read_bio_X509(cb.get(), nullptr, nullptr, nullptr), X509_free);
  std::unique_ptr<BIO, decltype(&BIO_free)> kb(BIO_new_mem_buf(keyPEM.data(), static_cast<int>(keyPEM.size())),
                                               BIO_free);
  // With a null callback OpenSSL takes the last argument as the passphrase. Without it, an
  // encrypted key would make the library prompt on the server's terminal.
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      PEM_read_bio_PrivateKey(kb.get(), nullptr, nullptr, const_cast<char*>("")), EVP_PKEY_free);
  // Failed PEM reads leave entries in the thread's OpenSSL error queue, where a later TLS call on
  // the same thread could take them for its own.
  ERR_clear_error();
  if (!cert) return Fail(Errorf("tls: failed to find any PEM data in certificate input"));
  if (!key) return Fail(Errorf("tls: failed to find any PEM data in key input"));
  if (X509_check_private_key(cert.get(), key.get()) != 1) {
    ERR_clear_error();
    return Fail(Errorf("tls: private key does not match public key"));
  }
  return core::Ok();
}

// --- The archive ------------------------------------------------------------------------

void preparedRestore::cleanup() {
  // Best effort: a failed removal is ignored. Clearing the path afterwards makes a second call do
  // nothing.
  if (!stageDir.empty()) (void)core::RemoveAll(stageDir);
  stageDir.clear();
}

// Accepts a name only if it is already in canonical form and returns it unchanged. Callers join it
// to the staging folder, so it must not be able to lead out of it.
core::Result<std::string> cleanArchivePath(const std::string& name) {
  // A backslash is an ordinary character in a ZIP name but a separator on Windows, so it is
  // refused everywhere.
  if (name.empty() || name.find('\\') != std::string::npos || name[0] == '/') {
    return Fail(Errorf("path must be a non-empty relative slash path"));
  }
  if (core::CleanPath(name) != name) return Fail(Errorf("path is not canonical"));
  size_t start = 0;
  // Goes through the elements because a name like "../x" can already be in its shortest form. For
  // "data/key.pem" it looks at "data", moves on to position 5, looks at "key.pem" and stops.
  for (;;) {
    size_t end = name.find('/', start);
    std::string_view el(name.data() + start, (end == std::string::npos ? name.size() : end) - start);
    if (el.empty() || el == "." || el == "..") return Fail(Errorf("path is not canonical"));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return name;
}

namespace {

std::string zipErrorText(int code) {
  zip_error_t ze;
  zip_error_init_with_code(&ze, code);
  // Copied into a string before the error is released, since the text may belong to it.
  std::string s = zip_error_strerror(&ze);
  zip_error_fini(&ze);
  return s;
}

// Whether the entry's recorded mode marks anything but a regular file.
bool regularEntry(zip_t* za, zip_uint64_t i, const std::string& name) {
  zip_uint8_t opsys = 0;
  zip_uint32_t attr = 0;
  // The function returns true for a regular file. Attributes that cannot be read count as not
  // regular, so the entry is refused.
  if (zip_file_get_external_attributes(za, i, 0, &opsys, &attr) != 0) return false;
  // A trailing slash is how ZIP names a directory, whatever the attributes say.
  if (!name.empty() && name.back() == '/') return false;
  if (opsys == ZIP_OPSYS_UNIX || opsys == ZIP_OPSYS_MACINTOSH) {
    // The Unix file type bits, whichever system reads them.
    constexpr uint32_t kTypeMask = 0170000, kRegular = 0100000;
    // The Unix mode is in the upper 16 bits. Mode 0100644 gives 0100000 and passes, 0120777 gives
    // 0120000, a symbolic link, and fails. A type of 0 means the writer recorded none, and that
    // passes.
    uint32_t type = (attr >> 16) & kTypeMask;
    return type == 0 || type == kRegular;
  }
  if (opsys == ZIP_OPSYS_DOS || opsys == ZIP_OPSYS_WINDOWS_NTFS || opsys == ZIP_OPSYS_VFAT) {
    // 0x10 is the directory bit of the DOS attributes.
    return (attr & 0x10) == 0;
  }
  return true;
}

// Lets `copyBounded` read from a libzip entry. It does not own the handle: `stageEntry` opens and
// closes it.
class zipEntryReader : public core::Reader {
 public:
  explicit zipEntryReader(zip_file_t* f) : f_(f) {}
  core::Result<size_t> Read(std::span<char> buf) override {
    // libzip returns 0 at the end of the entry and a negative number on failure.
    zip_int64_t n = zip_fread(f_, buf.data(), buf.size());
    if (n < 0) return Fail(Errorf("zip: {}", zip_file_strerror(f_)));
    return static_cast<size_t>(n);
  }

 private:
  zip_file_t* f_;
};

// Unpacks one entry to the stage and hashes it on the way. `path` must have passed
// `cleanArchivePath`. `out` and `extractedTotal` change only when everything has succeeded. Faults
// of the archive become invalidBackup errors, while faults in writing the stage keep the system's
// error.
core::Status stageEntry(zip_t* za, zip_uint64_t index, const std::string& path, const std::string& stageDir,
                        int64_t declared, int64_t& extractedTotal, stagedBackupFile& out) {
  std::string stagePath = core::JoinPath(stageDir, path);
  std::string parent = stagePath.substr(0, stagePath.rfind('/'));
  if (auto st = core::MkdirAll(parent, 0700); !st) {
    return Fail(core::Wrapf(st.error(), "create restore staging path: {}", st.error().message()));
  }
  zip_stat_t zs;
  zip_stat_init(&zs);
  zip_stat_index(za, index, ZIP_FL_ENC_RAW, &zs);
  // The valid bits say which fields libzip filled in; a field without its bit is not judged.
  // Stored and deflated entries are the two kinds accepted.
  if ((zs.valid & ZIP_STAT_COMP_METHOD) &&
      zs.comp_method != ZIP_CM_STORE && zs.comp_method != ZIP_CM_DEFLATE) {
    return Fail(invalidBackup("open archive entry {}: zip: unsupported compression algorithm", core::Quote(path)));
  }
  if ((zs.valid & ZIP_STAT_ENCRYPTION_METHOD) && zs.encryption_method != ZIP_EM_NONE) {
    return Fail(invalidBackup("open archive entry {}: zip: encrypted entries are not supported", core::Quote(path)));
  }
  zip_file_t* zf = zip_fopen_index(za, index, 0);
  if (zf == nullptr) {
    return Fail(invalidBackup("open archive entry {}: {}", core::Quote(path), zip_strerror(za)));
  }
  // Mode 0600 because the entries include the TLS private key and credential hashes.
  auto created = platform::OutputFile::Create(stagePath, 0600, platform::OutputFile::Open::kExclusive);
  if (!created) {
    // No guard owns the entry handle, so it has to be closed by hand on this early way out.
    zip_fclose(zf);
    const auto& e = created.error();
    return Fail(core::Wrapf(e, "create staged entry {}: {}", core::Quote(path), e.message()));
  }
  platform::OutputFile staged = std::move(*created);
  Sha256 sum;
  zipEntryReader rd(zf);
  // Counts bytes really produced, since the declared size is only the archive's word. If 10 bytes
  // are left of the aggregate limit, this entry may yield 10, even when the limit for one entry is
  // larger.
  int64_t limit = std::min<int64_t>(kEntryLimit, kAggregateLimit - extractedTotal);
  auto copied = copyBounded(
      [&](std::string_view b) -> core::Status {
        sum.update(b);
        return staged.write(b);
      },
      rd, limit);
  // Both handles are closed before any result is judged, so no return below leaks one. The copy
  // error is then reported first, because later errors may merely follow from it.
  int closeEntry = zip_fclose(zf);
  core::Status flushed = staged.flush();
  core::Status closed = staged.close();
  if (!copied) {
    // Bytes the archive could not give are its fault; bytes the staging folder
    // could not take are the server's.
    const core::Error& e = copied.error();
    if (copySinkFailed(e)) return Fail(core::Wrapf(e, "unpack archive entry {}: {}", core::Quote(path), e.message()));
    return Fail(invalidBackup("extract archive entry {}: {}", core::Quote(path), e.message()));
  }
  if (closeEntry != 0) {
    return Fail(invalidBackup("close archive entry {}: {}", core::Quote(path), zipErrorText(closeEntry)));
  }
  if (!flushed) {
    const auto& e = flushed.error();
    return Fail(core::Wrapf(e, "flush staged entry {}: {}", core::Quote(path), e.message()));
  }
  if (!closed) {
    const auto& e = closed.error();
    return Fail(core::Wrapf(e, "close staged entry {}: {}", core::Quote(path), e.message()));
  }
  // A stream shorter or longer than its header says is refused, even though the copy itself went
  // well.
  if (*copied != declared) {
    return Fail(invalidBackup("archive entry {} declared {} bytes but produced {}", core::Quote(path), declared, *copied));
  }
  out = stagedBackupFile{path, stagePath, *copied, sum.hex()};
  extractedTotal += *copied;
  return core::Ok();
}

// Fills `pr.manifest` and then compares in three directions: each listed entry must be known and
// staged with the same size and hash, each staged file must be listed, and each required file must
// be listed. Leaving out one direction would let an unlisted or a missing file through.
core::Status validateV2Manifest(preparedRestore& pr) {
  const auto& policies = backupPolicyByPath();
  auto v = decodeJSONFileStrict(pr.files["MANIFEST.json"].stagePath, manifestShape());
  if (!v) return Fail(invalidBackup("decode {}: {}", "MANIFEST.json", v.error().message()));
  backupManifest& m = pr.manifest;
  // A null manifest fills in nothing and is left to the product check below.
  if (v->is_object()) {
    const auto& o = v->get_object();
    core::json::GetString(o, "product", m.product);
    core::json::GetInt64(o, "format_version", m.format_version);
    core::json::GetString(o, "server_version", m.server_version);
    core::json::GetTime(o, "created_at", m.created_at);
    core::json::GetString(o, "scope", m.scope);
    core::json::GetStrings(o, "excluded_payloads", m.excluded_payloads);
    if (auto it = o.find("entries"); it != o.end() && it->value().is_array()) {
      for (const auto& e : it->value().get_array()) {
        backupManifestEntry me;
        if (e.is_object()) {
          core::json::GetString(e.get_object(), "path", me.path);
          core::json::GetInt64(e.get_object(), "size", me.size);
          core::json::GetString(e.get_object(), "sha256", me.sha256);
          core::json::GetBool(e.get_object(), "required", me.required);
        }
        m.entries.push_back(std::move(me));
      }
    }
  }
  if (m.product != "Corvane") {
    return Fail(invalidBackup("manifest product is {}, want {}", core::Quote(m.product), core::Quote("Corvane")));
  }
  if (m.format_version != 2) return Fail(invalidBackup("unsupported backup format version {}", m.format_version));
  if (core::TrimSpace(m.server_version).empty() || m.created_at.isZero() || m.scope != "configuration-and-catalogs") {
    return Fail(invalidBackup("manifest identity/timestamp/scope is incomplete"));
  }
  std::set<std::string> listed;
  for (const auto& e : m.entries) {
    auto row = policies.find(e.path);
    if (row == policies.end()) return Fail(invalidBackup("manifest lists unexpected entry {}", core::Quote(e.path)));
    if (!listed.insert(e.path).second) {
      return Fail(invalidBackup("manifest lists entry {} more than once", core::Quote(e.path)));
    }
    // The archive repeats the policy but cannot change it: a required file marked optional is an
    // error.
    if (e.required != row->second.required) {
      return Fail(invalidBackup("manifest has incorrect required policy for {}", core::Quote(e.path)));
    }
    auto staged = pr.files.find(e.path);
    if (staged == pr.files.end()) {
      return Fail(invalidBackup("manifest entry {} is missing from archive", core::Quote(e.path)));
    }
    // The manifest may write its digest in capitals; it is lowered before the comparison. The
    // staged size and digest were measured during unpacking, so no file is read again.
    if (e.size != staged->second.size || core::AsciiLower(e.sha256) != staged->second.sha256) {
      return Fail(invalidBackup("manifest size/SHA-256 mismatch for {}", core::Quote(e.path)));
    }
  }
  for (const auto& [path, f] : pr.files) {
    // The manifest cannot list its own hash, so it is the one staged file exempt from this rule.
    if (path != "MANIFEST.json" && !listed.count(path)) {
      return Fail(invalidBackup("archive entry {} is not covered by the manifest", core::Quote(path)));
    }
  }
  for (const auto& [path, row] : policies) {
    if (row.required && !listed.count(path)) {
      return Fail(invalidBackup("required v2 entry {} is missing", core::Quote(path)));
    }
  }
  return core::Ok();
}

// Judges by the prefix alone and does not try to decrypt.
bool encryptedField(const std::string& s) { return core::HasPrefix(s, "cvnenc:"); }

// Without checksums, only the combination of files can be judged: at least one real file, no
// encrypted profiles without their key, and no half of a TLS pair.
core::Status validateLegacyShape(preparedRestore& pr) {
  bool any = false;
  for (const auto& [path, f] : pr.files) any = any || path != "MANIFEST.txt";
  if (!any) return Fail(invalidBackup("legacy archive has no recognizable Kelm files"));
  if (pr.has("store/profiles.json") && !pr.has("data/store_key")) {
    auto v = decodeJSONFileStrict(pr.files["store/profiles.json"].stagePath, profileListShape());
    if (!v) return Fail(invalidBackup("profiles.json is invalid: {}", v.error().message()));
    bool encrypted = false;
    if (v->is_array()) {
      for (const auto& row : v->get_array()) {
        if (!row.is_object()) continue;
        auto p = protocol::DeployProfileFromJSON(row.get_object());
        // One encrypted field in one profile is enough. The destination's own key could not
        // decrypt it.
        encrypted = encrypted || encryptedField(p.AdminPassword) || encryptedField(p.DomainJoinPassword) ||
                    encryptedField(p.WindowsProductKey);
      }
    }
    if (encrypted) return Fail(invalidBackup("legacy archive contains encrypted profiles.json without its required store_key"));
    // Profiles in plain text need no key, so they only earn a warning.
    pr.warnings.push_back(
        "legacy profiles.json predates credential encryption and contains no store_key; the destination Kelm key will "
        "protect it on the next profile save");
  }
  // True when exactly one of the two is there. Restoring it would pair it with the destination's
  // other half, which belongs to a different certificate.
  if (pr.has("data/cert.pem") != pr.has("data/key.pem")) {
    return Fail(invalidBackup("legacy archive contains only one half of the TLS certificate/key pair"));
  }
  return core::Ok();
}

// Returns the 32 raw bytes of a key written as 64 hexadecimal characters; white space around them,
// such as a final newline, is ignored. A file that cannot be read is a wrapped system error with
// `plainPrefix`, while wrong content is a fault of the archive worded by `message`.
core::Result<std::string> readHexKey(const std::string& path, const char* plainPrefix, const char* message) {
  auto text = core::ReadFile(path);
  if (!text) return Fail(core::Wrapf(text.error(), "{}: {}", plainPrefix, text.error().message()));
  std::string raw;
  if (!core::HexDecode(core::TrimSpace(*text), raw) || raw.size() != 32) return Fail(invalidBackup("{}", message));
  return raw;
}

// Checks each staged file that is there and skips those that are not; which ones must exist was
// settled by the manifest or legacy check before. The key is read before the store is opened,
// since the store needs it for the profiles.
core::Status validatePreparedContents(preparedRestore& pr, archiveRules rules) {
  // A backup is read back as the server reads the live files: keys it does not
  // know are ignored there, and so here.
  const bool lenient = rules == archiveRules::backup;
  // Looks up without inserting: `operator[]` would add an empty entry for an absent file and make
  // it look staged.
  auto staged = [&](const char* p) -> const stagedBackupFile* {
    auto it = pr.files.find(p);
    return it == pr.files.end() ? nullptr : &it->second;
  };
  if (auto f = staged("data/config.json")) {
    if (auto v = decodeJSONFileStrict(f->stagePath, configShape(), lenient); !v) {
      return Fail(invalidBackup("config.json is invalid: {}", v.error().message()));
    }
  }
  if (auto f = staged("data/auth.json")) {
    if (auto st = validateAuthFileText(f->stagePath, lenient); !st) {
      return Fail(invalidBackup("auth.json is invalid: {}", st.error().message()));
    }
    // And as the next start opens it.
    if (auto opened = openAuth(core::JoinPath(pr.stageDir, "data")); !opened) {
      // The staging disk being full says nothing about the archive, so the error goes out as it is
      // and not as an invalid backup.
      if (opened.error().isDiskFull()) return Fail(opened.error());
      return Fail(invalidBackup("auth.json is invalid: {}", opened.error().message()));
    }
  }
  if (auto f = staged("store/catalog.json")) {
    auto v = decodeJSONFileStrict(f->stagePath, imageListShape(), lenient);
    if (!v) return Fail(invalidBackup("catalog.json is invalid: {}", v.error().message()));
    // IDs must be canonical exactly as written here; no white space is trimmed away.
    if (auto st = uniqueNonemptyIDs("catalog.json", *v, false); !st) {
      return Fail(invalidBackup("{}", st.error().message()));
    }
  }
  if (auto f = staged("store/categories.json")) {
    auto v = decodeJSONFileStrict(f->stagePath, stringListShape(), lenient);
    if (!v) return Fail(invalidBackup("categories.json is invalid: {}", v.error().message()));
    std::set<std::string> seen;
    if (v->is_array()) {
      for (const auto& n : v->get_array()) {
        std::string name = n.is_string() ? std::string(n.get_string()) : "";
        auto norm = normalizedCategoryName(name);
        // Names are compared after normalising and in lower case, so "Lab" and "lab" are
        // duplicates. A null element is turned into an empty name and left to the same normalising
        // function.
        if (!norm || !seen.insert(core::ToLower(*norm)).second) {
          return Fail(invalidBackup("categories.json contains an invalid or duplicate category"));
        }
      }
    }
  }
  if (auto f = staged("store/drivers.json")) {
    auto v = decodeJSONFileStrict(f->stagePath, driverListShape(), lenient);
    if (!v) return Fail(invalidBackup("drivers.json is invalid: {}", v.error().message()));
    if (auto st = uniqueNonemptyIDs("drivers.json", *v, false); !st) {
      return Fail(invalidBackup("{}", st.error().message()));
    }
  }
  if (auto f = staged("store/profiles.json")) {
    auto v = decodeJSONFileStrict(f->stagePath, profileListShape(), lenient);
    if (!v) return Fail(invalidBackup("profiles.json is invalid: {}", v.error().message()));
    if (auto st = uniqueNonemptyIDs("profiles.json", *v); !st) return Fail(invalidBackup("{}", st.error().message()));
  }
  std::string key;
  if (auto f = staged("data/store_key")) {
    ASSIGN_OR_RETURN(key, readHexKey(f->stagePath, "read staged store_key",
                                     "store_key must contain exactly 64 hexadecimal characters"));
  }
  {
    // The staged catalogs go through the loader the next start runs on them, so
    // nothing passes here that would stop that start.
    auto st = store::Open(core::JoinPath(pr.stageDir, "store"), key);
    if (!st && st.error().isDiskFull()) return Fail(st.error());
    if (!st) return Fail(invalidBackup("store catalogs cannot be loaded together: {}", st.error().message()));
    auto warnings = (*st)->ProfileWarnings();
    // Profiles that do not decrypt make a restore fail, but under the backup rules they are let
    // through, because the running server copes with them too.
    if (!warnings.empty() && !lenient) {
      std::string joined;
      for (const auto& w : warnings) joined += (joined.empty() ? "" : "; ") + w;
      return Fail(invalidBackup("profiles.json does not decrypt with store_key: {}", joined));
    }
  }
  auto cert = staged("data/cert.pem");
  auto tlsKey = staged("data/key.pem");
  // The pair is compared only when both halves are staged.
  if (cert && tlsKey) {
    if (auto st = checkKeyPair(cert->stagePath, tlsKey->stagePath); !st) {
      return Fail(invalidBackup("TLS certificate/private key pair is invalid: {}", st.error().message()));
    }
  }
  if (auto f = staged("data/webhook_secret")) {
    // Only the format matters, so the decoded key is dropped.
    TRY(readHexKey(f->stagePath, "read staged webhook secret",
                   "webhook_secret must contain exactly 64 hexadecimal characters"));
  }
  if (auto f = staged("data/events.ndjson")) {
    if (auto st = validateEventsFile(f->stagePath); !st) {
      return Fail(invalidBackup("events.ndjson is invalid: {}", st.error().message()));
    }
  }
  return core::Ok();
}

}  // namespace

core::Error notABackup() {
  std::string msg =
      "this file is not a Corvane Kelm backup archive: it has no MANIFEST.json - choose a file made by Back up now or "
      "the automatic backups";
  // The message and the payload carry the same text, so a caller shows the same words whichever it
  // reads.
  return core::Error(msg).WithPayload(invalidBackupError{.text = msg, .whole = true});
}

namespace {

// Neither manifest, and an entry a backup never holds: some other ZIP, which the
// first such entry would describe only as a fault of a backup.
bool foreignZip(zip_t* za, zip_int64_t n) {
  const auto& policies = backupPolicyByPath();
  bool foreign = false;
  for (zip_int64_t i = 0; i < n; ++i) {
    // The raw flag gives the name's bytes as stored, without libzip converting them.
    const char* raw = zip_get_name(za, static_cast<zip_uint64_t>(i), ZIP_FL_ENC_RAW);
    std::string name = raw ? raw : "";
    // Either manifest name settles that this is meant as a backup, so its faults are reported one
    // by one instead.
    if (name == "MANIFEST.json" || name == "MANIFEST.txt") return false;
    // The loop goes on after an unknown name, because a manifest may still come later in the
    // archive.
    foreign = foreign || !policies.count(name);
  }
  return foreign;
}

}  // namespace

// Takes over `za` and closes it on every path. Entries are handled in archive order, each fully
// checked and staged before the next, so the first fault stops the work and the guard removes what
// was staged.
static core::Result<preparedRestore> prepareFromZip(zip_t* za, const std::string& parentDir, archiveRules rules) {
  core::ScopeGuard closeZip([&] { zip_discard(za); });
  zip_int64_t n = zip_get_num_entries(za, 0);
  if (n <= 0) return Fail(invalidBackup("archive is empty"));
  if (n > kMaxEntries) return Fail(invalidBackup("archive has {} entries; limit is {}", n, kMaxEntries));
  // Asked before the staging folder is made, so a ZIP of another kind costs no disk work.
  if (foreignZip(za, n)) return Fail(notABackup());

  preparedRestore pr;
  // The prefix is the one the startup sweep looks for, so a stage left by a crash is removed
  // later.
  auto dir = core::MakeTempDir(parentDir, core::temps::kRestoreStage.prefix);
  if (!dir) return Fail(core::Wrapf(dir.error(), "create restore staging directory: {}", dir.error().message()));
  pr.stageDir = *dir;
  core::ScopeGuard removeStage([&] { pr.cleanup(); });
  if (auto st = platform::SetPathMode(pr.stageDir, 0700); !st) {
    return Fail(core::Wrapf(st.error(), "secure restore staging directory: {}", st.error().message()));
  }

  const auto& policies = backupPolicyByPath();
  // Maps the lower-case form of each name to the name as written. After "data/auth.json", an entry
  // "Data/auth.json" is refused: on a file system that ignores case both would be the same file.
  std::map<std::string, std::string> seenLower;
  int64_t declaredTotal = 0, extractedTotal = 0;
  for (zip_int64_t i = 0; i < n; ++i) {
    auto idx = static_cast<zip_uint64_t>(i);
    const char* raw = zip_get_name(za, idx, ZIP_FL_ENC_RAW);
    std::string name = raw ? raw : "";
    auto clean = cleanArchivePath(name);
    if (!clean) return Fail(invalidBackup("unsafe archive entry {}: {}", core::Quote(name), clean.error().message()));
    std::string lower = core::ToLower(name);
    if (auto it = seenLower.find(lower); it != seenLower.end()) {
      return Fail(invalidBackup("duplicate/path-conflicting entries {} and {}", core::Quote(it->second),
                                core::Quote(name)));
    }
    seenLower.emplace(lower, name);
    if (!policies.count(name) && name != "MANIFEST.json" && name != "MANIFEST.txt") {
      return Fail(invalidBackup("unexpected archive entry {}", core::Quote(name)));
    }
    if (!regularEntry(za, idx, name)) {
      return Fail(invalidBackup("archive entry {} is not a regular file", core::Quote(name)));
    }
    zip_stat_t zs;
    zip_stat_init(&zs);
    // An entry whose size is unknown is refused, as the limits below and the later comparison with
    // the real size depend on it.
    if (zip_stat_index(za, idx, ZIP_FL_ENC_RAW, &zs) != 0 || !(zs.valid & ZIP_STAT_SIZE)) {
      return Fail(invalidBackup("open archive entry {}: {}", core::Quote(name), zip_strerror(za)));
    }
    // Compared while still unsigned; a huge size would turn negative in the cast below and slip
    // under the limits.
    if (zs.size > static_cast<zip_uint64_t>(kEntryLimit)) {
      return Fail(invalidBackup("archive entry {} expands past the {}-byte limit", core::Quote(name), kEntryLimit));
    }
    auto declared = static_cast<int64_t>(zs.size);
    // Adds up the sizes as declared, so an archive that announces too much is refused before this
    // entry is unpacked. `stageEntry` keeps a second total of the bytes really written.
    if (declared + declaredTotal > kAggregateLimit) {
      return Fail(invalidBackup("archive expands past the {}-byte aggregate limit", kAggregateLimit));
    }
    stagedBackupFile f;
    TRY(stageEntry(za, idx, name, pr.stageDir, declared, extractedTotal, f));
    declaredTotal += declared;
    pr.files[name] = std::move(f);
  }
  // The guard must be dismissed before the manual close, or the archive would be discarded twice.
  // The checks from here on need the staged files alone.
  closeZip.dismiss();
  zip_discard(za);

  if (pr.has("MANIFEST.json") && pr.has("MANIFEST.txt")) {
    return Fail(invalidBackup("archive contains both v2 and legacy manifests"));
  }
  if (pr.has("MANIFEST.json")) {
    TRY(validateV2Manifest(pr));
  } else {
    // A missing MANIFEST.json is enough to make it legacy; MANIFEST.txt need not be there.
    pr.legacy = true;
    pr.warnings.push_back(
        "legacy backup: it has no v2 checksummed manifest; current TLS identity and other files absent from the "
        "archive are retained");
    TRY(validateLegacyShape(pr));
  }
  // Integrity rules end with the sizes and hashes, so an archive of odd live data can still be
  // unpacked.
  if (rules != archiveRules::integrity) TRY(validatePreparedContents(pr, rules));
  // Without this, the guard would delete the staging folder on return, while the result still
  // names it.
  removeStage.dismiss();
  return pr;
}

namespace {

// An archive read at offsets through the platform's files, so that the same
// reads serve a named file and a scratch file on every system (paths past 260
// characters and names beyond ASCII included on Windows). A read that fails
// gives the system's errno to libzip, which words it as its own file source does.
struct zipReadSource {
  // May deliver fewer bytes than asked for; 0 means the end of the data.
  std::function<core::Result<size_t>(int64_t offset, char* buf, size_t n)> readAt;
  int64_t size = 0;
  int64_t pos = 0;
  // The last failure, kept here until libzip asks for it with ZIP_SOURCE_ERROR.
  // `prepareFromSource` initialises and releases it.
  zip_error_t error{};

  // libzip calls this for each step on the source, with `state` pointing to the struct. A negative
  // result means failure, with the reason left in `error`.
  static zip_int64_t callback(void* state, void* data, zip_uint64_t len, zip_source_cmd_t cmd) {
    auto* s = static_cast<zipReadSource*>(state);
    switch (cmd) {
      case ZIP_SOURCE_OPEN:
        s->pos = 0;
        return 0;
      case ZIP_SOURCE_READ: {
        // Not below 0, in case the position is past the end. With size 100, position 90 and a
        // request for 64, 10 bytes are read.
        const int64_t left = std::max<int64_t>(s->size - s->pos, 0);
        const size_t want = static_cast<size_t>(std::min<zip_uint64_t>(len, static_cast<zip_uint64_t>(left)));
        size_t done = 0;
        // Repeats after short reads, so libzip gets fewer bytes than it wants only at the end of
        // the data.
        while (done < want) {
          auto n = s->readAt(s->pos, static_cast<char*>(data) + done, want - done);
          if (!n) {
            int err = n.error().sysErrno();
            // A failure without an errno is reported as EIO, so libzip still has a system error to
            // word.
            zip_error_set(&s->error, ZIP_ER_READ, err != 0 ? err : EIO);
            return -1;
          }
          if (*n == 0) break;
          done += *n;
          s->pos += static_cast<int64_t>(*n);
        }
        return static_cast<zip_int64_t>(done);
      }
      case ZIP_SOURCE_CLOSE:
        return 0;
      case ZIP_SOURCE_STAT: {
        // The macro also checks that libzip's buffer is large enough and sets the error if it is
        // not.
        auto* st = ZIP_SOURCE_GET_ARGS(zip_stat_t, data, len, &s->error);
        if (st == nullptr) return -1;
        zip_stat_init(st);
        st->size = static_cast<zip_uint64_t>(s->size);
        st->valid |= ZIP_STAT_SIZE;
        return sizeof(zip_stat_t);
      }
      case ZIP_SOURCE_ERROR:
        return zip_error_to_data(&s->error, data, len);
      case ZIP_SOURCE_FREE:
        // Nothing to release: the struct belongs to the caller's stack.
        return 0;
      case ZIP_SOURCE_SEEK: {
        // Works out the new position from libzip's offset and origin, and fails for one outside
        // the data. Seeking is essential because a ZIP keeps its directory at the end.
        zip_int64_t to = zip_source_seek_compute_offset(static_cast<zip_uint64_t>(s->pos),
                                                        static_cast<zip_uint64_t>(s->size), data, len, &s->error);
        if (to < 0) return -1;
        s->pos = to;
        return 0;
      }
      case ZIP_SOURCE_TELL:
        return s->pos;
      case ZIP_SOURCE_SUPPORTS:
        // Must name the same commands as the cases above, since libzip relies on it to know what
        // it may ask for; -1 ends the list.
        return zip_source_make_command_bitmap(ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE, ZIP_SOURCE_STAT,
                                              ZIP_SOURCE_ERROR, ZIP_SOURCE_FREE, ZIP_SOURCE_SEEK, ZIP_SOURCE_TELL,
                                              ZIP_SOURCE_SUPPORTS, -1);
      default:
        zip_error_set(&s->error, ZIP_ER_OPNOTSUPP, 0);
        return -1;
    }
  }
};

// `src` is used by address for as long as the archive is open, so it must outlive this call. The
// archive is closed inside `prepareFromZip`, before the guards here release the error objects.
core::Result<preparedRestore> prepareFromSource(zipReadSource& src, const std::string& parentDir, archiveRules rules) {
  zip_error_init(&src.error);
  core::ScopeGuard finiError([&] { zip_error_fini(&src.error); });
  zip_error_t err;
  zip_error_init(&err);
  core::ScopeGuard finiErr([&] { zip_error_fini(&err); });
  zip_source_t* zs = zip_source_function_create(&zipReadSource::callback, &src, &err);
  if (zs == nullptr) return Fail(invalidBackup("not a valid ZIP: {}", zip_error_strerror(&err)));
  zip_t* za = zip_open_from_source(zs, ZIP_RDONLY, &err);
  if (za == nullptr) {
    // An opened archive owns its source, but a failed open leaves it with the caller, who has to
    // free it.
    zip_source_free(zs);
    return Fail(invalidBackup("not a valid ZIP: {}", zip_error_strerror(&err)));
  }
  return prepareFromZip(za, parentDir, rules);
}

}  // namespace

core::Result<preparedRestore> prepareRestoreArchive(const std::string& zipPath, const std::string& parentDir,
                                                    archiveRules rules) {
  auto f = platform::InputFile::Open(zipPath);
  if (!f) {
    // As libzip words a file it cannot open.
    zip_error_t ze;
    zip_error_init(&ze);
    if (f.error().isNotExist()) {
      zip_error_set(&ze, ZIP_ER_NOENT, 0);
    } else {
      // Keeps the system's errno, so the text gives the real reason, such as missing permission.
      zip_error_set(&ze, ZIP_ER_OPEN, f.error().sysErrno());
    }
    std::string text = zip_error_strerror(&ze);
    zip_error_fini(&ze);
    return Fail(invalidBackup("not a valid ZIP: {}", text));
  }
  ASSIGN_OR_RETURN(int64_t size, f->size());
  zipReadSource src;
  // Captures the open file by reference, which works because `f` lives until the whole archive has
  // been staged and closed. The order of the arguments differs between the two functions.
  src.readAt = [&](int64_t offset, char* buf, size_t n) { return f->readAt(buf, n, offset); };
  src.size = size;
  return prepareFromSource(src, parentDir, rules);
}

core::Result<preparedRestore> prepareRestoreArchive(const platform::ScratchFile& zip, const std::string& parentDir,
                                                    archiveRules rules) {
  zipReadSource src;
  src.readAt = [&](int64_t offset, char* buf, size_t n) -> core::Result<size_t> {
    std::string error;
    int64_t got = zip.readAt(offset, buf, n, error);
    // The scratch file reports failure as a negative count with a text; this turns it into an
    // error with an errno, which the read callback passes on to libzip.
    if (got < 0) return Fail(core::Error::FromErrnoText(error, EIO));
    return static_cast<size_t>(got);
  };
  src.size = zip.size();
  return prepareFromSource(src, parentDir, rules);
}

}  // namespace corvane::server
