/*
 * Reads WIM facts straight from the file: the fixed header gives compression, image count and
 * resource positions, and the XML resource it points to describes the images. The image readers
 * run one chain: open, read and parse the header, load the XML bytes, decode UTF-16LE to UTF-8,
 * then walk the document into RawImage records that are converted to the public types. CheckWhole
 * stops after the header and compares resource ends with the file size. Failures travel back as
 * Result values, so a later step runs only when the earlier ones succeeded.
 */
#include "internal/wimmeta/wimmeta.h"

#include <charconv>
#include <cstring>
#include <limits>
#include <optional>

#include <pugixml.hpp>

#include "internal/core/text.h"
#include "internal/platform/file.h"

namespace corvane::wimmeta {

using core::Error;
using core::Errorf;
using core::Fail;
using core::Result;

namespace {

// On-disk layout of the fixed WIM header (little-endian).
constexpr size_t kHeaderSize = 208;
constexpr size_t kOffMagic = 0;
constexpr size_t kOffHeaderSize = 8;
constexpr size_t kOffFlags = 16;
constexpr size_t kOffImageCount = 44;
// Resource headers: size word (low 56 bits), offset, uncompressed size.
constexpr size_t kOffLookupResource = 48;
constexpr size_t kOffXMLResource = 72;
constexpr size_t kOffBootResource = 96;
constexpr size_t kOffIntegrityResource = 124;
constexpr char kMagic[8] = {'M', 'S', 'W', 'I', 'M', 0, 0, 0};
// Clears the top byte of a size word, which holds flags and not size; left in, it would turn a
// small resource into an enormous one.
constexpr uint64_t kSizeMask = (uint64_t{1} << 56) - 1;
constexpr uint64_t kMaxXMLBytes = 8 << 20;

constexpr uint32_t kFlagCompressed = 0x2;
constexpr uint32_t kFlagXpress = 0x20000;
constexpr uint32_t kFlagLZX = 0x40000;
constexpr uint32_t kFlagLZMS = 0x80000;
constexpr uint32_t kFlagXpress2 = 0x200000;

// Starts at the highest byte and shifts down to the lowest. The cast to unsigned char keeps a byte
// of 0x80 or more from sign-extending over the rest. The caller must make sure that off + 4 bytes
// exist.
uint32_t le32(std::string_view b, size_t off) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(b[off + i]);
  return v;
}

uint64_t le64(std::string_view b, size_t off) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(b[off + i]);
  return v;
}

// Reads exactly n bytes at off; the errors read as a full read's would:
// "EOF" when nothing was there, "unexpected EOF" when only part was.
core::Status readFullAt(const platform::InputFile& f, char* buf, size_t n, int64_t off) {
  size_t got = 0;
  // A read may deliver fewer bytes than asked, so both the buffer position and the file offset
  // move on by what has arrived. A read of 0 bytes is the end of the file.
  while (got < n) {
    ASSIGN_OR_RETURN(size_t r, f.readAt(buf + got, n - got, off + static_cast<int64_t>(got)));
    if (r == 0) return Fail(Error(got == 0 ? "EOF" : "unexpected EOF"));
    got += r;
  }
  return core::Ok();
}

Result<Header> readHeaderFile(const platform::InputFile& f) {
  char buf[kHeaderSize];
  if (auto st = readFullAt(f, buf, kHeaderSize, 0); !st) {
    return Fail(core::Wrap(st.error(), "reading WIM header"));
  }
  return parseHeader(std::string_view(buf, kHeaderSize));
}

// Integers of the XML as a strict decimal parse reads them, surrounding white
// space allowed; empty text is 0.
Result<int64_t> parseXMLInt(std::string_view text, std::string_view what) {
  std::string_view t = core::TrimSpace(text);
  if (t.empty()) return int64_t{0};
  int64_t v = 0;
  const char* b = t.data();
  // std::from_chars accepts a minus sign but no plus, so the plus is skipped by hand. A lone "+"
  // then leaves nothing to read and fails.
  if (*b == '+') ++b;
  auto r = std::from_chars(b, t.data() + t.size(), v);
  if (r.ec != std::errc() || r.ptr != t.data() + t.size() || b == t.data() + t.size()) {
    return Fail(Errorf("invalid {} value {}", what, core::Quote(t)));
  }
  return v;
}

