/*
 * Tests the WIM reader from two sides: images captured by wimlib-imagex show that real files are
 * understood, and hand-built headers reach the error paths and limits a normal tool would not
 * produce. The fixture owns one temporary directory for the whole suite, where tests write and
 * overwrite files by name. The last two tests need no files and call the helper functions
 * directly. Many checks compare complete error messages, so rewording one in the reader breaks
 * them.
 */
#include "internal/wimmeta/wimmeta.h"

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "internal/core/files.h"

namespace corvane::wimmeta {
namespace {

namespace fs = std::filesystem;

// The captured files need wimlib-imagex on the PATH; the synthetic ones need nothing outside the
// test.
class WimTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = core::MakeTempDir(fs::temp_directory_path().string(), "corvane-wim-").value();
    fs::create_directories(dir_ + "/tree/sub");
    // These 12 bytes and the 5000 of b.bin are the content size ImagePropertiesAndAppend expects,
    // so changing either file changes that sum.
    std::ofstream(dir_ + "/tree/a.txt") << "hello world\n";
    std::ofstream(dir_ + "/tree/sub/b.bin") << std::string(5000, 'z');
  }
  static void TearDownTestSuite() { (void)core::RemoveAll(dir_); }

  static void sh(const std::string& cmd) {
    // ASSERT_EQ returns from this function only, so after a failed command the caller carries on
    // and may report further failures. It also needs a void return type. The command passes
    // through a shell, which is why options holding spaces carry their own quotes.
    ASSERT_EQ(std::system((cmd + " >/dev/null 2>&1").c_str()), 0) << cmd;
  }

  // A WIM made by wimlib-imagex from the test tree.
  static std::string capture(const std::string& name, const std::string& opts) {
    std::string p = dir_ + "/" + name;
    sh("wimlib-imagex capture " + dir_ + "/tree " + p + " " + opts);
    return p;
  }

  // A synthetic file: a 208-byte header, then `xml` at offset 208.
  static std::string synth(const std::string& name, uint32_t headerSize, uint32_t flags, std::string xml,
                           uint64_t sizeWord = ~uint64_t{0}, int64_t offset = 208, uint64_t uncompressed = ~uint64_t{0},
                           const char* magic = "MSWIM\0\0\0") {
    // The header starts as zeros, so the lookup table, boot metadata and integrity table have size
    // 0 and count as absent. Just the fields set below differ.
    std::string h(208, '\0');
    auto put32 = [&](size_t off, uint32_t v) {
      for (int i = 0; i < 4; ++i) h[off + i] = static_cast<char>(v >> (8 * i));
    };
    auto put64 = [&](size_t off, uint64_t v) {
      for (int i = 0; i < 8; ++i) h[off + i] = static_cast<char>(v >> (8 * i));
    };
    // Copies 8 bytes whatever the text length, so a magic passed in must have at least that many.
    std::memcpy(h.data(), magic, 8);
    put32(8, headerSize);
    put32(16, flags);
    put32(44, 1);
    // The all-ones default means "derive it from the XML". The derived word also gets a bit in its
    // top byte, so reading the XML works only if the reader masks that byte off. Tests that pass a
    // size of their own can claim more or less than the file holds.
    if (sizeWord == ~uint64_t{0}) sizeWord = xml.size() | (uint64_t{0x02} << 56);  // resource flags ignored
    if (uncompressed == ~uint64_t{0}) uncompressed = xml.size();
    put64(72, sizeWord);
    put64(80, static_cast<uint64_t>(offset));
    put64(88, uncompressed);
    std::string p = dir_ + "/" + name;
    std::ofstream(p, std::ios::binary) << h << xml;
    return p;
  }

  static std::string utf16(const std::string& ascii, bool bom = true) {
    // The explicit length states the two bytes of the little-endian mark. Each character then gets
    // a zero high byte, which is right for ASCII input only.
    std::string out = bom ? std::string("\xff\xfe", 2) : std::string();
    for (char c : ascii) {
      out += c;
      out += '\0';
    }
    return out;
  }

  static inline std::string dir_;
};

