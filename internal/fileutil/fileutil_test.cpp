/*
 * Checks the file digest against the system's sha256sum tool and the streaming digest against
 * known values for "abc" and for empty input.
 */
#include "internal/fileutil/fileutil.h"

#include <cstdio>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

namespace corvane::fileutil {
namespace {

namespace fs = std::filesystem;

// The tool prints the digest before the file name, so the first 64 characters are enough.
std::string sha256sum(const std::string& path) {
  std::string cmd = "sha256sum '" + path + "'";
  FILE* p = popen(cmd.c_str(), "r");
  char buf[65] = {};
  size_t n = fread(buf, 1, 64, p);
  pclose(p);
  return std::string(buf, n);
}

TEST(SHA256File, MatchesSha256sum) {
  fs::path dir = fs::temp_directory_path() / ("corvane-sha-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  struct Case {
    std::string name;
    size_t size;
  };
  // The largest case passes both 8 MiB and 24 MiB, where SHA256File asks for a further window.
  for (const Case& c : {Case{"empty", 0}, Case{"one", 1}, Case{"odd", (4u << 20) + 12345},
                      // Whole reads, a ragged end, and more than one read-ahead window.
                      Case{"two-pieces", 8u << 20}, Case{"ragged", (24u << 20) + 7}}) {
    std::string p = (dir / c.name).string();
    std::ofstream f(p, std::ios::binary);
    // The product alone repeats every 256 bytes; the xor changes that run every 512 bytes.
    for (size_t i = 0; i < c.size; ++i) f.put(static_cast<char>((i * 131) ^ (i >> 9)));
    // Closing flushes the stream; otherwise the last bytes might be missing when the file is
    // hashed.
    f.close();
    auto d = SHA256File(p);
    ASSERT_TRUE(d.has_value());
    EXPECT_EQ(d->bytes, static_cast<int64_t>(c.size));
    EXPECT_EQ(d->sha256, sha256sum(p));
  }
  EXPECT_EQ(SHA256File((dir / "empty").string())->sha256,
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  auto missing = SHA256File((dir / "missing").string());
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().isNotExist());
  EXPECT_FALSE(SHA256File(dir.string()).has_value());  // a folder opens but cannot be read
  fs::remove_all(dir);
}

}  // namespace
}  // namespace corvane::fileutil

namespace corvane::fileutil {
namespace {

// The empty update in the middle must leave the digest of "abc" unchanged.
TEST(Sha256, StreamedPiecesGiveTheWholeDigest) {
  Sha256 h;
  h.update("ab");
  h.update("");
  h.update("c");
  EXPECT_EQ(h.hex(), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  Sha256 empty;
  EXPECT_EQ(empty.hex(), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

}  // namespace
}  // namespace corvane::fileutil