// Character data directly inside an element (text and CDATA), as one string.
std::string charData(const pugi::xml_node& n) {
  // Text within nested elements is left out: "a<b>x</b>c" inside the element gives "ac".
  std::string out;
  for (auto c : n.children()) {
    if (c.type() == pugi::node_pcdata || c.type() == pugi::node_cdata) out += c.value();
  }
  return out;
}

// The last direct child named `name` (a later duplicate overrides an earlier one).
pugi::xml_node lastChild(const pugi::xml_node& n, const char* name) {
  pugi::xml_node found;
  for (auto c : n.children(name)) found = c;
  return found;
}

// One IMAGE element before conversion. The numbers are parsed strictly and fail the whole read
// when malformed, while build and version stay text because ReadImages turns unusable ones into 0.
struct RawImage {
  int64_t index = 0;
  int64_t totalBytes = 0;
  int64_t hardLinkBytes = 0;
  std::string name, arch, edition, installationType, build, spBuild, major, minor;
};

Result<std::vector<RawImage>> parseXMLDoc(std::string_view text) {
  pugi::xml_document doc;
  // pugixml replaces only the predefined entities and character references, so an entity declared
  // in a DOCTYPE stays unexpanded.
  unsigned opts = pugi::parse_default & ~pugi::parse_doctype;
  auto res = doc.load_buffer(text.data(), text.size(), opts, pugi::encoding_utf8);
  if (!res) {
    // Reading stops at the end of the root element: what follows it does not count.
    auto close = text.find("</WIM>");
    // Retries only when the error lies at or after the end of the first closing tag, which is 6
    // bytes long. In "<WIM></WIM><junk" the tag starts at 5, so an error at 11 or later leads to a
    // second parse of the first 11 bytes. An error inside the root element is still reported.
    if (close != std::string_view::npos && static_cast<size_t>(res.offset) >= close + 6) {
      doc.reset();
      res = doc.load_buffer(text.data(), close + 6, opts, pugi::encoding_utf8);
    }
    if (!res) {
      return Fail(Errorf("parsing WIM XML metadata: {} at offset {}", res.description(), res.offset));
    }
  }
  pugi::xml_node root = doc.document_element();
  if (!root) return Fail(Error("parsing WIM XML metadata: EOF"));
  if (std::strcmp(root.name(), "WIM") != 0) {
    return Fail(Errorf("parsing WIM XML metadata: expected element type <WIM> but have <{}>", root.name()));
  }
  std::vector<RawImage> out;
  for (auto img : root.children("IMAGE")) {
    RawImage r;
    // An image without INDEX keeps index 0 and stays in the list.
    if (auto a = img.attribute("INDEX")) {
      auto v = parseXMLInt(a.value(), "INDEX");
      if (!v) return Fail(core::Wrap(v.error(), "parsing WIM XML metadata"));
      r.index = *v;
    }
    if (auto n = lastChild(img, "TOTALBYTES")) {
      auto v = parseXMLInt(charData(n), "TOTALBYTES");
      if (!v) return Fail(core::Wrap(v.error(), "parsing WIM XML metadata"));
      r.totalBytes = *v;
    }
    if (auto n = lastChild(img, "HARDLINKBYTES")) {
      auto v = parseXMLInt(charData(n), "HARDLINKBYTES");
      if (!v) return Fail(core::Wrap(v.error(), "parsing WIM XML metadata"));
      r.hardLinkBytes = *v;
    }
    if (auto n = lastChild(img, "NAME")) r.name = charData(n);
    if (auto w = lastChild(img, "WINDOWS")) {
      if (auto n = lastChild(w, "ARCH")) r.arch = charData(n);
      if (auto n = lastChild(w, "EDITIONID")) r.edition = charData(n);
      if (auto n = lastChild(w, "INSTALLATIONTYPE")) r.installationType = charData(n);
      if (auto v = lastChild(w, "VERSION")) {
        if (auto n = lastChild(v, "BUILD")) r.build = charData(n);
        if (auto n = lastChild(v, "SPBUILD")) r.spBuild = charData(n);
        if (auto n = lastChild(v, "MAJOR")) r.major = charData(n);
        if (auto n = lastChild(v, "MINOR")) r.minor = charData(n);
      }
    }
    out.push_back(std::move(r));
  }
  return out;
}

