// The libraries of the Windows build, built from Debian's sources for mingw-w64: one real
// call each, so that a library that links but does not work (a missing data file, a wrong
// static define, a dropped feature) shows here and not first in the server.
#include <array>
#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include <boost/json.hpp>
#include <boost/url.hpp>
#include <curl/curl.h>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <pugixml.hpp>
#include <re2/re2.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>
#include <unicode/uchar.h>
#include <zip.h>

using ::testing::StartsWith;

TEST(WindowsLibs, OpenSslDigestAndTlsContext) {
  const std::string in = "abc";
  std::array<unsigned char, EVP_MAX_MD_SIZE> md{};
  unsigned int len = 0;
  ASSERT_EQ(EVP_Digest(in.data(), in.size(), md.data(), &len, EVP_sha256(), nullptr), 1);
  std::string hex;
  for (unsigned int i = 0; i < len; ++i) hex += fmt::format("{:02x}", md[i]);
  EXPECT_EQ(hex, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");

  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  ASSERT_NE(ctx, nullptr);
  EXPECT_EQ(SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION), 1);
  SSL_CTX_free(ctx);
  EXPECT_THAT(OpenSSL_version(OPENSSL_VERSION), StartsWith("OpenSSL 3.0."));
}

// The folders OpenSSL and curl read configuration, modules and trusted certificates from are
// compiled in; a Unix path would name a folder on C: that any user may create.
TEST(WindowsLibs, CompiledInFoldersAreForAdministrators) {
  EXPECT_STREQ(OpenSSL_version(OPENSSL_DIR), "OPENSSLDIR: \"C:/Program Files/OpenSSL/../Common Files/SSL\"");
  EXPECT_THAT(OpenSSL_version(OPENSSL_ENGINES_DIR), StartsWith("ENGINESDIR: \"C:/Program Files/OpenSSL/"));
  EXPECT_THAT(OpenSSL_version(OPENSSL_MODULES_DIR), StartsWith("MODULESDIR: \"C:/Program Files/OpenSSL/"));

  CURL* h = curl_easy_init();
  ASSERT_NE(h, nullptr);
  char* caFile = nullptr;
  char* caPath = nullptr;
  ASSERT_EQ(curl_easy_getinfo(h, CURLINFO_CAINFO, &caFile), CURLE_OK);
  ASSERT_EQ(curl_easy_getinfo(h, CURLINFO_CAPATH, &caPath), CURLE_OK);
  EXPECT_EQ(caFile, nullptr) << caFile;
  EXPECT_EQ(caPath, nullptr) << caPath;
  curl_easy_cleanup(h);
}

TEST(WindowsLibs, CurlWithOpenSslZlibAndTheWindowsStore) {
  ASSERT_EQ(curl_global_init(CURL_GLOBAL_ALL), CURLE_OK);
  const curl_version_info_data* v = curl_version_info(CURLVERSION_NOW);
  ASSERT_NE(v, nullptr);
  EXPECT_THAT(v->ssl_version, StartsWith("OpenSSL/3.0."));
  EXPECT_NE(v->features & CURL_VERSION_SSL, 0);
  EXPECT_NE(v->features & CURL_VERSION_LIBZ, 0);
  CURL* h = curl_easy_init();
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(curl_easy_setopt(h, CURLOPT_SSL_OPTIONS, static_cast<long>(CURLSSLOPT_NATIVE_CA)), CURLE_OK);
  curl_easy_cleanup(h);
  curl_global_cleanup();
}

TEST(WindowsLibs, ZipWrittenAndReadInMemory) {
  zip_error_t err;
  zip_error_init(&err);
  zip_source_t* mem = zip_source_buffer_create(nullptr, 0, 0, &err);
  ASSERT_NE(mem, nullptr);
  zip_source_keep(mem);
  zip_t* za = zip_open_from_source(mem, ZIP_TRUNCATE, &err);
  ASSERT_NE(za, nullptr);
  const std::string text(4096, 'w');
  zip_source_t* entry = zip_source_buffer(za, text.data(), text.size(), 0);
  ASSERT_GE(zip_file_add(za, "boot/a.txt", entry, ZIP_FL_ENC_UTF_8), 0);
  ASSERT_EQ(zip_set_file_compression(za, 0, ZIP_CM_DEFLATE, 9), 0);
  ASSERT_EQ(zip_close(za), 0);

  std::vector<char> bytes;
  ASSERT_EQ(zip_source_open(mem), 0);
  std::array<char, 512> buf{};
  for (zip_int64_t n; (n = zip_source_read(mem, buf.data(), buf.size())) > 0;) bytes.insert(bytes.end(), buf.data(), buf.data() + n);
  zip_source_close(mem);
  zip_source_free(mem);
  // Deflate made it smaller than the text it holds.
  EXPECT_LT(bytes.size(), text.size());

  zip_source_t* back = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &err);
  ASSERT_NE(back, nullptr);
  zip_t* zr = zip_open_from_source(back, ZIP_RDONLY, &err);
  ASSERT_NE(zr, nullptr);
  zip_stat_t st;
  ASSERT_EQ(zip_stat_index(zr, 0, 0, &st), 0);
  EXPECT_STREQ(st.name, "boot/a.txt");
  EXPECT_EQ(st.size, text.size());
  EXPECT_EQ(st.comp_method, ZIP_CM_DEFLATE);
  zip_file_t* f = zip_fopen_index(zr, 0, 0);
  ASSERT_NE(f, nullptr);
  std::string read(text.size() + 1, '\0');
  EXPECT_EQ(zip_fread(f, read.data(), read.size()), static_cast<zip_int64_t>(text.size()));
  read.resize(text.size());
  EXPECT_EQ(read, text);
  zip_fclose(f);
  zip_discard(zr);
}