TEST_F(WimTest, CompressionIntegrityAndCountFromRealFiles) {
  struct Case {
    std::string opts;
    std::string compression;
    bool integrity;
  };
  const Case cases[] = {
      {"--compress=none", "none", false}, {"--compress=xpress", "xpress", false}, {"--compress=lzx", "lzx", false},
      {"--compress=lzms", "lzms", false}, {"--compress=lzx --check", "lzx", true},
  };
  // Numbers the files, so each case captures to a name of its own.
  int n = 0;
  for (const auto& c : cases) {
    std::string p = capture("c" + std::to_string(n++) + ".wim", c.opts);
    auto h = ReadHeader(p);
    ASSERT_TRUE(h) << c.opts << ": " << h.error().message();
    EXPECT_EQ(h->compression, c.compression) << c.opts;
    EXPECT_EQ(h->integrity, c.integrity) << c.opts;
    EXPECT_EQ(h->imageCount, 1u);
    auto imgs = ReadImages(p);
    ASSERT_TRUE(imgs) << imgs.error().message();
    ASSERT_EQ(imgs->size(), 1u);
  }
}

TEST_F(WimTest, ImagePropertiesAndAppend) {
  std::string p = capture("props.wim",
                          "'Windows 11 Pro' --compress=lzx --image-property WINDOWS/ARCH=9 "
                          "--image-property WINDOWS/EDITIONID=Professional "
                          "--image-property WINDOWS/INSTALLATIONTYPE=Client "
                          "--image-property WINDOWS/VERSION/BUILD=22631 "
                          "--image-property WINDOWS/VERSION/SPBUILD=2861");
  // The second image tests what the first leaves out: a build number padded with spaces, which
  // must still read as 26100, and a major and minor number, which switch HasVersion on.
  sh("wimlib-imagex append " + dir_ + "/tree " + p +
     " 'Second' --image-property WINDOWS/ARCH=12 --image-property WINDOWS/VERSION/BUILD=' 26100 '"
     " --image-property WINDOWS/VERSION/MAJOR=6 --image-property WINDOWS/VERSION/MINOR=3");
  auto h = ReadHeader(p);
  ASSERT_TRUE(h);
  EXPECT_EQ(h->imageCount, 2u);
  auto imgs = ReadImages(p).value();
  ASSERT_EQ(imgs.size(), 2u);
  EXPECT_EQ(imgs[0].Index, 1);
  EXPECT_EQ(imgs[0].Name, "Windows 11 Pro");
  EXPECT_EQ(imgs[0].Edition, "Professional");
  EXPECT_EQ(imgs[0].Architecture, "amd64");
  EXPECT_EQ(imgs[0].InstallationType, "Client");
  EXPECT_EQ(imgs[0].Build, 22631);
  EXPECT_EQ(imgs[0].SPBuild, 2861);
  EXPECT_EQ(imgs[1].Index, 2);
  EXPECT_EQ(imgs[1].Name, "Second");
  EXPECT_EQ(imgs[1].Architecture, "arm64");
  EXPECT_EQ(imgs[1].Build, 26100);
  EXPECT_FALSE(imgs[0].HasVersion);  // no MAJOR in its XML
  EXPECT_TRUE(imgs[1].HasVersion);
  EXPECT_EQ(imgs[1].Major, 6);
  EXPECT_EQ(imgs[1].Minor, 3);
  auto sizes = ReadImageSizes(p, 1).value();
  EXPECT_EQ(sizes.index, 1);
  EXPECT_EQ(sizes.totalBytes, 12 + 5000);
  EXPECT_EQ(sizes.architecture, "amd64");
}

TEST_F(WimTest, NotAWIM) {
  std::string p = dir_ + "/notes.txt";
  // 300 bytes are more than the 208-byte header, so the read succeeds and it is the magic
  // comparison that fails.
  std::ofstream(p) << std::string(300, 'x');
  auto r = ReadHeader(p);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(errNotWIM));
  EXPECT_EQ(r.error().message(), "not a WIM file");
  EXPECT_TRUE(ReadImages(p).error().is(errNotWIM));
}

