// Release bundle validation against bundles built on disk: one valid bundle, then
// one change per case.
#include "internal/server/netboot/release_bundle.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <sstream>

#include <boost/json.hpp>
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "internal/core/files.h"
#include "internal/core/text.h"
#include "internal/pxe/media_internal.h"
#include "tests/support/support.h"

namespace corvane::server {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;

// finish() writes this version into the bundle manifest and run() passes it as the expected one.
// The literal "1.2.25" also stands in expected error texts, so a new value has to be carried into
// those as well.
constexpr const char* kVersion = "1.2.25";
// Exactly 40 hexadecimal digits, the shortest thumbprint validThumbprint accepts. Cases that drop
// two digits or add one therefore land just outside the rule.
constexpr const char* kSigner = "3B1EFD3A66EA28B16697394703A72CA340A05BD5";
// Serves as the signer of the driver catalogs and as a well-formed thumbprint that is not kSigner.
// It has to stay different from kSigner, or the cases for a wrong signer would describe a valid
// bundle.
constexpr const char* kMicrosoft = "8740DF4ACB749640AD318E4BE842F72EC651AD80";

// Returns 64 hexadecimal digits, two for each of the 32 bytes of a SHA-256 digest. Pins, asset
// manifests, build manifests and the bundle manifest all take their digests from here, so they
// agree whenever they are made from the same bytes.
std::string sha256Hex(std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // The buffer has room for the largest digest OpenSSL knows; len receives the size really
  // written, and only that many bytes are encoded.
  EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr);
  return core::HexEncode(std::string_view(reinterpret_cast<char*>(md), len));
}

// Builds the smallest header that names a machine type: a 64-byte DOS header, the 4-byte signature
// and a 20-byte COFF header. The body thus starts at offset 88, and different bodies give
// different digests for the same machine.
std::string pe(uint16_t machine, std::string_view body) {
  std::string out(64, '\0');
  out[0] = 'M';
  out[1] = 'Z';
  // Offset 60 holds the little-endian position of the PE signature. The value 64 fits in the low
  // byte, and the three bytes after it are already zero.
  out[60] = 64;
  // The explicit length of 4 keeps the two zero bytes; built from the bare literal, the string
  // would end after "PE".
  out += std::string("PE\0\0", 4);
  // The machine type is stored low byte first, so 0x8664 becomes 0x64 and then 0x86.
  out.push_back(static_cast<char>(machine & 0xFF));
  out.push_back(static_cast<char>(machine >> 8));
  // These 18 zero bytes and the 2 machine bytes make up the 20-byte COFF header. Its section count
  // and optional-header size are therefore zero.
  out += std::string(18, '\0');
  out += body;
  return out;
}

// Replaces the file if it exists. The assertion needs a void function and leaves only this helper,
// so after a failed write the caller still goes on, with the failure recorded.
void writeFile(const std::string& path, std::string_view data) {
  // Parent folders are made on demand, which lets a case write into a folder that is not there
  // yet, and also brings back a folder that a case has removed.
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(data.data(), static_cast<std::streamsize>(data.size()));
  ASSERT_TRUE(f.good()) << path;
}

// A file that cannot be opened gives an empty string, the same as an empty file; callers here read
// files they have just listed or written.
std::string readFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// The files of one architecture's set, by path inside the set's folder.
std::map<std::string, std::string> setFiles(const std::string& arch) {
  // The machine type has to fit the architecture, since these values go into the headers of the
  // set's executables.
  const uint16_t m = arch == "arm64" ? 0xAA64 : 0x8664;
  // The contents depend on the architecture alone, so each call gives the same bytes and the other
  // helpers can work out digests without reading the disk. BCD is 4 + 2044 = 2048 bytes long, a
  // size the inventory cases rely on.
  std::map<std::string, std::string> files = {
      {"ipxe-shim.efi", pe(m, "signed shim " + arch)},
      {"ipxe.efi", pe(m, "iPXE " + arch)},
      {"wimboot", pe(m, "wimboot " + arch)},
      {"bootmgfw.efi", pe(m, "Windows Boot Manager " + arch)},
      {"boot.sdi", std::string(4096, '\x5a')},
      {"BCD", "regf" + std::string(2044, arch == "arm64" ? '\x02' : '\x01')},
      {"boot.wim", "MSWIM\0\0\0" + std::string(8192, arch == "arm64" ? 'b' : 'a')},
      {"Corvane/Corvane-Capture-Readiness.exe", pe(m, "corvane client " + arch)},
  };
  // Only the amd64 set has this BIOS loader. It is plain text without a PE header, unlike the EFI
  // programs.
  if (arch == "amd64") files["undionly.kpxe"] = "undionly loader amd64";
  return files;
}

// A digest of the archive's name, not of an archive. The pin table and the asset manifests share
// this one value, so they agree on it.
const std::string kArchiveDigest = sha256Hex("ipxe-2.0.0.tar.gz");

// Pins made from the test files themselves, so that the small stand-alone contents of setFiles()
// can pass as a pinned set.
pxe::PinTable bundlePins() {
  pxe::PinTable t;
  t.ipxeArchive = kArchiveDigest;
  for (const std::string arch : {"amd64", "arm64"}) {
    auto files = setFiles(arch);
    // at() throws if a pinned name has no entry in setFiles(), so a name added to the pinned list
    // shows up here at once instead of as an unexplained validation error.
    for (const auto& name : pxe::pinnedFileNames(arch)) t.files[arch][name] = sha256Hex(files.at(name));
  }
  return t;
}

// Describes the untouched contents of setFiles(), not what is on disk. A case that rewrites a
// media file later therefore puts that file at odds with this manifest unless it changes the
// manifest too.
bj::object assetManifest(const std::string& arch) {
  auto files = setFiles(arch);
  bj::array list;
  for (const auto& name : pxe::pinnedFileNames(arch)) {
    list.push_back(bj::object{{"name", name}, {"sha256", sha256Hex(files.at(name))}});
  }
  return bj::object{{"architecture", arch},
                    {"ipxe", {{"tag", "v2.0.0"}, {"archive_sha256", kArchiveDigest}}},
                    {"wimboot", {{"tag", "v2.9.0"}, {"asset_sha256", sha256Hex(files.at("wimboot"))}}},
                    {"files", list}};
}

