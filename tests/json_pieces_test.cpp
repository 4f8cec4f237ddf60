// Request bodies whose characters fall across the pieces the server reads a body
// in, against the real server: sign-in, events and boot reports answer as for any
// body, with the text read whole, and the server lives on.
#include <signal.h>

#include <cstdio>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/harness.h"

namespace corvane::testing {
namespace {

namespace fs = std::filesystem;
namespace bj = boost::json;

using testsupport::ReadFile;
using testsupport::WriteFile;

// A character of each length, as it is and as \u escapes, with what it reads as.
struct charForm {
  std::string text, decoded;
};
const charForm kForms[] = {
    {"\xc3\xa9", "\xc3\xa9"},                 // é
    {"\xe2\x82\xac", "\xe2\x82\xac"},         // €
    {"\xe2\x80\x99", "\xe2\x80\x99"},         // ’, common in Windows texts
    {"\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80"}, // 😀
    {R"(\u00e9)", "\xc3\xa9"},
    {R"(\u20ac)", "\xe2\x82\xac"},
    {R"(\u2028)", "\xe2\x80\xa8"},
    {R"(\ud83d\ude00)", "\xf0\x9f\x98\x80"},  // a surrogate pair
    {"\xe2\x82\xac\\n", "\xe2\x82\xac\n"},
};

// A text of one character over and over after `shift` letters, past three 4 KiB
// boundaries: with every shift from 0 to the character's length, each boundary
// falls at every place inside one.
struct shiftedText {
  std::string text, decoded;
};
shiftedText shifted(const charForm& f, size_t shift) {
  shiftedText t{std::string(shift, 'a'), std::string(shift, 'a')};
  while (t.text.size() < 13000) {
    t.text += f.text;
    t.decoded += f.decoded;
  }
  return t;
}

// One POST to send in a batch, and what came back.
struct post {
  std::string path, body, auth;
  int status = 0;
  std::string reply;
};

class JsonPieces : public ::testing::Test {
 protected:
  void SetUp() override {
    work_ = TempDir("corvane-json-pieces-");
    testsupport::SeedAdminPassword(work_ + "/data", "correct horse battery");
    s_ = std::make_unique<ServerProcess>(std::vector<std::string>{}, work_ + "/data");
    ASSERT_TRUE(s_->started());
    const std::string jar = work_ + "/cookies";
    Reply in = Curl(s_->url("/api/v1/auth/login"), {"-b", jar, "-c", jar, "--data", R"({"password":"correct horse battery"})"});
    ASSERT_EQ(in.status, 200) << in.body;
    Reply t = Curl(s_->url("/api/v1/techs"), {"-b", jar, "-c", jar, "--data", R"({"name":"Anna"})"});
    ASSERT_EQ(t.status, 201) << t.body;
    code_ = str(ParseBody(t.body), "code");
  }
  void TearDown() override {
    s_.reset();
    fs::remove_all(work_);
  }

  // Sends every post through one curl, one connection after the other.
  void send(std::vector<post>& posts) {
    std::vector<std::string> argv = {"curl"};
    for (size_t i = 0; i < posts.size(); ++i) {
      const std::string in = work_ + "/body-" + std::to_string(i), out = work_ + "/reply-" + std::to_string(i);
      WriteFile(in, posts[i].body);
      if (i > 0) argv.push_back("--next");
      for (const std::string& a : {std::string("-sk"), std::string("--max-time"), std::string("60"), s_->url(posts[i].path),
                                   std::string("-H"), std::string("Content-Type: application/json"),
                                   std::string("-H"), std::string("Expect:"), std::string("--data-binary"), "@" + in,
                                   std::string("-o"), out, std::string("-w"), std::string("%{http_code}\n")}) {
        argv.push_back(a);
      }
      if (!posts[i].auth.empty()) {
        argv.push_back("-H");
        argv.push_back("Authorization: Bearer " + posts[i].auth);
      }
    }
    auto r = RunTool(argv);
    std::istringstream codes(r.out);
    for (size_t i = 0; i < posts.size(); ++i) {
      codes >> posts[i].status;
      posts[i].reply = ReadFile(work_ + "/reply-" + std::to_string(i));
    }
  }
  bool serverLives() {
    return ::kill(s_->pid(), 0) == 0 && Curl(s_->url("/api/v1/ping")).status == 200;
  }

  std::unique_ptr<ServerProcess> s_;
  std::string work_, code_;
};

TEST_F(JsonPieces, CharactersAcrossPiecesReadWholeOnEveryRoute) {
  std::vector<post> posts;
  std::vector<std::string> want;
  int n = 0;
  for (const auto& form : kForms) {
    for (size_t shift = 0; shift < form.text.size(); ++shift) {
      shiftedText t = shifted(form, shift);
      posts.push_back({"/api/v1/auth/login", R"({"password":")" + t.text + "\"}"});
      want.push_back("");
      posts.push_back({"/api/v1/events", R"({"type":"deploy","message":")" + t.text + "\"}", code_});
      want.push_back(t.decoded);
      char id[32];
      std::snprintf(id, sizeof id, "split-report-%06d", n++);
      posts.push_back({"/api/v1/boot-reports",
                       std::string(R"({"schema_version":1,"id":")") + id +
                           R"(","session_id":"s1","started_at":"2026-01-01T10:00:00Z",)"
                           R"("captured_at":"2026-01-01T10:00:30Z","machine":{"model":")" +
                           t.text + "\"}}",
                       code_});
      want.push_back(t.decoded);
    }
  }
  send(posts);
  for (size_t i = 0; i < posts.size(); ++i) {
    const post& p = posts[i];
    SCOPED_TRACE(p.path + " " + p.body.substr(0, 40));
    if (p.path == "/api/v1/auth/login") {
      // Read whole, the password is longer than any the server takes.
      EXPECT_EQ(p.status, 400);
      EXPECT_EQ(p.reply, ErrorBody(R"(body must be JSON: {"password": "..."})"));
    } else if (p.path == "/api/v1/events") {
      ASSERT_EQ(p.status, 201) << p.reply;
      EXPECT_EQ(str(ParseBody(p.reply), "message"), want[i]);
    } else {
      ASSERT_EQ(p.status, 201) << p.reply;
      bj::value stored = ParseBody(p.reply);
      EXPECT_EQ(str(stored.at("machine"), "model"), want[i]);
    }
  }
  EXPECT_TRUE(serverLives());
}

TEST_F(JsonPieces, TheSignInBodyThatCrashedTheServerTwentyTimes) {
  std::string body = R"({"password":"a)";
  for (int i = 0; i < 2726; ++i) body += "\xe2\x82\xac";
  body += "\"}";
  ASSERT_EQ(body.size(), 8194u);
  std::vector<post> posts(20, post{"/api/v1/auth/login", body});
  send(posts);
  for (const auto& p : posts) {
    EXPECT_EQ(p.status, 400);
    EXPECT_EQ(p.reply, ErrorBody(R"(body must be JSON: {"password": "..."})"));
  }
  EXPECT_TRUE(serverLives());
}

}  // namespace
}  // namespace corvane::testing