TEST(WindowsLibs, Re2Match) {
  int n = 0;
  EXPECT_TRUE(RE2::FullMatch("install-42.wim", R"(install-(\d+)\.wim)", &n));
  EXPECT_EQ(n, 42);
  EXPECT_FALSE(RE2::FullMatch("install-42.wim.part", R"(install-(\d+)\.wim)"));
}

TEST(WindowsLibs, PugixmlParsesUtf16) {
  // WIM metadata is UTF-16 LE with a byte-order mark.
  const std::u16string xml = u"\uFEFF<WIM><IMAGE INDEX=\"2\"><NAME>Pr\u00fcfung \u20ac</NAME></IMAGE></WIM>";
  std::string raw;
  for (char16_t c : xml) {
    raw += static_cast<char>(c & 0xFF);
    raw += static_cast<char>(c >> 8);
  }
  pugi::xml_document doc;
  pugi::xml_parse_result r = doc.load_buffer(raw.data(), raw.size(), pugi::parse_default, pugi::encoding_utf16_le);
  ASSERT_TRUE(r) << r.description();
  pugi::xml_node image = doc.child("WIM").child("IMAGE");
  EXPECT_EQ(image.attribute("INDEX").as_int(), 2);
  EXPECT_STREQ(image.child_value("NAME"), "Pr\xc3\xbc" "fung \xe2\x82\xac");
}

TEST(WindowsLibs, SpdlogOnFmt) {
  std::ostringstream out;
  auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(out);
  spdlog::logger log("windows-libs", sink);
  // The line ends as on Linux, not with spdlog's Windows default of CR LF.
  log.set_formatter(std::make_unique<spdlog::pattern_formatter>("%l %v", spdlog::pattern_time_type::utc, "\n"));
  log.info("images: {} of {:.1f} GiB", 3, 4.5);
  EXPECT_EQ(out.str(), "info images: 3 of 4.5 GiB\n");
}

TEST(WindowsLibs, BoostJsonAndUrl) {
  boost::json::error_code ec;
  boost::json::value v = boost::json::parse(R"({"name":"lab \u00e4","sizes":[1,2.5,-3],"ok":true})", ec);
  ASSERT_FALSE(ec) << ec.message();
  EXPECT_EQ(boost::json::serialize(v), "{\"name\":\"lab \xc3\xa4\",\"sizes\":[1,2.5E0,-3],\"ok\":true}");
  EXPECT_EQ(v.at("sizes").at(2).as_int64(), -3);
  // A default allocator takes Boost.Container's default resource.
  boost::json::polymorphic_allocator<char> alloc;
  EXPECT_EQ(alloc.resource(), boost::container::pmr::new_delete_resource());

  auto u = boost::urls::parse_uri("https://kelm.lab:8443/api/images?name=a%20b&x=1");
  ASSERT_TRUE(u) << u.error().message();
  EXPECT_EQ(u->port_number(), 8443);
  EXPECT_EQ(u->encoded_path(), "/api/images");
  auto it = u->params().find("name");
  ASSERT_NE(it, u->params().end());
  EXPECT_EQ((*it).value, "a b");
}

TEST(WindowsLibs, IcuSimpleCaseAndProperties) {
  struct Case {
    UChar32 cp, upper, fold;
  };
  // Latin-1, a title-case digraph, Greek final sigma, the Kelvin sign, sharp s and its capital.
  const Case cases[] = {
      {U'a', U'A', U'a'},         {0x00E4, 0x00C4, 0x00E4}, {0x01C6, 0x01C4, 0x01C6}, {0x03C2, 0x03A3, 0x03C3},
      {0x212A, 0x212A, U'k'},     {0x00DF, 0x00DF, 0x00DF}, {0x1E9E, 0x1E9E, 0x00DF},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(u_toupper(c.cp), c.upper) << std::hex << c.cp;
    EXPECT_EQ(u_foldCase(c.cp, U_FOLD_CASE_DEFAULT), c.fold) << std::hex << c.cp;
  }
  EXPECT_TRUE(u_isUWhiteSpace(0x3000));
  EXPECT_TRUE(u_isUWhiteSpace(0x0085));
  EXPECT_FALSE(u_isUWhiteSpace(0x200B));
  EXPECT_EQ(u_charType(0x007F), U_CONTROL_CHAR);
  EXPECT_EQ(u_charType(0x00AD), U_FORMAT_CHAR);
  // Character names live in the data library: a stub one in its place fails here.
  UErrorCode status = U_ZERO_ERROR;
  std::array<char, 64> name{};
  u_charName(0x00E4, U_UNICODE_CHAR_NAME, name.data(), name.size(), &status);
  ASSERT_TRUE(U_SUCCESS(status)) << u_errorName(status);
  EXPECT_STREQ(name.data(), "LATIN SMALL LETTER A WITH DIAERESIS");
}