// The thumbprint is well formed but is not the client's signer, and the valid bundle still passes:
// a catalog does not have to be signed by the release signer.
bj::object catalog() {
  return bj::object{{"Sha256", sha256Hex("catalog")}, {"SignatureStatus", "Valid"}, {"SignerThumbprint", kMicrosoft}};
}

// Several values here depend on each other. Of the three drivers two have the role bootstrap,
// hence InfCount 2, and one of those is a wired Net driver, hence WiredNetCount 1. The optional
// display driver claims WiredEthernet but must not be counted. The spaces around SCSIAdapter check
// that the class is trimmed before it is taken as storage.
bj::object buildManifest(const std::string& arch) {
  auto files = setFiles(arch);
  // The same bytes stand for the boot client and the readiness tool, because the two digests in
  // the manifest must be equal. No separate client file is placed in the set.
  const std::string& tool = files.at("Corvane/Corvane-Capture-Readiness.exe");
  const std::string& mgr = files.at("bootmgfw.efi");
  // The file lies at the top of the set's folder, yet the manifest has to call it
  // "sources/boot.wim"; a case below shows that plain "boot.wim" is refused.
  const std::string& wim = files.at("boot.wim");
  // For amd64 this is 88 header bytes plus 20 of text, 108 in all. The cast gives the JSON value a
  // signed integer.
  const int64_t toolSize = static_cast<int64_t>(tool.size());
  return bj::object{
      {"SchemaVersion", 1},
      {"CorvaneVersion", kVersion},
      {"Architecture", arch},
      {"SecureBootProfile", "PCA2023"},
      {"Release", true},
      {"CertifiedInboxStorage", false},
      {"Toolchain",
       {{"SupportedReleaseToolchain", true},
        {"ADKServicing",
         {{"RequiredKB", "KB5044273"},
          {"AssertedKB", "KB5044273"},
          {"Evidence", "dism /Get-Packages listed KB5044273"},
          {"AutomaticallyVerified", false}}}}},
      {"Client",
       {{"MediaPath", "Windows/Corvane/corvane-client.exe"},
        {"Machine", arch},
        {"Sha256", sha256Hex(tool)},
        {"AuthenticodeStatus", "Valid"},
        {"SignerSubject", "CN=Corvane Kelm Release"},
        {"SignerThumbprint", kSigner},
        {"ExpectedSignerThumbprint", kSigner}}},
      {"CaptureReadiness",
       {{"MediaPath", "Corvane/Corvane-Capture-Readiness.exe"},
        {"Machine", arch},
        {"SizeBytes", toolSize},
        {"Sha256", sha256Hex(tool)},
        {"AuthenticodeStatus", "Valid"},
        {"SignerThumbprint", kSigner}}},
      {"ReleaseQualification",
       {{"WiredNetCount", 1},
        {"CertifiedRecoveryNICHardwareIDs", bj::array{"PCI\\VEN_8086&DEV_15F3"}},
        {"RecoveryNICMatches", bj::array{bj::object{{"CertifiedPrefix", "PCI\\VEN_8086&DEV_15F3"}}}}}},
      {"PXEBootManager",
       {{"MediaPath", "bootmgfw.efi"}, {"SizeBytes", static_cast<int64_t>(mgr.size())}, {"Sha256", sha256Hex(mgr)}}},
      {"BootWim",
       {{"MediaPath", "sources/boot.wim"}, {"SizeBytes", static_cast<int64_t>(wim.size())}, {"Sha256", sha256Hex(wim)}}},
      {"BootstrapDrivers", {{"SetSHA256", sha256Hex("bootstrap drivers")}, {"InfCount", 2}}},
      {"Drivers",
       bj::array{
           bj::object{{"Role", "bootstrap"},
                      {"Sha256", sha256Hex("e1i68x64.inf")},
                      {"Class", "Net"},
                      {"WiredEthernet", true},
                      {"Catalogs", bj::array{catalog()}}},
           bj::object{{"Role", "bootstrap"},
                      {"Sha256", sha256Hex("iaStorVD.inf")},
                      {"Class", " SCSIAdapter "},
                      {"WiredEthernet", false},
                      {"Catalogs", bj::array{catalog()}}},
           bj::object{{"Role", "optional"},
                      {"Sha256", sha256Hex("display.inf")},
                      {"Class", "Display"},
                      {"WiredEthernet", true},
                      {"Catalogs", bj::array{catalog()}}},
       }},
  };
}

// A bundle folder: both sets written at once; the manifests are written by
// finish(), the bundle manifest last, from the files then present.
class Bundle {
 public:
  // The media files go to disk here, while the set manifests stay in memory as JSON objects. A
  // case can thus edit single fields before finish() writes them.
  Bundle() : dir_("corvane-bundle-test-"), root(dir_.path()) {
    for (const std::string arch : {"amd64", "arm64"}) {
      for (const auto& [name, data] : setFiles(arch)) writeFile(path(arch + "/" + name), data);
      assets[arch] = assetManifest(arch);
      build[arch] = buildManifest(arch);
    }
  }

  // Joins the two parts without cleaning them, so `rel` must be relative to the bundle's root and
  // use "/" separators.
  std::string path(const std::string& rel) const { return root + "/" + rel; }