TEST_F(WimTest, HeaderErrorTexts) {
  std::string shortFile = dir_ + "/short.wim";
  // Five bytes are part of a header, giving "unexpected EOF"; the empty file below has nothing at
  // all and gives plain "EOF".
  std::ofstream(shortFile) << "MSWIM";
  EXPECT_EQ(ReadHeader(shortFile).error().message(), "reading WIM header: unexpected EOF");
  std::string empty = dir_ + "/empty.wim";
  // Creates the file and closes it at once. The braces matter: with parentheses the line would
  // declare a new variable called empty.
  std::ofstream{empty};
  EXPECT_EQ(ReadHeader(empty).error().message(), "reading WIM header: EOF");
  EXPECT_TRUE(ReadHeader(dir_ + "/missing.wim").error().isNotExist());

  auto bad = ReadHeader(synth("hsize.wim", 200, 0, ""));
  EXPECT_EQ(bad.error().message(), "not a WIM file: unexpected header size 200");
  EXPECT_TRUE(bad.error().is(errNotWIM));

  struct Case {
    uint32_t flags;
    std::string want;
  };
  // 0x40000 alone gives "none" because the compressed flag 0x2 is missing. The second row sets two
  // codec bits and fixes which one wins.
  const Case flagCases[] = {
      {0x40000, "none"}, {0x2 | 0x40000 | 0x80000, "lzx"}, {0x2 | 0x80000, "lzms"},
      {0x2 | 0x20000, "xpress"}, {0x2 | 0x200000, "xpress"},
  };
  for (const auto& c : flagCases) {
    EXPECT_EQ(ReadHeader(synth("f.wim", 208, c.flags, "")).value().compression, c.want) << c.flags;
  }
  EXPECT_EQ(ReadHeader(synth("f2.wim", 208, 0x2, "")).error().message(),
            "WIM header flags 0x00000002 name no known compression");
}

TEST_F(WimTest, XMLResourceErrorTexts) {
  std::string ok = utf16("<WIM></WIM>");
  // The size word is 0 here, and in the next case the offset is 0; either one counts as having no
  // XML resource.
  EXPECT_EQ(ReadImages(synth("nores.wim", 208, 0, ok, 0)).error().message(), "WIM has no XML metadata resource");
  EXPECT_EQ(ReadImages(synth("nooff.wim", 208, 0, ok, ok.size(), 0)).error().message(),
            "WIM has no XML metadata resource");
  // One byte over the limit of 8388608. The file holds no XML at all, so this message also shows
  // that the claim is refused before anything is read.
  EXPECT_EQ(ReadImages(synth("big.wim", 208, 0, "", 8388609, 208, 8388609)).error().message(),
            "WIM XML metadata claims 8388609 bytes, refusing to read");
  // The uncompressed size is 2 more than the stored one, which the reader takes as compression.
  EXPECT_EQ(ReadImages(synth("comp.wim", 208, 0, ok, ok.size(), 208, ok.size() + 2)).error().message(),
            "WIM XML metadata is compressed; cannot read sizes without DISM");
  // The header claims 24 bytes, a mark and 11 characters of two bytes each, but only 6 follow it.
  EXPECT_EQ(ReadImages(synth("trunc.wim", 208, 0, ok.substr(0, 6), ok.size(), 208, ok.size())).error().message(),
            "reading WIM XML at offset 208: unexpected EOF");
  EXPECT_EQ(ReadImages(synth("odd.wim", 208, 0, ok + "x")).error().message(),
            "WIM XML metadata has an odd byte length");
  EXPECT_TRUE(ReadImages(synth("ok.wim", 208, 0, ok)).value().empty());
}

