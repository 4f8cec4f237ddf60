/*
 * Checks the progress report rules, the JSON form of both records and the preflight sizes. Reports
 * are fed once as plain text and once through a reader that counts the bytes taken, which is how
 * the body limit is observed. The preflight tests capture a real WIM with the wimlib-imagex tool,
 * so that program must be installed for them to pass.
 */
#include "internal/server/activity/deploy.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/core/files.h"
#include "internal/core/json_writer.h"
#include "internal/core/log.h"
#include "internal/server/servicing/dism_testutil.h"
#include "internal/wimmeta/wimmeta.h"

namespace corvane::server {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Written out again because the constant in the implementation is local to its file; a change of
// the wording has to be made in both places.
const std::string kBadBody = R"(body must be JSON: {"stage": "...", "percent": 0-100})";

TEST(DeployProgressBody, Parses) {
  // Also covers an unknown key and text after the closing brace, both of which are ignored.
  auto r = parseDeployProgressReport(
      R"({"image_id":"abc","image_name":"  Win 11 ","stage":"  applying image ","percent":37.5,"done":true,)"
      R"("failed":false,"extra":{"x":1}} and then anything)");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->ImageID, "abc");
  EXPECT_EQ(r->ImageName, "Win 11");
  EXPECT_EQ(r->Stage, "applying image");
  EXPECT_EQ(r->Percent, 37.5);
  EXPECT_TRUE(r->Done);
  EXPECT_FALSE(r->Failed);

  // A null image name is treated like a missing one, while a number in its place is refused in the
  // table below.
  auto n = parseDeployProgressReport(R"({"stage":"x","percent":250,"image_name":null})");
  ASSERT_TRUE(n);
  EXPECT_EQ(n->Percent, 250);  // capped when shown, not here

  auto longStage = parseDeployProgressReport(R"({"stage":")" + std::string(100, 's') + R"("})");
  ASSERT_TRUE(longStage);
  EXPECT_EQ(longStage->Stage, std::string(80, 's'));

  // Two messages are kept apart: the first group cannot be decoded or has a field of the wrong
  // type, the last three decode well but leave no stage.
  struct Bad {
    std::string body;
    std::string msg;
  } bad[] = {
      {"", kBadBody},
      {"not json", kBadBody},
      {R"({"stage":"x")", kBadBody},
      {"[1]", kBadBody},
      {R"({"stage":5})", kBadBody},
      {R"({"stage":"x","percent":"50"})", kBadBody},
      {R"({"stage":"x","done":"yes"})", kBadBody},
      {R"({"stage":"x","image_name":7})", kBadBody},
      {R"({"stage":"   "})", "stage is required"},
      {R"({"percent":5})", "stage is required"},
      {"null", "stage is required"},
  };
  for (const auto& b : bad) {
    auto p = parseDeployProgressReport(b.body);
    ASSERT_FALSE(p) << b.body;
    EXPECT_EQ(p.error().message(), b.msg) << b.body;
  }
}

// A body in pieces of at most 1000 bytes that counts what was taken from it.
class SlowBody : public core::Reader {
 public:
  explicit SlowBody(std::string data) : data_(std::move(data)) {}
  // The smallest of the buffer, the remaining data and 1000 decides, so a caller asking for 8,192
  // bytes needs several reads. At the end n is 0, which tells the caller that the body is over.
  core::Result<size_t> Read(std::span<char> buf) override {
    size_t n = std::min({buf.size(), data_.size() - pos_, size_t{1000}});
    std::copy_n(data_.data() + pos_, n, buf.data());
    pos_ += n;
    return n;
  }
  // Public so that a test can read how far the body was consumed.
  size_t pos_ = 0;

 private:
  std::string data_;
};

TEST(DeployProgressBody, OnlyTheFirst8KiBCount) {
  // A value that ends within the first 8,192 bytes; a long tail stays unread.
  std::string ok = R"({"stage":"applying","percent":3})" + std::string(1 << 20, ' ');
  // A megabyte of blanks follows the value, so reading to the end would show up plainly in pos_.
  SlowBody okBody(ok);
  auto head = readDeployProgressReport(okBody);
  ASSERT_TRUE(head) << head.error().message();
  EXPECT_EQ(head->Stage, "applying");
  EXPECT_LE(okBody.pos_, 8192u);

  // A value that runs past them is refused.
  std::string big = R"({"stage":"applying","image_name":")" + std::string(8200, 'n') + R"("})";
  // The name alone is 8,200 bytes, so its closing quote lies beyond the limit of 8,192. The JSON
  // is valid as a whole; only the limit makes it fail, and even then no more than the limit is
  // taken.
  SlowBody bigBody(big);
  auto p = readDeployProgressReport(bigBody);
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().message(), kBadBody);
  EXPECT_LE(bigBody.pos_, 8192u);

  // A body far shorter than the limit must work as well, ending with the reader's 0.
  SlowBody small(R"({"stage":"x"})");
  auto all = readDeployProgressReport(small);
  ASSERT_TRUE(all);
  EXPECT_EQ(all->Stage, "x");
}