  // Writes the set manifests, then lists every file in the bundle manifest.
  void finish() {
    // A case leaves out a set manifest by erasing its map entry. The count() tests respect that
    // and also keep operator[] from adding an empty object. As writeFile makes parent folders, a
    // set folder removed by a case comes back here holding just its manifests.
    for (const std::string arch : {"amd64", "arm64"}) {
      if (assets.count(arch)) writeFile(path(arch + "/asset-manifest.json"), bj::serialize(assets[arch]));
      if (build.count(arch)) writeFile(path(arch + "/Corvane/build-manifest.json"), bj::serialize(build[arch]));
    }
    bj::array files;
    std::vector<std::string> rels;
    // Walks the tree after the set manifests are written, so they are listed like the media files.
    // Folders are skipped, as the inventory names files only.
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
      if (!it->is_regular_file()) continue;
      std::string rel = fs::relative(it->path(), root).string();
      // The bundle manifest cannot hold its own digest, so it is left out of its own list.
      if (rel != "bundle-manifest.json") rels.push_back(rel);
    }
    // The order of directory iteration is unspecified; sorting gives the same manifest on each run
    // and file system.
    std::sort(rels.begin(), rels.end());
    for (const auto& rel : rels) {
      // Size and digest come from the bytes on disk, including what a `before` change wrote. The
      // inventory then matches, and a later check has to find the fault.
      std::string data = readFile(path(rel));
      files.push_back(bj::object{
          {"path", rel}, {"bytes", static_cast<int64_t>(data.size())}, {"sha256", sha256Hex(data)}});
    }
    // The whole object is replaced, so an edit of `manifest` made before finish() would be lost.
    // Such edits belong in the `after` step of a case.
    manifest = bj::object{{"schema_version", 1},
                          {"version", kVersion},
                          {"release", true},
                          {"architectures", bj::array{"amd64", "arm64"}},
                          {"files", files}};
  }

  // noManifest wins over manifestText, and manifestText over the JSON object. An `after` change
  // may call this early to have a file it can link or rename; run() then calls it again, which
  // rewrites the content in place.
  void writeManifest() {
    if (noManifest) return;
    writeFile(path("bundle-manifest.json"), manifestText ? *manifestText : bj::serialize(manifest));
  }

  // The entry of `rel` in the bundle manifest.
  bj::object& entry(const std::string& rel) {
    // Paths are compared exactly, including letter case. The reference points into the manifest's
    // array, so it should not be kept across an insertion into files().
    for (auto& e : manifest.at("files").as_array()) {
      if (e.as_object().at("path").as_string() == rel) return e.as_object();
    }
    // Throwing makes a mistyped path fail the test, where a silent miss would leave the bundle
    // unchanged and the case meaningless.
    throw std::runtime_error("no entry " + rel);
  }
  bj::array& files() { return manifest.at("files").as_array(); }

 private:
  // Must stay declared before `root`: members are initialised in declaration order, and `root`
  // takes its value from dir_.path().
  testsupport::TempDir dir_;

 public:
  std::string root;
  // Keyed by architecture. Edits count only until finish() serializes the objects; erasing a key
  // leaves that document out of the bundle.
  std::map<std::string, bj::object> assets, build;
  // Empty until finish() fills it, so entry() and files() throw before that.
  bj::object manifest;
  // Raw text written in place of `manifest`, for documents a JSON object cannot express, such as
  // truncated or padded ones. An engaged but empty string writes an empty file.
  std::optional<std::string> manifestText;
  bool noManifest = false;
};

// The value at a dotted path of a JSON object ("Client.Machine", "Drivers.1.Class").
bj::value& at(bj::object& obj, const std::string& dotted) {
  // Null while the walk is still at the root object. The path needs at least one part, because the
  // result is dereferenced at the end.
  bj::value* v = nullptr;
  bj::object* o = &obj;
  std::stringstream ss(dotted);
  std::string part;
  while (std::getline(ss, part, '.')) {
    if (v && v->is_array()) {
      // An array takes the part as a zero-based index. For "Drivers.1.Class" the walk goes to the
      // array, then to its second element, then to that element's Class. An index out of range
      // throws.
      v = &v->as_array().at(std::stoul(part));
    } else {
      if (v) o = &v->as_object();
      // operator[] adds a null member when the key is absent, so a misspelt last part creates a
      // new field and leaves the intended one as it was.
      v = &(*o)[part];
    }
  }
  return *v;
}

using Change = std::function<void(Bundle&)>;

// A change of one field of the amd64 build manifest.
template <class T>
Change buildField(const std::string& dotted, const T& v, const std::string& arch = "amd64") {
  // The value is converted once and captured by copy, so the change does not depend on the
  // argument's lifetime. It belongs in `before`: finish() then writes the edited document and
  // lists its new digest, and the build manifest's own rule is what fails, not the inventory.
  bj::value value(v);
  return [=](Bundle& b) { at(b.build[arch], dotted) = value; };
}

// Sets one top-level key, adding it if absent. Only useful as `after`, since finish() builds the
// bundle manifest anew.
template <class T>
Change manifestField(const std::string& key, const T& v) {
  bj::value value(v);
  return [=](Bundle& b) { b.manifest[key] = value; };
}

// A change of one key of the bundle manifest's entry for `rel`.
template <class T>
Change entryField(const std::string& rel, const std::string& key, const T& v) {
  // The entry is looked up when the change runs, not when it is made, because entries exist only
  // once finish() has listed the files.
  bj::value value(v);
  return [=](Bundle& b) { b.entry(rel)[key] = value; };
}

// The choice of step decides what is tested. A `before` change is covered by fresh sizes and
// digests, so it reaches the checks behind the inventory; an `after` change to the tree is not, so
// the inventory itself has to notice it. Either may be null.
struct Case {
  std::string name;
  Change before;  // files and set manifests, before the bundle manifest is made
  Change after;   // the bundle manifest and the tree, after
  std::string want;  // the error text ("{root}" for the folder), empty for a valid bundle
};

class ReleaseBundleTest : public ::testing::Test {
 protected:
  // A member of the fixture, so the test pins are in place before a test body builds or validates
  // a bundle.
  pxe::ScopedPinTable pins_{bundlePins()};

  // Builds a new bundle for each case, so no change leaks into the next. The order is fixed: set
  // files, set manifests and listing, late changes, bundle manifest, validation.
  void run(const std::vector<Case>& cases) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      Bundle b;
      // A null change is an empty std::function, which would throw if called.
      if (c.before) c.before(b);
      b.finish();
      if (c.after) c.after(b);
      b.writeManifest();
      auto r = ValidateReleaseBundle(b.root, kVersion);
      std::string want = c.want;
      // The folder is known only at run time, so expected texts carry a marker of 6 characters.
      // The search runs again after each replacement, which handles texts that name the folder
      // more than once.
      for (size_t at = want.find("{root}"); at != std::string::npos; at = want.find("{root}")) {
        want.replace(at, 6, b.root);
      }
      // Success is turned into an empty string, so one comparison covers both outcomes and a
      // failure prints the actual message.
      EXPECT_EQ(r ? std::string() : r.error().message(), want);
    }
  }
};