TEST_F(WimTest, XMLOfExactlyTheLimitIsRead) {
  std::string body = "<WIM><IMAGE INDEX=\"1\"><TOTALBYTES>5</TOTALBYTES></IMAGE>";
  std::string xml = utf16(body, false);
  std::string closing = utf16("</WIM>", false);
  // The spaces between the image and the closing tag fill the document up to the limit to the
  // byte. Each takes two bytes in UTF-16, so the padding has to be even and is halved for the
  // count of characters.
  size_t pad = 8388608 - xml.size() - closing.size();
  ASSERT_EQ(pad % 2, 0u);
  std::string spaces = utf16(std::string(pad / 2, ' '), false);
  std::string full = xml + spaces + closing;
  ASSERT_EQ(full.size(), 8388608u);
  EXPECT_EQ(ReadImageSizes(synth("limit.wim", 208, 0, full), 1).value().totalBytes, 5);
}

TEST_F(WimTest, XMLContentRules) {
  // Each call overwrites x.wim, which works because ReadImages returns its own copies of the
  // strings.
  auto parse = [&](const std::string& xml, bool bom = true) { return ReadImages(synth("x.wim", 208, 0, utf16(xml, bom))); };
  EXPECT_EQ(parse("<WIM><IMAGE INDEX=\"1\"><NAME>a</NAME></IMAGE></WIM>", true).value()[0].Name, "a");
  EXPECT_EQ(parse("<WIM><IMAGE INDEX=\"1\"><NAME> a </NAME></IMAGE></WIM>", false).value()[0].Name, "a");
  auto arch = parse("<WIM><IMAGE INDEX=\"1\"><WINDOWS><ARCH>6</ARCH></WINDOWS></IMAGE>"
                    "<IMAGE INDEX=\"2\"><WINDOWS><ARCH> 9 </ARCH><VERSION><BUILD>x1</BUILD><SPBUILD>-5</SPBUILD>"
                    "</VERSION></WINDOWS></IMAGE></WIM>")
                  .value();
  // 6 is a code archName does not know, so the name is empty and the read still succeeds. The
  // unusable build numbers of the second image likewise become 0.
  EXPECT_EQ(arch[0].Architecture, "");
  EXPECT_EQ(arch[1].Architecture, "amd64");
  EXPECT_EQ(arch[1].Build, 0);
  EXPECT_EQ(arch[1].SPBuild, 0);
  auto root = parse("<NOTWIM></NOTWIM>");
  ASSERT_FALSE(root);
  EXPECT_TRUE(root.error().message().starts_with("parsing WIM XML metadata: "));
  // INDEX is parsed strictly, unlike the build numbers above: a word in its place fails the whole
  // document.
  auto idx = parse("<WIM><IMAGE INDEX=\"one\"></IMAGE></WIM>");
  ASSERT_FALSE(idx);
  EXPECT_TRUE(idx.error().message().starts_with("parsing WIM XML metadata: "));
  EXPECT_FALSE(parse("<WIM><IMAGE INDEX=\"1\"><TOTALBYTES>12x</TOTALBYTES></IMAGE></WIM>"));
  EXPECT_FALSE(parse("<WIM><IMAGE>"));
  // What follows the root element is not read.
  EXPECT_EQ(parse("<WIM><IMAGE INDEX=\"1\"/></WIM><junk").value().size(), 1u);
  // A DTD with an entity is not expanded.
  auto dtd = parse("<!DOCTYPE WIM [<!ENTITY x \"boom\">]><WIM><IMAGE INDEX=\"1\"><NAME>&x;</NAME></IMAGE></WIM>");
  // Rejecting the document or leaving the entity unexpanded are both accepted; what must not
  // appear is the replacement text.
  if (dtd) {
    EXPECT_EQ(dtd->at(0).Name.find("boom"), std::string::npos);
  }
  // Lone surrogates become U+FFFD; a surrogate pair combines.
  std::string xml = utf16("<WIM><IMAGE INDEX=\"1\"><NAME>", false) + std::string("\x00\xd8", 2) + std::string("\x3d\xd8\x00\xde", 4) +
                    utf16("</NAME></IMAGE></WIM>", false);
  // D800 is followed by D83D, another high surrogate, so it stands alone and becomes EF BF BD.
  // D83D and DE00 then combine to U+1F600, the last four bytes.
  EXPECT_EQ(ReadImages(synth("sur.wim", 208, 0, xml)).value()[0].Name, "\xef\xbf\xbd\xf0\x9f\x98\x80");
}

