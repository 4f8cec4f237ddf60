// Direct capture against the real server with the stand-in net.exe and icacls.exe:
// begin, a WIM written into the share's folder, complete, cancel, restarts.
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "tests/harness.h"

namespace corvane::testing {
namespace {

namespace fs = std::filesystem;
namespace bj = boost::json;

// signIn() spells this password out again in its raw JSON body, so both texts have to change
// together or the login fails.
constexpr const char* kPassword = "correct horse battery";
// seedLeftovers() puts this text on accounts to mark them as the server's own, and the first test
// expects it word for word on a new account.
constexpr const char* kComment = "Corvane direct-capture (temporary) - safe to delete if orphaned";

// The cast to unsigned char is needed because std::toupper is undefined for negative values other
// than EOF, which a plain char can hold.
std::string upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

class CaptureSystem : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = TempDir("corvane-capture-sys-");
    data_ = root_ + "/data";
    const char* src = std::getenv("CORVANE_SOURCE_DIR");
    std::string windows = root_ + "/Windows";
    fs::copy(std::string(src ? src : ".") + "/tests/fixtures/windows", windows, fs::copy_options::recursive);
    for (const char* prog : {"net.exe", "icacls.exe"}) {
      fs::permissions(windows + "/System32/" + prog, fs::perms::owner_all, fs::perm_options::add);
    }
    state_ = root_ + "/machine.json";
    argvLog_ = root_ + "/argv.log";
    env_ = {{"SystemRoot", windows}, {"CORVANE_STANDIN_STATE", state_}, {"CORVANE_STANDIN_LOG", argvLog_}};
    jar_ = root_ + "/cookies";
    // These tests are not about the password's cost.
    testsupport::SeedAdminPassword(data_, kPassword);
  }
  void TearDown() override {
    // The server object goes first, because its process was started on files under root_ that the
    // next line deletes.
    srv_.reset();
    fs::remove_all(root_);
  }

  // data_ and env_ stay the same between calls, so a second start() is a restart on the state the
  // first server left. A failed ASSERT leaves this helper, but the calling test runs on.
  void start() {
    // make_unique runs before the assignment below, so without this line two servers would use
    // data_ at once.
    srv_.reset();
    srv_ = std::make_unique<ServerProcess>(std::vector<std::string>{}, data_, env_);
    ASSERT_TRUE(srv_->started());
  }
  // Signs the admin in and gives out a technician code.
  void signIn() {
    Reply login = Curl(srv_->url("/api/v1/auth/login"),
                       {"-X", "POST", "--data-binary", R"({"password":"correct horse battery"})", "-c", jar_});
    ASSERT_EQ(login.status, 200) << login.body;
    Reply tech = Curl(srv_->url("/api/v1/techs"), {"-X", "POST", "--data-binary", R"({"name":"Anna"})", "-b", jar_});
    ASSERT_EQ(tech.status, 201) << tech.body;
    code_ = std::string(bj::parse(tech.body).as_object().at("code").as_string());
  }
  Reply asTech(const std::string& method, const std::string& path, const std::string& body = "") {
    std::vector<std::string> args = {"-X", method, "-H", "Authorization: Bearer " + code_};
    // An empty body adds no --data-binary, so complete and cancel requests go out without one.
    if (!body.empty()) args.insert(args.end(), {"--data-binary", body});
    return Curl(srv_->url(path), args);
  }

  struct Begun {
    std::string id, account, folder, password;
    bj::object reply;
  };
  // gtest's ASSERT macros need a void function, so a refused request is recorded with EXPECT and
  // an empty Begun comes back. Callers check b.id before using the rest.
  Begun begin(const std::string& body) {
    Reply r = asTech("POST", "/api/v1/captures", body);
    EXPECT_EQ(r.status, 201) << r.body;
    Begun b;
    if (r.status != 201) return b;
    b.reply = bj::parse(r.body).as_object();
    b.id = std::string(b.reply.at("id").as_string());
    // Account and folder are derived from the id, not read from the reply: id "0123456789ab" gives
    // account CVN0123456789AB and a folder ending in store/incoming/0123456789ab.
    b.account = "CVN" + upper(b.id);
    b.folder = data_ + "/store/incoming/" + b.id;
    b.password = std::string(b.reply.at("password").as_string());
    return b;
  }
  void writeWIM(const std::string& folder) {
    testsupport::MakeWim(folder + "/capture.wim", {.files = {{"Windows/System32/notepad.exe", std::string(20000, 'n')},
                                                             {"Windows/win.ini", "[fonts]\n"}},
                                                   .name = "Windows"});
  }