TEST_F(ReleaseBundleTest, AValidBundlePassesAndARepeatHashesNothingAgain) {
  Bundle b;
  b.finish();
  b.writeManifest();
  auto r = ValidateReleaseBundle(b.root, kVersion);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->Version, kVersion);
  EXPECT_EQ(r->Architectures, (std::vector<std::string>{"amd64", "arm64"}));

  // Taken after the first validation and compared as a difference, because earlier validations
  // have already raised the counter.
  uint64_t loads = pxe::sha256Cache().loads;
  // Surrounding white space and a trailing separator are cleaned away.
  auto again = ValidateReleaseBundle("  " + b.root + "/  ", " 1.2.25 ");
  ASSERT_TRUE(again.has_value()) << again.error().message();
  EXPECT_EQ(pxe::sha256Cache().loads, loads);
}

// One untouched bundle serves all rows, as only the arguments vary.
TEST_F(ReleaseBundleTest, ArgumentsAndFolder) {
  Bundle b;
  b.finish();
  b.writeManifest();
  struct Arg {
    std::string folder, version, want;
  };
  // The rows show how the folder is cleaned. " ./ " comes down to "." and counts as no folder
  // given, while "/absent/..//" is resolved as text and passes although "absent" does not exist.
  // An existing file in place of a folder is reported as unavailable, just like a missing one.
  const Arg args[] = {
      {"   ", kVersion, "release bundle directory is required"},
      {"", kVersion, "release bundle directory is required"},
      {" ./ ", kVersion, "release bundle directory is required"},
      {b.root, "  ", "expected release version is required"},
      {b.path("bundle-manifest.json"), kVersion,
       "release bundle directory " + core::Quote(b.path("bundle-manifest.json")) + " is unavailable"},
      {b.root + "/absent/..//", kVersion, ""},
      {b.path("absent"), kVersion, "release bundle directory " + core::Quote(b.path("absent")) + " is unavailable"},
      {b.root, "1.2.24", "release bundle version is \"1.2.25\"; expected \"1.2.24\""},
  };
  for (const auto& a : args) {
    auto r = ValidateReleaseBundle(a.folder, a.version);
    EXPECT_EQ(r ? std::string() : r.error().message(), a.want) << "folder " << core::Quote(a.folder);
  }
}

TEST_F(ReleaseBundleTest, BundleManifestDocument) {
  // The path as it appears quoted in messages; run() puts the real folder in place of the marker.
  const std::string manifestQ = "\"{root}/bundle-manifest.json\"";
  auto text = [](std::string t) { return [t](Bundle& b) { b.manifestText = t; }; };
  // The three bytes are the UTF-8 byte-order mark, which the validator is expected to skip.
  auto withBOM = [](Bundle& b) { b.manifestText = "\xEF\xBB\xBF" + bj::serialize(b.manifest); };
  auto twoValues = [](Bundle& b) { b.manifestText = bj::serialize(b.manifest) + "\n{}"; };
  auto oversize = [](Bundle& b) {
    std::string t = bj::serialize(b.manifest);
    // Pads the document with spaces to 4194305 bytes, one more than kBundleManifestLimit. Trailing
    // white space is valid JSON, so the size is the only thing wrong.
    b.manifestText = t + std::string(4194305 - t.size(), ' ');
  };
  auto atLimit = [](Bundle& b) {
    std::string t = bj::serialize(b.manifest);
    // The same padding to exactly 4194304 bytes must pass, which fixes the limit as inclusive.
    b.manifestText = t + std::string(4194304 - t.size(), '\n');
  };
  auto folderInstead = [](Bundle& b) {
    // Keeps writeManifest() from trying to open the folder as a file.
    b.noManifest = true;
    fs::create_directory(b.path("bundle-manifest.json"));
  };
  auto otherCase = [](Bundle& b) {
    bj::object m;
    // Only the top-level keys are raised to capitals; the keys inside each file entry keep their
    // case.
    for (auto& kv : b.manifest) m[core::ToUpper(std::string(kv.key()))] = kv.value();
    b.manifest = m;
  };
  // These are `after` changes because the bundle manifest is not listed in itself: its bytes can
  // vary freely without causing a digest mismatch. In "{} x" the stray character is at offset 3,
  // counted from zero.
  run({
      {"empty", nullptr, text(""), "release bundle manifest: " + manifestQ + " is missing or empty"},
      {"absent", nullptr, [](Bundle& b) { b.noManifest = true; },
       "release bundle manifest: " + manifestQ + " is missing or empty"},
      {"a folder", nullptr, folderInstead,
       "release bundle manifest: " + manifestQ + " is missing or empty"},
      {"one byte over the limit", nullptr, oversize,
       "release bundle manifest: " + manifestQ + " exceeds the 4194304-byte limit"},
      {"at the limit", nullptr, atLimit, ""},
      {"two values", nullptr, twoValues, "release bundle manifest: contains more than one JSON value"},
      {"stray characters", nullptr, text("{} x"),
       "release bundle manifest: invalid character 'x' in JSON input at offset 3"},
      {"byte-order mark", nullptr, withBOM, ""},
      {"keys in capitals", nullptr, otherCase, ""},
      {"not an object", nullptr, text("[1]"),
       "release bundle manifest: json: cannot unmarshal array into field releaseBundleManifest of type object"},
      {"wrong type", nullptr, manifestField("schema_version", "1"),
       "release bundle manifest: json: cannot unmarshal string into field schema_version of type int"},
      {"fraction", nullptr, manifestField("schema_version", 1.5),
       "release bundle manifest: json: cannot unmarshal number into field schema_version of type int"},
      {"truncated", nullptr, text("{\"schema_version\": 1"), "release bundle manifest: unexpected end of JSON input"},
  });
}