Result<std::string> readXMLBlob(const std::string& path) {
  ASSIGN_OR_RETURN(platform::InputFile f, platform::InputFile::Open(path));
  ASSIGN_OR_RETURN(Header h, readHeaderFile(f));
  // xmlOffset is signed, so a stored offset with its top bit set arrives here negative and is
  // refused together with 0.
  if (h.xmlSize == 0 || h.xmlOffset <= 0) return Fail(Error("WIM has no XML metadata resource"));
  // Checked before the buffer is allocated, because the size comes from the file and could ask for
  // up to 2^56 - 1 bytes. Exactly 8388608 bytes still pass.
  if (h.xmlSize > kMaxXMLBytes) {
    return Fail(Errorf("WIM XML metadata claims {} bytes, refusing to read", h.xmlSize));
  }
  // Differing stored and uncompressed sizes are taken as the sign of compression, which nothing
  // here can undo.
  if (h.xmlSize != h.xmlUncompressed) {
    return Fail(Error("WIM XML metadata is compressed; cannot read sizes without DISM"));
  }
  std::string buf(h.xmlSize, '\0');
  if (auto st = readFullAt(f, buf.data(), buf.size(), h.xmlOffset); !st) {
    return Fail(core::Wrapf(st.error(), "reading WIM XML at offset {}: {}", h.xmlOffset, st.error().message()));
  }
  return buf;
}

Result<std::vector<RawImage>> readRawImages(const std::string& path) {
  ASSIGN_OR_RETURN(std::string blob, readXMLBlob(path));
  ASSIGN_OR_RETURN(std::string text, decodeUTF16LE(blob));
  return parseXMLDoc(text);
}

}  // namespace

Result<Header> parseHeader(std::string_view b) {
  // The fixed offsets read below reach no further than 208 bytes, and le32 and le64 do no bounds
  // check of their own, so this test has to come first.
  if (b.size() < kHeaderSize) return Fail(Error("reading WIM header: unexpected EOF"));
  if (std::memcmp(b.data() + kOffMagic, kMagic, sizeof kMagic) != 0) return Fail(Error(errNotWIM));
  Header h;
  h.headerSize = le32(b, kOffHeaderSize);
  if (h.headerSize != kHeaderSize) {
    // Wraps errNotWIM so that callers can still test for it with is(), while the message also
    // gives the size found.
    return Fail(core::Wrapf(errNotWIM, "{}: unexpected header size {}", errNotWIM.text(), h.headerSize));
  }
  h.flags = le32(b, kOffFlags);
  h.imageCount = le32(b, kOffImageCount);
  h.xmlSize = le64(b, kOffXMLResource) & kSizeMask;
  h.xmlOffset = static_cast<int64_t>(le64(b, kOffXMLResource + 8));
  h.xmlUncompressed = le64(b, kOffXMLResource + 16);
  h.integritySize = le64(b, kOffIntegrityResource) & kSizeMask;
  h.integrityOffset = le64(b, kOffIntegrityResource + 8);
  h.lookupSize = le64(b, kOffLookupResource) & kSizeMask;
  h.lookupOffset = le64(b, kOffLookupResource + 8);
  h.bootSize = le64(b, kOffBootResource) & kSizeMask;
  h.bootOffset = le64(b, kOffBootResource + 8);
  return h;
}