  bj::object machine() const {
    std::string text = testsupport::ReadFile(state_);
    // Empty text counts as a machine without users or shares, so hasUser() and hasShare() answer
    // false instead of failing in the parser.
    if (text.empty()) return bj::object{{"users", bj::object{}}, {"shares", bj::object{}}};
    return bj::parse(text).as_object();
  }
  bool hasUser(const std::string& name) const { return machine().at("users").as_object().contains(name); }
  bool hasShare(const std::string& name) const { return machine().at("shares").as_object().contains(name); }
  // No argument vector a stand-in was given, nor the server's log, holds the text.
  void expectNeverOnACommandLine(const std::string& secret) const {
    // An empty secret would be found at position 0 of any log. An empty log is refused too, as its
    // search would pass without proving anything.
    ASSERT_FALSE(secret.empty());
    std::string log = testsupport::ReadFile(argvLog_);
    EXPECT_FALSE(log.empty());
    EXPECT_EQ(log.find(secret), std::string::npos) << log;
    EXPECT_EQ(srv_->log().find(secret), std::string::npos);
  }
  // Plants remains that belong to no session. The three accounts cover the cases of the cleanup
  // rule: name and comment both match, the name alone matches, the comment alone matches.
  void seedLeftovers() {
    fs::create_directories(data_ + "/store/incoming/abcdef012345");
    std::ofstream(data_ + "/store/incoming/abcdef012345/capture.wim") << "half a WIM";
    std::ofstream(data_ + "/store/incoming/stray.txt") << "x";
    fs::create_directories(data_ + "/capture-spool/0123456789ab");
    bj::object users{
        {"CVN0123456789AB", bj::object{{"password", "p"}, {"comment", kComment}}},
        {"CVNAAAAAAAAAAAA", bj::object{{"password", "p"}, {"comment", "someone else's"}}},
        {"Alice", bj::object{{"password", "p"}, {"comment", kComment}}},
    };
    bj::object shares{{"CVN0123456789AB$", bj::object{{"path", data_}, {"grants", bj::array{}}}}};
    std::ofstream(state_) << bj::serialize(bj::object{{"users", users}, {"shares", shares}, {"acls", bj::object{}}});
  }

  std::string root_, data_, state_, argvLog_, jar_, code_;
  std::map<std::string, std::string> env_;
  std::unique_ptr<ServerProcess> srv_;
};