TEST_F(WimTest, ImageSizesRules) {
  // Asks for index 1 in each document, so the rows below vary only the XML.
  auto sizes = [&](const std::string& xml) { return ReadImageSizes(synth("s.wim", 208, 0, utf16(xml)), 1); };
  // Index 2 comes first, which shows that the image is chosen by its INDEX and not by its
  // position.
  auto r = sizes("<WIM><IMAGE INDEX=\"2\"><TOTALBYTES>10</TOTALBYTES></IMAGE>"
                 "<IMAGE INDEX=\"1\"><TOTALBYTES>20</TOTALBYTES><HARDLINKBYTES>3</HARDLINKBYTES>"
                 "<WINDOWS><ARCH>12</ARCH></WINDOWS></IMAGE></WIM>");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->totalBytes, 20);
  EXPECT_EQ(r->hardLinkBytes, 3);
  EXPECT_EQ(r->architecture, "arm64");
  // The first image with index 1 has no total, and the lookup stops there although the second one
  // reports 20.
  EXPECT_EQ(sizes("<WIM><IMAGE INDEX=\"1\"></IMAGE><IMAGE INDEX=\"1\"><TOTALBYTES>20</TOTALBYTES></IMAGE></WIM>")
                .error()
                .message(),
            "WIM image 1 reports no content size");
  EXPECT_EQ(sizes("<WIM><IMAGE INDEX=\"2\"><TOTALBYTES>10</TOTALBYTES></IMAGE></WIM>").error().message(),
            "WIM has no image at index 1");
}

// The first `n` bytes of `src` as a file of their own, as an interrupted copy leaves it.
std::string cutCopy(const std::string& src, const std::string& dst, uintmax_t n) {
  fs::copy_file(src, dst, fs::copy_options::overwrite_existing);
  fs::resize_file(dst, n);
  return dst;
}

TEST_F(WimTest, WholeFilesPassAndCutOnesNameWhatIsMissing) {
  // With and without an integrity table, solid, and bootable (boot metadata set).
  for (std::string opts : {"--compress=lzx", "--compress=none --check", "--solid", "--boot"}) {
    std::string p = capture("whole.wim", opts);
    auto whole = CheckWhole(p);
    // The message is built only when the check fails, so error() is not called on a success.
    EXPECT_TRUE(whole) << opts << ": " << whole.error().message();
    // Bytes after the last resource do not make a file incomplete.
    std::ofstream(p, std::ios::app | std::ios::binary) << "tail";
    EXPECT_TRUE(CheckWhole(p)) << opts;
  }

  std::string src = capture("src.wim", "--compress=lzx --check");
  const auto size = fs::file_size(src);
  // The string returned by the lambda lives until the end of this whole expression, long enough
  // for parseHeader to view it; the resulting Header holds numbers only.
  Header h = parseHeader([&] {
               std::ifstream in(src, std::ios::binary);
               std::string b(208, '\0');
               in.read(b.data(), 208);
               return b;
             }())
                 .value();
  // The exact messages below name the integrity table, which holds only if it exists and ends at
  // the last byte of the file. These two checks make a different layout fail here and not in a
  // confusing message later.
  ASSERT_GT(h.integritySize, 0u);
  ASSERT_EQ(h.integrityOffset + h.integritySize, size);  // the table comes last
  struct Case {
    uintmax_t keep;
    std::string want;
  };
  // The first two cuts take one byte and then the whole integrity table. The next two go deeper
  // and check just the kind of error. At 207 and 8 bytes the header itself is incomplete, but the
  // magic survives, so the file still counts as a cut WIM.
  const Case cases[] = {
      {size - 1, fmt::format("the file is cut short: its header places the integrity table up to byte {}, but the "
                             "file has only {} bytes",
                             size, size - 1)},
      {h.integrityOffset, fmt::format("the file is cut short: its header places the integrity table up to byte {}, "
                                      "but the file has only {} bytes",
                                      size, h.integrityOffset)},
      {100000 < size ? 100000 : size / 2, ""},
      {208, ""},
      {207, "the file is cut short: it has only 207 bytes, less than the 208-byte WIM header"},
      {8, "the file is cut short: it has only 8 bytes, less than the 208-byte WIM header"},
  };
  for (const auto& c : cases) {
    auto r = CheckWhole(cutCopy(src, dir_ + "/cut.wim", c.keep));
    ASSERT_FALSE(r) << c.keep;
    EXPECT_TRUE(r.error().is(errCutShort)) << c.keep << ": " << r.error().message();
    if (!c.want.empty()) {
      EXPECT_EQ(r.error().message(), c.want);
    }
  }

  // Files that are no WIM at all, or whose header is not one, are not "cut short".
  std::string text = dir_ + "/short.txt";
  // Five bytes are too few to compare the 8-byte magic, so this gets the ordinary header error.
  // The file of 100 bytes below is long enough, but its magic does not match.
  std::ofstream(text) << "MSWIM";
  EXPECT_EQ(CheckWhole(text).error().message(), "reading WIM header: unexpected EOF");
  std::string notes = dir_ + "/notes2.txt";
  std::ofstream(notes) << std::string(100, 'x');
  EXPECT_FALSE(CheckWhole(notes).error().is(errCutShort));
  // The wrong header size stops the parse before any resource is compared with the file size.
  EXPECT_TRUE(CheckWhole(synth("hsize2.wim", 200, 0, "")).error().is(errNotWIM));
  EXPECT_TRUE(CheckWhole(dir_ + "/missing.wim").error().isNotExist());
}