TEST_F(ReleaseBundleTest, ManifestDeclarations) {
  // An absent number reads as 0 and an absent flag as false, so both fail like wrong values. The
  // manifest's version is compared without trimming, unlike the caller's argument, whereas
  // architectures are trimmed and compared without regard to case. The count is checked before
  // repeats, so three entries with arm64 twice give the count message.
  run({
      {"schema 2", nullptr, manifestField("schema_version", 2),
       "release bundle manifest schema_version is 2; expected 1"},
      {"schema absent", nullptr, [](Bundle& b) { b.manifest.erase("schema_version"); },
       "release bundle manifest schema_version is 0; expected 1"},
      {"other version", nullptr, manifestField("version", "1.2.25 "),
       "release bundle version is \"1.2.25 \"; expected \"1.2.25\""},
      {"not a release", nullptr, manifestField("release", false), "release bundle manifest must declare release=true"},
      {"release absent", nullptr, [](Bundle& b) { b.manifest.erase("release"); },
       "release bundle manifest must declare release=true"},
      {"one architecture", nullptr, manifestField("architectures", bj::array{"amd64"}),
       "release bundle architectures must contain exactly amd64 and arm64"},
      {"three architectures", nullptr, manifestField("architectures", bj::array{"amd64", "arm64", "arm64"}),
       "release bundle architectures must contain exactly amd64 and arm64"},
      {"repeated architecture", nullptr, manifestField("architectures", bj::array{"amd64", " AMD64"}),
       "release bundle repeats architecture \" AMD64\""},
      {"unsupported architecture", nullptr, manifestField("architectures", bj::array{"x86", "arm64"}),
       "release bundle contains unsupported architecture \"x86\""},
      {"architectures in capitals with spaces", nullptr, manifestField("architectures", bj::array{" ARM64 ", "Amd64"}),
       ""},
  });
}

TEST_F(ReleaseBundleTest, FileInventory) {
  // Entries go to the front when they must be met before the valid ones. Appending suits the other
  // cases: "AMD64/BCD" has to follow "amd64/BCD" to be the one reported as the repeat.
  auto addEntry = [](std::string path, bool front = true) {
    return [=](Bundle& b) {
      // Size and digest are well formed but belong to no real file, which leaves the path as the
      // reason for failure.
      bj::object e{{"path", path}, {"bytes", 2048}, {"sha256", sha256Hex("x")}};
      auto& f = b.files();
      if (front) {
        f.insert(f.begin(), e);
      } else {
        f.push_back(e);
      }
    };
  };
  auto manyEntries = [](Bundle& b) {
    bj::array many;
    // The entries are empty objects without a path, so getting the count message shows that the
    // count is judged before any entry is looked at.
    for (int i = 0; i < 100001; ++i) many.push_back(bj::object{});
    b.manifest["files"] = many;
  };
  const std::string bcdHash = sha256Hex(setFiles("amd64").at("BCD"));
  std::vector<Case> cases = {
      {"no files", nullptr, manifestField("files", bj::array{}),
       "release bundle manifest contains an invalid file count: 0"},
      {"files absent", nullptr, [](Bundle& b) { b.manifest.erase("files"); },
       "release bundle manifest contains an invalid file count: 0"},
      {"100,001 files", nullptr, manyEntries, "release bundle manifest contains an invalid file count: 100001"},
      {"repeated in another case", nullptr, addEntry("AMD64/BCD", false),
       "release bundle manifest repeats path \"AMD64/BCD\""},
      {"short digest", nullptr, entryField("amd64/BCD", "sha256", bcdHash.substr(1)),
       "release bundle file \"amd64/BCD\" has an invalid SHA-256"},
      {"digest not hexadecimal", nullptr, entryField("amd64/BCD", "sha256", "g" + bcdHash.substr(1)),
       "release bundle file \"amd64/BCD\" has an invalid SHA-256"},
      {"digest in capitals", nullptr, entryField("amd64/BCD", "sha256", core::ToUpper(bcdHash)), ""},
      {"listed but absent", nullptr, addEntry("amd64/absent.bin", false),
       "release bundle file \"amd64/absent.bin\" is missing or not regular"},
      {"a folder listed", nullptr, addEntry("amd64/Corvane", false),
       "release bundle file \"amd64/Corvane\" is missing or not regular"},
      {"a link listed", nullptr,
       [](Bundle& b) {
         // The real file moves to the root, unlisted, and the link takes its place. The expected
         // message names the listed path, so entries are examined before the tree is searched for
         // extras, and a link to a regular file does not count as regular.
         fs::rename(b.path("amd64/boot.sdi"), b.path("boot.sdi.real"));
         fs::create_symlink(b.path("boot.sdi.real"), b.path("amd64/boot.sdi"));
       },
       "release bundle file \"amd64/boot.sdi\" is missing or not regular"},
      {"size one byte off", nullptr, entryField("amd64/BCD", "bytes", 2049),
       "release bundle file \"amd64/BCD\" size is 2048; expected 2049"},
      {"other digest", nullptr, entryField("amd64/BCD", "sha256", sha256Hex("other")),
       "release bundle file \"amd64/BCD\" SHA-256 mismatch"},
      {"an unmanifested file", nullptr, [](Bundle& b) { writeFile(b.path("arm64/Notes.TXT"), "hello"); },
       "release bundle contains unmanifested file \"arm64/notes.txt\""},
      {"a case-twin of the bundle manifest", nullptr,
       [](Bundle& b) { writeFile(b.path("Bundle-Manifest.JSON"), bj::serialize(b.manifest)); },
       "release bundle contains unmanifested file \"bundle-manifest.json\""},
      {"a hard link of the bundle manifest", nullptr,
       [](Bundle& b) {
         // The link needs an existing file. When run() writes the manifest again it truncates that
         // same file, so both names keep showing identical content; only the name tells the copy
         // from the manifest, and it is still an extra file.
         b.writeManifest();
         fs::create_hard_link(b.path("bundle-manifest.json"), b.path("amd64/manifest-copy.json"));
       },
       "release bundle contains unmanifested file \"amd64/manifest-copy.json\""},
      {"a case-twin of a set file", nullptr, [](Bundle& b) { writeFile(b.path("amd64/bcd"), "twin"); },
       "inspect release bundle files: release bundle contains paths that differ only by case: \"amd64/bcd\""},
      {"a link in the tree", nullptr, [](Bundle& b) { fs::create_symlink("BCD", b.path("amd64/BCD.lnk")); },
       "inspect release bundle files: release bundle contains non-regular entry \"{root}/amd64/BCD.lnk\""},
      {"the bundle manifest as a link", nullptr,
       [](Bundle& b) {
         // Written early so there is a file to move. The manifest's content then lives in
         // amd64/real.json, which is unlisted too, but the link is what gets reported.
         b.writeManifest();
         fs::rename(b.path("bundle-manifest.json"), b.path("amd64/real.json"));
         fs::create_symlink("amd64/real.json", b.path("bundle-manifest.json"));
         // run() writes through the link into amd64/real.json and leaves the link in place;
         // reusing the same bytes keeps the document readable and valid.
         b.manifestText = readFile(b.path("amd64/real.json"));
       },
       "inspect release bundle files: release bundle contains non-regular entry \"{root}/bundle-manifest.json\""},
  };
  // Unsafe paths, each put first in the list.
  for (const std::string p : {"amd64\\BCD", "/amd64/BCD", "./amd64/BCD", "amd64//BCD", "amd64/./BCD",
                              "amd64/../amd64/BCD", "../BCD", "..", ".", "c:BCD", "amd64/", ""}) {
    // The unsafe entry goes first so that no other entry can fail before it. The path is part of
    // the case name, which tells the rows apart in the trace.
    cases.push_back({"unsafe " + p, nullptr, addEntry(p),
                     "release bundle manifest path " + core::Quote(p) + " is unsafe"});
  }
  run(cases);
}