core::Status checkResourcesFit(const Header& h, uint64_t fileSize) {
  struct Placed {
    const char* what;
    uint64_t size, offset;
  };
  const Placed placed[] = {
      {"lookup table", h.lookupSize, h.lookupOffset},
      {"XML data", h.xmlSize, static_cast<uint64_t>(h.xmlOffset)},
      {"boot metadata", h.bootSize, h.bootOffset},
      {"integrity table", h.integritySize, h.integrityOffset},
  };
  // The one that reaches farthest says how long the whole file was.
  const Placed* worst = nullptr;
  // Offset and size both come from the header, and their sum can pass 2^64. In 64 bits an offset
  // of 2^64 - 1 plus 16 would wrap to 15 and seem to fit; 128 bits keep the true end.
  unsigned __int128 worstEnd = 0;
  for (const auto& p : placed) {
    if (p.size == 0) continue;
    unsigned __int128 end = static_cast<unsigned __int128>(p.offset) + p.size;
    // An end equal to the file size fits. Of two resources with the same end past the file, the
    // earlier one in the table is named.
    if (end > fileSize && end > worstEnd) {
      worst = &p;
      worstEnd = end;
    }
  }
  if (worst == nullptr) return core::Ok();
  std::string endText = worstEnd > std::numeric_limits<uint64_t>::max()
                            ? std::string("beyond any file")
                            : fmt::format("up to byte {}", static_cast<uint64_t>(worstEnd));
  return Fail(core::Wrapf(errCutShort, "{}: its header places the {} {}, but the file has only {} bytes",
                          errCutShort.text(), worst->what, endText, fileSize));
}

// The codec bits count only when the general compressed flag is set; without it the answer is
// "none" whatever else is there. When several codec bits are set the order of the tests decides,
// so LZX wins over LZMS, and LZMS over XPRESS.
Result<Compression> compressionFromFlags(uint32_t flags) {
  if (!(flags & kFlagCompressed)) return Compression("none");
  if (flags & kFlagLZX) return Compression("lzx");
  if (flags & kFlagLZMS) return Compression("lzms");
  if (flags & (kFlagXpress | kFlagXpress2)) return Compression("xpress");
  return Fail(Errorf("WIM header flags 0x{:08x} name no known compression", flags));
}

Result<std::string> decodeUTF16LE(std::string_view bytes) {
  if (bytes.size() % 2 != 0) return Fail(Error("WIM XML metadata has an odd byte length"));
  std::string out;
  // Enough for plain ASCII, where each two-byte unit becomes one byte; other text makes the string
  // grow.
  out.reserve(bytes.size() / 2);
  size_t n = bytes.size() / 2;
  auto unit = [&](size_t i) -> char16_t {
    return static_cast<char16_t>(static_cast<unsigned char>(bytes[2 * i]) |
                                 (static_cast<unsigned char>(bytes[2 * i + 1]) << 8));
  };
  for (size_t i = 0; i < n; ++i) {
    char16_t u = unit(i);
    char32_t cp = u;
    if (u >= 0xD800 && u <= 0xDBFF) {
      if (i + 1 < n && unit(i + 1) >= 0xDC00 && unit(i + 1) <= 0xDFFF) {
        // Each half carries 10 bits: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600. The
        // extra increment then skips the second half, which would otherwise be read again as a
        // lone surrogate.
        cp = 0x10000 + ((u - 0xD800) << 10) + (unit(i + 1) - 0xDC00);
        ++i;
      } else {
        // Only this unit is replaced; the next one is still decoded on its own.
        cp = 0xFFFD;
      }
    } else if (u >= 0xDC00 && u <= 0xDFFF) {
      cp = 0xFFFD;
    }
    core::AppendRune(out, cp);
  }
  // A byte order mark at the start has been decoded to U+FEFF like any other character, and is
  // removed here in its UTF-8 form.
  if (core::HasPrefix(out, "\xEF\xBB\xBF")) out.erase(0, 3);
  return out;
}