TEST(WimHelpers, ResourcesFitNamesTheFarthestResource) {
  Header h;
  // The lookup table ends at 1100 and the XML at 1150, so a file of 1150 bytes holds both and one
  // of 1149 lacks the last XML byte.
  h.lookupSize = 100, h.lookupOffset = 1000;
  h.xmlSize = 50, h.xmlOffset = 1100;
  EXPECT_TRUE(checkResourcesFit(h, 1150));
  EXPECT_EQ(checkResourcesFit(h, 1149).error().message(),
            "the file is cut short: its header places the XML data up to byte 1150, but the file has only 1149 bytes");
  // At 1149 bytes both the XML, ending at 1150, and the boot metadata, ending at 5010, run past
  // the file; the farther one is named.
  h.bootSize = 10, h.bootOffset = 5000;
  EXPECT_EQ(checkResourcesFit(h, 1149).error().message(),
            "the file is cut short: its header places the boot metadata up to byte 5010, but the file has only 1149 "
            "bytes");
  // A resource of no size is absent, wherever its offset points.
  h.bootSize = 0;
  h.integrityOffset = ~uint64_t{0};
  EXPECT_TRUE(checkResourcesFit(h, 1150));
  // An offset near the top of the range does not wrap around.
  h.integritySize = 16;
  auto r = checkResourcesFit(h, 1150);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(errCutShort));
  EXPECT_NE(r.error().message().find("integrity table"), std::string::npos) << r.error().message();
  h.integritySize = 0;
  // As an unsigned offset -1 becomes 2^64 - 1, so the 50 bytes of XML end far past the file.
  h.xmlOffset = -1;
  EXPECT_TRUE(checkResourcesFit(h, 1150).error().is(errCutShort));
}

TEST(WimHelpers, AtoiOrZeroAndArch) {
  EXPECT_EQ(atoiOrZero(" 22631 "), 22631);
  // Unusable text and a real zero give the same result, so a caller cannot tell them apart.
  EXPECT_EQ(atoiOrZero("abc"), 0);
  EXPECT_EQ(atoiOrZero("-3"), 0);
  EXPECT_EQ(atoiOrZero(""), 0);
  EXPECT_EQ(archName("0"), "x86");
  EXPECT_EQ(archName("5"), "arm");
  EXPECT_EQ(archName(" 12\t"), "arm64");
  EXPECT_EQ(archName("6"), "");
}

}  // namespace
}  // namespace corvane::wimmeta