TEST_F(ReleaseBundleTest, MediaSets) {
  // All of these are `before` changes, so the listing matches the altered tree and the inventory
  // passes. What fails is the media set itself, reported by one message whatever its cause.
  run({
      {"amd64 set absent", [](Bundle& b) { fs::remove_all(b.path("amd64")); }, nullptr,
       "amd64 release media set is not structured and fully validated"},
      {"amd64 set flat in the root",
       [](Bundle& b) {
         // The root gets all the amd64 media files, but finish() still puts the set manifests
         // under amd64/, so the files and their manifests no longer lie together.
         for (const auto& [name, data] : setFiles("amd64")) writeFile(b.path(name), data);
         fs::remove_all(b.path("amd64"));
       },
       nullptr, "amd64 release media set is not structured and fully validated"},
      {"a loader off its pin", [](Bundle& b) { writeFile(b.path("amd64/ipxe.efi"), pe(0x8664, "other iPXE")); },
       nullptr, "amd64 release media set is not structured and fully validated"},
      {"arm64 asset manifest of another release", [](Bundle& b) { at(b.assets["arm64"], "ipxe.tag") = "v1.21.1"; },
       nullptr, "arm64 release media set is not structured and fully validated"},
      {"arm64 boot.wim off its build manifest", buildField("BootWim.Sha256", sha256Hex("other"), "arm64"), nullptr,
       "arm64 release media set is not structured and fully validated"},
  });
}