// Lenient counterpart of parseXMLInt: empty, negative, overflowing or partly numeric text gives 0
// and no error. A leading plus is refused too, so "+5" gives 0.
int64_t atoiOrZero(std::string_view text) {
  std::string_view t = core::TrimSpace(text);
  int64_t v = 0;
  auto r = std::from_chars(t.data(), t.data() + t.size(), v);
  if (r.ec != std::errc() || r.ptr != t.data() + t.size() || t.empty() || v < 0) return 0;
  return v;
}

std::string archName(std::string_view arch) {
  std::string_view a = core::TrimSpace(arch);
  if (a == "0") return "x86";
  if (a == "5") return "arm";
  if (a == "9") return "amd64";
  if (a == "12") return "arm64";
  return "";
}

Result<HeaderInfo> ReadHeader(const std::string& path) {
  ASSIGN_OR_RETURN(platform::InputFile f, platform::InputFile::Open(path));
  ASSIGN_OR_RETURN(Header h, readHeaderFile(f));
  ASSIGN_OR_RETURN(Compression c, compressionFromFlags(h.flags));
  return HeaderInfo{c, h.integritySize != 0, h.imageCount};
}

core::Status CheckWhole(const std::string& path) {
  ASSIGN_OR_RETURN(platform::InputFile f, platform::InputFile::Open(path));
  ASSIGN_OR_RETURN(int64_t fileSize, f.size());
  const auto size = static_cast<uint64_t>(fileSize);
  if (size < kHeaderSize) {
    // Only what begins as a WIM is one cut short; anything else fails as the header read does.
    char magic[sizeof kMagic];
    // With fewer than 8 bytes the magic cannot be compared, so such a file goes on to the header
    // read and gets its error instead of errCutShort.
    if (size >= sizeof magic && readFullAt(f, magic, sizeof magic, 0) &&
        std::memcmp(magic, kMagic, sizeof magic) == 0) {
      return Fail(core::Wrapf(errCutShort, "{}: it has only {} bytes, less than the {}-byte WIM header",
                              errCutShort.text(), size, kHeaderSize));
    }
  }
  ASSIGN_OR_RETURN(Header h, readHeaderFile(f));
  return checkResourcesFit(h, size);
}

Result<std::vector<ImageSummary>> ReadImages(const std::string& path) {
  ASSIGN_OR_RETURN(auto raw, readRawImages(path));
  std::vector<ImageSummary> out;
  out.reserve(raw.size());
  for (const auto& r : raw) {
    ImageSummary s;
    s.Index = static_cast<int>(r.index);
    s.Name = std::string(core::TrimSpace(r.name));
    s.Edition = std::string(core::TrimSpace(r.edition));
    s.Architecture = archName(r.arch);
    s.InstallationType = std::string(core::TrimSpace(r.installationType));
    s.Build = atoiOrZero(r.build);
    s.SPBuild = atoiOrZero(r.spBuild);
    // Looks at the text and not the number, so a major of "0" or even "x" counts as present while
    // Major is 0.
    s.HasVersion = !core::TrimSpace(r.major).empty();
    s.Major = atoiOrZero(r.major);
    s.Minor = atoiOrZero(r.minor);
    out.push_back(std::move(s));
  }
  return out;
}

Result<ImageSizes> ReadImageSizes(const std::string& path, int index) {
  ASSIGN_OR_RETURN(auto raw, readRawImages(path));
  for (const auto& r : raw) {
    // The first image with this index decides. If its total is missing or not positive the call
    // fails, even when a later duplicate has a usable one.
    if (r.index != index) continue;
    if (r.totalBytes > 0) {
      return ImageSizes{static_cast<int>(r.index), r.totalBytes, r.hardLinkBytes, archName(r.arch)};
    }
    return Fail(Errorf("WIM image {} reports no content size", index));
  }
  return Fail(Errorf("WIM has no image at index {}", index));
}

}  // namespace corvane::wimmeta