TEST(DeployRecords, JSON) {
  EXPECT_EQ(core::json::Marshal(DeployProgressReport{.Stage = "s", .Percent = 37.5}), R"({"stage":"s","percent":37.5})");
  EXPECT_EQ(core::json::Marshal(DeployProgressReport{
                .ImageID = "i", .ImageName = "n", .Stage = "s", .Percent = 100, .Done = true, .Failed = true}),
            R"({"image_id":"i","image_name":"n","stage":"s","percent":100,"done":true,"failed":true})");
  // Only the ID and the WIM size remain when nothing else is known.
  EXPECT_EQ(core::json::Marshal(DeployPreflight{.ImageID = "0123456789ab", .WimBytes = 5}),
            R"({"image_id":"0123456789ab","wim_bytes":5})");
  EXPECT_EQ(core::json::Marshal(DeployPreflight{
                .ImageID = "0123456789ab", .WimBytes = 5, .AppliedBytes = 9, .Architecture = "x64", .Note = "n"}),
            R"({"image_id":"0123456789ab","wim_bytes":5,"applied_bytes":9,"architecture":"x64","note":"n"})");
}

TEST(PreflightSizes, AppliedBytes) {
  // The edges matter here: link bytes equal to the total are still subtracted and give 0, one more
  // than the total is ignored, as is a negative figure.
  struct Case {
    int64_t total, links, want;
  } cases[] = {{1000, 0, 1000}, {1000, 300, 700}, {1000, 1000, 0}, {1000, 1001, 1000}, {1000, -5, 1000}};
  for (auto c : cases) EXPECT_EQ(appliedBytes(c.total, c.links), c.want) << c.total << " " << c.links;
}

class PreflightWithWims : public ::testing::Test {
 protected:
  void SetUp() override {
    // Each test gets its own folder. If it cannot be made, the fatal failure keeps the test body
    // from running with an empty dir_.
    auto d = core::MakeTempDir(fs::temp_directory_path().string(), "preflight-test-");
    ASSERT_TRUE(d);
    dir_ = *d;
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string dir_;
};

TEST_F(PreflightWithWims, FromTheWimMetadata) {
  // Two names for one 10,000-byte file: the second counts as hard-link bytes.
  std::string src = dir_ + "/src";
  fs::create_directories(src + "/Windows");
  std::ofstream(src + "/Windows/a.bin") << std::string(10000, 'a');
  std::ofstream(src + "/Windows/b.bin") << std::string(500, 'b');
  fs::create_hard_link(src + "/Windows/a.bin", src + "/Windows/a-link.bin");
  std::string wim = dir_ + "/linked.wim";
  runOrFail("wimlib-imagex", {"capture", src, wim, "Linked"});
  // The captured folder holds no real Windows to take an architecture from, so the property is set
  // by hand.
  runOrFail("wimlib-imagex", {"info", wim, "1", "--image-property", "WINDOWS/ARCH=9"});

  auto sizes = wimmeta::ReadImageSizes(wim, 1);
  ASSERT_TRUE(sizes);
  // Makes sure the capture recorded the link at all; without link bytes the expected size below
  // would be wrong for a reason outside deployPreflight.
  ASSERT_GT(sizes->hardLinkBytes, 0);
  // 4242 is deliberately not the file's size: the figure comes from the caller and is passed
  // through unmeasured.
  auto p = deployPreflight("0123456789ab", 4242, wim);
  EXPECT_EQ(p.ImageID, "0123456789ab");
  EXPECT_EQ(p.WimBytes, 4242);
  // The three names add up to 20,500 bytes, and the second name of a.bin takes 10,000 off again.
  EXPECT_EQ(p.AppliedBytes, 10500);
  EXPECT_EQ(p.Architecture, "amd64");  // the WIM reader's name for ARCH 9
  EXPECT_EQ(p.Note, "");
}

TEST_F(PreflightWithWims, NotesWhatCannotBeRead) {
  // The failed lookup is passed in as a value, so no WIM is opened; its message ends up behind the
  // prefix in the note.
  auto missing = deployPreflight("0123456789ab", 7, core::Result<std::string>(core::Fail(core::Error("store: image not found"))));
  EXPECT_EQ(core::json::Marshal(missing),
            R"({"image_id":"0123456789ab","wim_bytes":7,"note":"could not locate the image payload: store: image not found"})");

  std::string junk = dir_ + "/junk.wim";
  std::ofstream(junk) << "this is no WIM at all";
  // Has to exist before the call, since it collects the lines logged while it is alive.
  core::log::Capture logs;
  auto bad = deployPreflight("0123456789ab", 21, junk);
  EXPECT_EQ(bad.AppliedBytes, 0);
  EXPECT_EQ(bad.Architecture, "");
  EXPECT_THAT(bad.Note, StartsWith("could not read the image's expanded size: "));
  ASSERT_EQ(logs.lines().size(), 1u);
  EXPECT_THAT(logs.lines()[0], StartsWith("deploy preflight: could not read WIM metadata for 0123456789ab: "));
  // Cutting the prefix off the note leaves the reader's error text, which the log line must
  // contain too, so client and server log name the same cause.
  EXPECT_THAT(logs.lines()[0], HasSubstr(bad.Note.substr(std::string("could not read the image's expanded size: ").size())));
}

}  // namespace
}  // namespace corvane::server