TEST_F(ReleaseBundleTest, BuildManifestRules) {
  // Starts each message that comes from the amd64 build manifest; a case on arm64 spells out its
  // own prefix.
  const std::string p = "amd64 release build manifest: ";
  const std::string toolHash = sha256Hex(setFiles("amd64").at("Corvane/Corvane-Capture-Readiness.exe"));
  // kSigner with a space between bytes. It is valid as a thumbprint, but two thumbprints are
  // compared as written apart from letter case, so it matches another spaced one and not the plain
  // form.
  const std::string spaced = "3B 1E FD 3A 66 EA 28 B1 66 97 39 47 03 A7 2C A3 40 A0 5B D5";
  // Runs `a` and then `b`, so `b` wins if both set the same field. Nested calls combine three or
  // more changes.
  auto both = [](Change a, Change b) {
    return [=](Bundle& x) {
      a(x);
      b(x);
    };
  };
  // A storage-free driver list: the storage driver becomes a second network driver.
  auto noStorage = both(buildField("Drivers.1.Class", "Net"), both(buildField("Drivers.1.WiredEthernet", true),
                                                                     buildField("ReleaseQualification.WiredNetCount", 2)));
  // Each failing row breaks one rule and keeps the related fields consistent where an earlier rule
  // would otherwise answer. noStorage, for instance, raises WiredNetCount to 2 because the list
  // then holds two wired bootstrap drivers; without that the count rule would fail before the
  // storage rule.
  run({
      {"document absent", [](Bundle& b) { b.build.erase("amd64"); }, nullptr,
       "amd64 release media set is not structured and fully validated"},
      {"schema 2", buildField("SchemaVersion", 2), nullptr, p + "SchemaVersion is 2; expected 1"},
      {"arm64 schema 0", buildField("SchemaVersion", 0, "arm64"), nullptr,
       "arm64 release build manifest: SchemaVersion is 0; expected 1"},
      {"other version", buildField("CorvaneVersion", "1.2.24"), nullptr,
       p + "CorvaneVersion is \"1.2.24\"; expected \"1.2.25\""},
      {"not a release", buildField("Release", false), nullptr, p + "Release must be true"},
      {"unknown profile", buildField("SecureBootProfile", "pca2023"), nullptr, p + "SecureBootProfile is not recognized"},
      {"PCA2011", buildField("SecureBootProfile", "PCA2011"), nullptr, ""},
      {"wrong type", buildField("Release", "true"), nullptr,
       p + "json: cannot unmarshal string into field Release of type bool"},
      {"unsupported toolchain", buildField("Toolchain.SupportedReleaseToolchain", false), nullptr,
       p + "toolchain is not release-supported"},
      {"blank required KB", buildField("Toolchain.ADKServicing.RequiredKB", "  "), nullptr,
       p + "ADK servicing qualification is incomplete"},
      {"other asserted KB", buildField("Toolchain.ADKServicing.AssertedKB", "KB5044284"), nullptr,
       p + "ADK servicing qualification is incomplete"},
      {"no evidence", buildField("Toolchain.ADKServicing.Evidence", ""), nullptr,
       p + "ADK servicing qualification is incomplete"},
      {"required KB with spaces, asserted in small letters",
       both(buildField("Toolchain.ADKServicing.RequiredKB", " KB5044273 "),
            buildField("Toolchain.ADKServicing.AssertedKB", "kb5044273")),
       nullptr, ""},
      {"client elsewhere", buildField("Client.MediaPath", "Windows/corvane-client.exe"), nullptr,
       p + "client architecture or SHA-256 is invalid"},
      {"client of another machine", buildField("Client.Machine", "arm64"), nullptr,
       p + "client architecture or SHA-256 is invalid"},
      {"client digest invalid", buildField("Client.Sha256", "abc"), nullptr,
       p + "client architecture or SHA-256 is invalid"},
      {"client unsigned", buildField("Client.AuthenticodeStatus", "NotSigned"), nullptr,
       p + "client Authenticode signer is not valid and exactly pinned"},
      {"client signer blank", buildField("Client.SignerSubject", " "), nullptr,
       p + "client Authenticode signer is not valid and exactly pinned"},
      {"client signer not pinned", buildField("Client.ExpectedSignerThumbprint", kMicrosoft), nullptr,
       p + "client Authenticode signer is not valid and exactly pinned"},
      {"client thumbprint too short", both(buildField("Client.SignerThumbprint", "3B1EFD3A"),
                                           buildField("Client.ExpectedSignerThumbprint", "3B1EFD3A")),
       nullptr, p + "client Authenticode signer is not valid and exactly pinned"},
      {"thumbprint with spaces against one without", buildField("Client.SignerThumbprint", spaced), nullptr,
       p + "client Authenticode signer is not valid and exactly pinned"},
      {"thumbprints with spaces written alike",
       both(buildField("Client.SignerThumbprint", spaced),
            both(buildField("Client.ExpectedSignerThumbprint", core::ToLower(spaced)),
                 buildField("CaptureReadiness.SignerThumbprint", spaced))),
       nullptr, ""},
      {"tool hash not the client's although the file matches",
       [](Bundle& b) {
         // File, digest and size all describe the new tool, so they agree with one another. Only
         // Client.Sha256 still has the old value, which isolates the rule that the tool must be
         // the client's own binary.
         std::string other = pe(0x8664, "another tool");
         writeFile(b.path("amd64/Corvane/Corvane-Capture-Readiness.exe"), other);
         at(b.build["amd64"], "CaptureReadiness.Sha256") = sha256Hex(other);
         at(b.build["amd64"], "CaptureReadiness.SizeBytes") = static_cast<int64_t>(other.size());
       },
       nullptr, p + "capture-readiness tool identity does not match the signed boot client"},
      {"tool elsewhere", buildField("CaptureReadiness.MediaPath", "Corvane/readiness.exe"), nullptr,
       p + "capture-readiness tool identity does not match the signed boot client"},
      {"tool of another machine", buildField("CaptureReadiness.Machine", "arm64"), nullptr,
       p + "capture-readiness tool identity does not match the signed boot client"},
      {"tool size 0", buildField("CaptureReadiness.SizeBytes", 0), nullptr,
       p + "capture-readiness tool identity does not match the signed boot client"},
      {"tool unsigned", buildField("CaptureReadiness.AuthenticodeStatus", "valid"), nullptr,
       p + "capture-readiness tool identity does not match the signed boot client"},
      {"tool of another signer", buildField("CaptureReadiness.SignerThumbprint", kMicrosoft), nullptr,
       p + "capture-readiness tool identity does not match the signed boot client"},
      {"tool hash in capitals", buildField("CaptureReadiness.Sha256", core::ToUpper(toolHash)), nullptr, ""},
      {"tool file changed",
       [](Bundle& b) {
         std::string t = readFile(b.path("amd64/Corvane/Corvane-Capture-Readiness.exe"));
         // Flips the lowest bit of the last byte. The size stays the same and finish() lists the
         // new digest, so only the digest in the build manifest can reveal the change.
         t.back() ^= 1;
         writeFile(b.path("amd64/Corvane/Corvane-Capture-Readiness.exe"), t);
       },
       nullptr, p + "capture-readiness tool does not match its build manifest"},
      {"tool size off", buildField("CaptureReadiness.SizeBytes", 1000), nullptr,
       p + "capture-readiness tool does not match its build manifest"},
      {"tool absent", [](Bundle& b) { fs::remove(b.path("amd64/Corvane/Corvane-Capture-Readiness.exe")); }, nullptr,
       p + "capture-readiness tool does not match its build manifest"},
      {"no wired NIC", buildField("ReleaseQualification.WiredNetCount", 0), nullptr,
       p + "release network qualification is incomplete"},
      {"no certified NIC", buildField("ReleaseQualification.CertifiedRecoveryNICHardwareIDs", bj::array{}), nullptr,
       p + "release network qualification is incomplete"},
      {"no NIC matches", buildField("ReleaseQualification.RecoveryNICMatches", nullptr), nullptr,
       p + "release network qualification is incomplete"},
      {"certified NIC without a match",
       buildField("ReleaseQualification.CertifiedRecoveryNICHardwareIDs",
                  bj::array{" pci\\ven_8086&dev_15f3 ", "PCI\\VEN_10EC&DEV_8168"}),
       nullptr, p + "certified recovery NIC \"PCI\\\\VEN_10EC&DEV_8168\" has no recorded driver match"},
      {"no bootstrap drivers", buildField("BootstrapDrivers.InfCount", 0), nullptr,
       p + "bootstrap driver identity is incomplete"},
      {"driver set digest invalid", buildField("BootstrapDrivers.SetSHA256", ""), nullptr,
       p + "bootstrap driver identity is incomplete"},
      {"driver digest invalid", buildField("Drivers.2.Sha256", "none"), nullptr,
       p + "driver inventory contains an unsigned or unidentified package"},
      {"driver without catalogs", buildField("Drivers.0.Catalogs", bj::array{}), nullptr,
       p + "driver inventory contains an unsigned or unidentified package"},
      {"catalog not valid", buildField("Drivers.1.Catalogs.0.SignatureStatus", "valid"), nullptr,
       p + "driver inventory contains an invalid catalog signature"},
      {"catalog digest invalid", buildField("Drivers.1.Catalogs.0.Sha256", "00"), nullptr,
       p + "driver inventory contains an invalid catalog signature"},
      {"catalog thumbprint odd", buildField("Drivers.2.Catalogs.0.SignerThumbprint", std::string(kMicrosoft) + "0"),
       nullptr, p + "driver inventory contains an invalid catalog signature"},
      {"inf count off", buildField("BootstrapDrivers.InfCount", 3), nullptr,
       p + "driver inventory counts do not match release qualification"},
      {"wired count off", buildField("ReleaseQualification.WiredNetCount", 2), nullptr,
       p + "driver inventory counts do not match release qualification"},
      {"no storage driver", noStorage, nullptr, p + "release storage qualification is incomplete"},
      {"no storage driver, inbox storage certified", both(noStorage, buildField("CertifiedInboxStorage", true)), nullptr,
       ""},
      {"boot.wim at the set's top", buildField("BootWim.MediaPath", "boot.wim"), nullptr,
       p + "BootWim identity does not match the actual boot.wim"},
      {"boot.wim size 0", buildField("BootWim.SizeBytes", 0), nullptr,
       p + "BootWim identity does not match the actual boot.wim"},
      {"keys in small letters",
       [](Bundle& b) {
         bj::object m;
         // Lowers the top-level keys only; nested keys such as MediaPath stay as they are.
         for (auto& kv : b.build["amd64"]) m[core::ToLower(std::string(kv.key()))] = kv.value();
         b.build["amd64"] = m;
       },
       nullptr, ""},
  });
}