TEST_F(CaptureSystem, BeginWriteCompleteTwice) {
  start();
  signIn();
  Begun b = begin(R"({"name":" Front desk ","os_name":"Windows 11 Pro","category":"Office","created_by":"someone",)"
                  R"("capture_intent":"clone","source_used_bytes":1048576})");
  ASSERT_FALSE(b.id.empty());
  EXPECT_TRUE(std::regex_match(b.id, std::regex("^[0-9a-f]{12}$"))) << b.id;
  const std::string share = "\\\\127.0.0.1\\" + b.account + "$";
  EXPECT_EQ(b.reply.at("share").as_string(), share);
  EXPECT_EQ(b.reply.at("unc_path").as_string(), share + "\\capture.wim");
  std::string user(b.reply.at("username").as_string());
  EXPECT_TRUE(user == b.account || user.ends_with("\\" + b.account)) << user;
  // The character class leaves out I, O, l, 0 and 1, which are easily mistaken for one another.
  // With the four-character prefix the password is 26 characters long.
  EXPECT_TRUE(std::regex_match(b.password, std::regex("^Q7r-[A-HJ-NP-Za-km-z2-9]{22}$"))) << b.password;
  EXPECT_GT(b.reply.at("store_free_bytes").as_int64(), 0);
  EXPECT_TRUE(b.reply.contains("expires_at"));

  // The machine: the account with the handed-out password, the share of the folder.
  bj::object m = machine();
  ASSERT_TRUE(m.at("users").as_object().contains(b.account));
  EXPECT_EQ(m.at("users").at(b.account).at("password").as_string(), b.password);
  EXPECT_EQ(m.at("users").at(b.account).at("comment").as_string(), kComment);
  ASSERT_TRUE(m.at("shares").as_object().contains(b.account + "$"));
  EXPECT_EQ(m.at("shares").at(b.account + "$").at("path").as_string(), b.folder);
  struct stat st {};
  ASSERT_EQ(::stat(b.folder.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // The session file stays on disk while the capture runs, so the password must not stand in it as
  // plain text.
  EXPECT_EQ(testsupport::ReadFile(data_ + "/captures.json").find(b.password), std::string::npos);

  writeWIM(b.folder);
  Reply done = asTech("POST", "/api/v1/captures/" + b.id + "/complete");
  ASSERT_EQ(done.status, 201) << done.body;
  bj::object img = bj::parse(done.body).as_object();
  EXPECT_EQ(img.at("id").as_string(), b.id);
  EXPECT_EQ(img.at("name").as_string(), "Front desk");
  EXPECT_EQ(img.at("os_name").as_string(), "Windows 11 Pro");
  EXPECT_EQ(img.at("category").as_string(), "Office");
  EXPECT_EQ(img.at("created_by").as_string(), "Anna");  // the technician, not what the body said
  EXPECT_EQ(img.at("capture_intent").as_string(), "clone");
  EXPECT_GT(img.at("size_bytes").as_int64(), 0);

  // A client that lost the first reply may ask again; the repeat has to bring the same status and
  // the same bytes, not an error.
  Reply again = asTech("POST", "/api/v1/captures/" + b.id + "/complete");
  EXPECT_EQ(again.status, 201);
  EXPECT_EQ(again.body, done.body);

  // In the catalog, and the stored file is the WIM that was written.
  std::string catalog = testsupport::ReadFile(data_ + "/store/catalog.json");
  // The catalog file has a space after the colon and the image list below has none. Both are
  // matched as literal text, so a change of JSON formatting breaks these checks.
  EXPECT_NE(catalog.find("\"id\": \"" + b.id + "\""), std::string::npos) << catalog;
  const std::string stored = data_ + "/store/images/" + b.id + ".wim";
  auto info = RunTool({"wimlib-imagex", "info", stored});
  EXPECT_EQ(info.status, 0) << info.err;
  EXPECT_NE(info.out.find("Windows"), std::string::npos);
  // Listed and downloaded through the image-library routes once they are served.
  Reply list = asTech("GET", "/api/v1/images");
  // Status and body must both match the plain not-found reply for the block to be skipped. A 404
  // with another body still enters it and fails.
  if (!(list.status == 404 && list.body == "404 page not found\n")) {
    EXPECT_EQ(list.status, 200);
    EXPECT_NE(list.body.find("\"id\":\"" + b.id + "\""), std::string::npos) << list.body;
    std::string got = root_ + "/downloaded.wim";
    Reply file = Curl(srv_->url("/api/v1/images/" + b.id + "/file"),
                      {"-H", "Authorization: Bearer " + code_, "-o", got});
    EXPECT_EQ(file.status, 200);
    EXPECT_EQ(testsupport::ReadFile(got), testsupport::ReadFile(stored));
  }

  EXPECT_FALSE(hasUser(b.account));
  EXPECT_FALSE(hasShare(b.account + "$"));
  EXPECT_FALSE(fs::exists(b.folder));
  expectNeverOnACommandLine(b.password);
}

TEST_F(CaptureSystem, CancelTearsEverythingDown) {
  start();
  signIn();
  Begun b = begin(R"({"name":"Lab PC"})");
  ASSERT_FALSE(b.id.empty());
  EXPECT_TRUE(hasUser(b.account));
  // The operations listing shows it, once that route is served.
  Reply ops = Curl(srv_->url("/api/v1/operations"), {"-b", jar_});
  if (!(ops.status == 404 && ops.body == "404 page not found\n")) {
    EXPECT_EQ(ops.status, 200);
    EXPECT_NE(ops.body.find("\"id\":\"cap-" + b.id + "\",\"kind\":\"capture-direct\""), std::string::npos)
        << ops.body;
  }
  Reply cancel = asTech("DELETE", "/api/v1/captures/" + b.id);
  EXPECT_EQ(cancel.status, 204);
  EXPECT_EQ(cancel.body, "");
  EXPECT_FALSE(hasUser(b.account));
  EXPECT_FALSE(hasShare(b.account + "$"));
  EXPECT_FALSE(fs::exists(b.folder));
  EXPECT_EQ(testsupport::ReadFile(data_ + "/captures.json"), "[]");
  // After a cancel, complete no longer knows the session, yet a second cancel still succeeds, so a
  // client can repeat it.
  EXPECT_EQ(asTech("POST", "/api/v1/captures/" + b.id + "/complete").status, 404);
  EXPECT_EQ(asTech("DELETE", "/api/v1/captures/" + b.id).status, 204);
  expectNeverOnACommandLine(b.password);
}

TEST_F(CaptureSystem, KilledDuringACaptureAndResumed) {
  start();
  signIn();
  Begun b = begin(R"({"name":"Reception","capture_intent":"deployment"})");
  ASSERT_FALSE(b.id.empty());
  // The server gets no chance to save at exit, so what the restart restores must have been on disk
  // once begin() returned.
  srv_->kill9();
  start();
  EXPECT_NE(srv_->log().find("restored 1 in-flight capture session(s) from before the restart"), std::string::npos)
      << srv_->log();
  // The session's folder, account and share are not orphans.
  EXPECT_TRUE(fs::is_directory(b.folder));
  EXPECT_TRUE(hasUser(b.account));
  EXPECT_TRUE(hasShare(b.account + "$"));

  writeWIM(b.folder);
  Reply done = asTech("POST", "/api/v1/captures/" + b.id + "/complete");
  ASSERT_EQ(done.status, 201) << done.body;
  EXPECT_EQ(bj::parse(done.body).as_object().at("capture_intent").as_string(), "deployment");
  EXPECT_FALSE(hasUser(b.account));
  EXPECT_FALSE(fs::exists(b.folder));

  // The receipt outlives another restart.
  srv_->kill9();
  start();
  // Account and folder are gone by now, so the answer has to come from what the server saved about
  // the finished capture.
  Reply again = asTech("POST", "/api/v1/captures/" + b.id + "/complete");
  EXPECT_EQ(again.status, 201);
  EXPECT_EQ(again.body, done.body);
  expectNeverOnACommandLine(b.password);
}

TEST_F(CaptureSystem, LeftoversOfEarlierRunsRemovedAtStart) {
  seedLeftovers();
  start();
  // The checks follow start() without a wait, so the cleanup has to be done by the time the server
  // counts as started.
  EXPECT_FALSE(fs::exists(data_ + "/store/incoming/abcdef012345"));
  EXPECT_FALSE(fs::exists(data_ + "/store/incoming/stray.txt"));
  EXPECT_FALSE(fs::exists(data_ + "/capture-spool/0123456789ab"));
  EXPECT_FALSE(hasUser("CVN0123456789AB"));
  EXPECT_FALSE(hasShare("CVN0123456789AB$"));
  EXPECT_TRUE(hasUser("CVNAAAAAAAAAAAA"));  // not marked as ours
  EXPECT_TRUE(hasUser("Alice"));            // not named like ours
  const std::string removed =
      "capture cleanup: removing orphaned account CVN0123456789AB (left over from a previous run)";
  EXPECT_NE(srv_->log().find(removed), std::string::npos)
      << srv_->log();
}

TEST_F(CaptureSystem, UnreadableSessionFileLeavesEverythingInPlace) {
  seedLeftovers();
  fs::create_directories(data_);
  std::ofstream(data_ + "/captures.json") << "this is not JSON";
  start();
  // With the session list unreadable, orphans cannot be told from live captures, so the same
  // leftovers that the test above sees removed must all stay.
  EXPECT_TRUE(fs::exists(data_ + "/store/incoming/abcdef012345/capture.wim"));
  EXPECT_TRUE(fs::exists(data_ + "/store/incoming/stray.txt"));
  EXPECT_TRUE(fs::exists(data_ + "/capture-spool/0123456789ab"));
  EXPECT_TRUE(hasUser("CVN0123456789AB"));
  EXPECT_TRUE(hasShare("CVN0123456789AB$"));
  // The damaged file itself must stay as it was; overwriting it would lose whatever could still be
  // recovered from it.
  EXPECT_EQ(testsupport::ReadFile(data_ + "/captures.json"), "this is not JSON");
  std::string log = srv_->log();
  EXPECT_NE(log.find("capture persistence: " + data_ + "/captures.json is unreadable ("), std::string::npos) << log;
  EXPECT_NE(log.find("WARNING: capture persistence: "), std::string::npos) << log;
}

}  // namespace
}  // namespace corvane::testing