// Uses no fixture, because these functions look at text alone and need neither pins nor a bundle.
TEST(ReleaseBundleChecks, DigestsThumbprintsAndPaths) {
  const std::string h = sha256Hex("x");
  struct Text {
    std::string s;
    bool want;
  };
  // The last row is a space plus 63 digits: the length is 64, but digests are not trimmed, so it
  // is refused.
  for (const auto& [s, want] : std::vector<Text>{{h, true}, {core::ToUpper(h), true}, {h + "0", false},
                                                 {h.substr(1), false}, {"z" + h.substr(1), false}, {"", false},
                                                 {" " + h.substr(1), false}}) {
    EXPECT_EQ(validSHA256(s), want) << s;
  }
  // Lengths around the rule: 38 digits are too few, 41 are odd, and 42 characters with a G are
  // even but not hexadecimal. Outer white space and inner spaces are removed before counting.
  for (const auto& [s, want] : std::vector<Text>{{kSigner, true},
                                                 {std::string(" ") + kSigner + "\t", true},
                                                 {"3B 1E FD 3A 66 EA 28 B1 66 97 39 47 03 A7 2C A3 40 A0 5B D5", true},
                                                 {std::string(kSigner).substr(2), false},
                                                 {std::string(kSigner) + "A", false},
                                                 {std::string(kSigner) + "AG", false},
                                                 {"", false}}) {
    EXPECT_EQ(validThumbprint(s), want) << s;
  }
  // Dots are refused only as a whole segment, so "..amd64" and "amd64/..x" are ordinary names. A
  // colon is refused because "C:BCD" would name a drive on Windows.
  for (const auto& [s, want] :
       std::vector<Text>{{"amd64", true}, {"amd64/Corvane/build-manifest.json", true}, {"BCD", true},
                         {"..amd64", true}, {"amd64/..x", true}, {"amd64\\BCD", false}, {"/BCD", false},
                         {"./BCD", false}, {"amd64//BCD", false}, {"amd64/", false}, {"amd64/.", false},
                         {"amd64/../BCD", false}, {"../BCD", false}, {"..", false}, {".", false},
                         {"C:BCD", false}, {"", false}}) {
    EXPECT_EQ(safeBundleRelativePath(s), want) << s;
  }
}

// Needs a file system that tells letter case apart. Elsewhere the second write would land in the
// first file, and the two names would be the same file.
TEST(ReleaseBundleChecks, SameFilesystemPathOnACaseSensitiveFileSystem) {
  testsupport::TempDir dir("corvane-samepath-test-");
  const std::string d = dir.path();
  writeFile(d + "/bundle-manifest.json", "{}");
  writeFile(d + "/Bundle-Manifest.JSON", "{}");
  // Gives one inode a second name that differs by more than letter case.
  fs::create_hard_link(d + "/bundle-manifest.json", d + "/copy.json");
  // The doubled separator and the "." segment vanish in cleaning, so both spellings reach the same
  // file.
  EXPECT_TRUE(sameFilesystemPath(d + "/bundle-manifest.json", d + "//./bundle-manifest.json"));
  // The names differ only in case, but they are two files with two inodes, and equal content does
  // not matter.
  EXPECT_FALSE(sameFilesystemPath(d + "/Bundle-Manifest.JSON", d + "/bundle-manifest.json"));
  // Sharing an inode is not enough: the names differ by more than case, so the hard link counts as
  // another file.
  EXPECT_FALSE(sameFilesystemPath(d + "/copy.json", d + "/bundle-manifest.json"));
  // Names that cannot be examined compare exactly.
  EXPECT_TRUE(sameFilesystemPath(d + "/absent/../gone", d + "/gone"));
  // With no file to examine, there is no inode to confirm that a name in another case is the same
  // file, so the two are taken as different.
  EXPECT_FALSE(sameFilesystemPath(d + "/Gone", d + "/gone"));
}

}  // namespace
}  // namespace corvane::server
