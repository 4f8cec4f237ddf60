#include "internal/server/capture/capture_drop.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/core/context.h"
#include "internal/core/files.h"
#include "internal/core/log.h"
#include "internal/platform/sysprog.h"
#include "internal/server/capture/capture_testing.h"

namespace corvane::server {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using testing::standinMachine;

// The account name is "CVN" and the id's 12 hex digits in upper case; the share name adds "$". The
// cases break one property at a time: 11 or 13 digits, lower case, an extra leading letter, and G,
// the first letter past the hex range.
TEST(CaptureNames, AccountAndShareNames) {
  EXPECT_EQ(captureAccountName("0a1b2c3d4e5f"), "CVN0A1B2C3D4E5F");
  struct {
    const char* name;
    bool account;
  } cases[] = {
      {"CVN0A1B2C3D4E5F", true},  {"CVN0123456789AB", true},   {"CVN0a1b2c3d4e5f", false},
      {"CVN0A1B2C3D4E5", false},  {"CVN0A1B2C3D4E5F0", false}, {"cvn0A1B2C3D4E5F", false},
      {"XCVN0A1B2C3D4E5F", false}, {"CVN0A1B2C3D4E5G", false}, {"Administrator", false},
      {"", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(isCaptureAccountName(c.name), c.account) << c.name;
    EXPECT_EQ(isCaptureShareName(std::string(c.name) + "$"), c.account) << c.name;
    EXPECT_FALSE(isCaptureShareName(c.name)) << c.name;
  }
  // Built-in administrative shares end in "$" too, so that ending alone must not make a capture
  // share.
  EXPECT_FALSE(isCaptureShareName("C$"));
  EXPECT_FALSE(isCaptureShareName("ADMIN$"));
}

// One non-empty computer prefix is cut off at the backslash, and the rest must have the strict
// account form. An empty prefix, a second backslash or a foreign account gives an empty string.
TEST(CaptureNames, AccountFromSavedField) {
  struct {
    const char* saved;
    const char* account;
  } cases[] = {
      {"CVN0A1B2C3D4E5F", "CVN0A1B2C3D4E5F"},
      {"KELM01\\CVN0A1B2C3D4E5F", "CVN0A1B2C3D4E5F"},
      {"KELM01\\Administrator", ""},
      {"Administrator", ""},
      {"\\CVN0A1B2C3D4E5F", ""},
      {"A\\B\\CVN0A1B2C3D4E5F", ""},
      {"KELM01\\CVN0a1b2c3d4e5f", ""},
      {"KELM01\\", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(captureAccountFromSaved(c.saved), c.account) << c.saved;
}

// A password is "Q7r-" and 22 drawn characters, 26 in total. The fixed start holds a capital, a
// digit, a small letter and a symbol, so these are present whatever the draw gives.
TEST(CapturePassword, FormAndAlphabet) {
  EXPECT_EQ(capturePasswordAlphabet.size(), 57u);
  for (int i = 0; i < 300; ++i) {
    auto pw = randomCapturePassword();
    ASSERT_TRUE(pw.has_value());
    ASSERT_EQ(pw->size(), 26u);
    EXPECT_THAT(*pw, StartsWith("Q7r-"));
    for (char c : pw->substr(4)) {
      EXPECT_NE(capturePasswordAlphabet.find(c), std::string_view::npos) << *pw;
      EXPECT_EQ(std::string_view("IOl01").find(c), std::string_view::npos) << *pw;
    }
  }
  // Each byte picks the character at its value modulo 57. The bytes sit on the edges: 23 is Z and
  // 24 is a, 56 is the last character, 57 wraps to A, and 255 leaves 27, which is d.
  const unsigned char bytes[] = {0, 23, 24, 47, 48, 56, 57, 255, 113, 114};
  EXPECT_EQ(capturePasswordFromBytes(bytes), "Q7r-AZayz9Ad9A");
}

// Names start after the row of dashes and end at the English closing line, so the account placed
// behind it in the second case is not read. A tab or two blanks part names, while a single blank
// belongs to the name, as in "John Smith".
TEST(ParseNetUserNames, Listings) {
  struct {
    const char* name;
    std::string output;
    std::vector<std::string> names;
  } cases[] = {
      {"english",
       "\r\nUser accounts for \\\\KELM01\r\n\r\n"
       "-------------------------------------------------------------------------------\r\n"
       "Administrator            CVN0A1B2C3D4E5F          DefaultAccount           \r\n"
       "Guest                    \r\n"
       "The command completed successfully.\r\n\r\n",
       {"Administrator", "CVN0A1B2C3D4E5F", "DefaultAccount", "Guest"}},
      {"line feeds only",
       "User accounts for \\\\KELM01\n\n----\nAdministrator  Guest\nThe command completed with one or more errors.\nCVN0A1B2C3D4E5F\n",
       {"Administrator", "Guest"}},
      // Another language's closing line is read as names; it holds only single blanks.
      {"german",
       "\r\nBenutzerkonten f\x81r \\\\KELM01\r\n\r\n"
       "-------------------------------------------------------------------------------\r\n"
       "Administrator            CVN0A1B2C3D4E5F\r\n"
       "Der Befehl wurde erfolgreich ausgef\x81hrt.\r\n\r\n",
       {"Administrator", "CVN0A1B2C3D4E5F", "Der Befehl wurde erfolgreich ausgef\x81hrt."}},
      {"tabs and single blanks", "----\n\tJohn Smith\t\tGuest  \n", {"John Smith", "Guest"}},
      {"no table", "System error 5 has occurred.\r\n\r\nAccess is denied.\r\n", {}},
      {"empty", "", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(parseNetUserNames(c.output), c.names) << c.name;
}

// A ".." at the root is dropped, but a relative path keeps the ones it cannot resolve:
// "../a/../../b" becomes "../../b". The parent is the text before the last slash, cleaned
// afterwards, so a path with a trailing slash is its own parent.
TEST(CapturePaths, CleanParentAndStagingDir) {
  struct {
    const char* in;
    const char* clean;
    const char* parent;
  } paths[] = {
      {"", ".", "."},
      {"/", "/", "/"},
      {"a", "a", "."},
      {"/data//store/./incoming/", "/data/store/incoming", "/data/store/incoming"},
      {"/data/store/../capture-spool/x", "/data/capture-spool/x", "/data/capture-spool"},
      {"/../x", "/x", "/"},
      {"../a/../../b", "../../b", "../.."},
      {"data/incoming/0123456789ab/capture.wim", "data/incoming/0123456789ab/capture.wim", "data/incoming/0123456789ab"},
  };
  for (const auto& p : paths) {
    EXPECT_EQ(core::CleanPath(p.in), p.clean) << p.in;
    EXPECT_EQ(captureParentDir(p.in), p.parent) << p.in;
  }

  // A staging folder is a direct child of a root, named by 12 hex digits in either case. Paths are
  // compared in cleaned form: the root's trailing slash does not matter, and the path with three
  // ".." steps counts as /etc/0123456789ab and is turned down.
  std::vector<std::string> roots = {"/data/capture-spool", "/srv/store/incoming/"};
  struct {
    const char* dir;
    bool ok;
  } dirs[] = {
      {"/data/capture-spool/0123456789ab", true},
      {"/srv/store/incoming/ABCDEF012345", true},
      {"/srv/store/incoming/./0123456789ab/", true},
      {"/data/capture-spool", false},
      {"/data/capture-spool/notanid", false},
      {"/data/capture-spool/0123456789a", false},
      {"/data/capture-spool/0123456789ab/nested", false},
      {"/data/capture-spool/0123456789ab/../../../etc/0123456789ab", false},
      {"/etc/0123456789ab", false},
      {"/", false},
      {"", false},
  };
  for (const auto& d : dirs) EXPECT_EQ(isCaptureStagingDir(d.dir, roots), d.ok) << d.dir;
}

TEST(CaptureSystemProgram, UnderSystemRoot) {
  EXPECT_EQ(platform::SystemProgram("net.exe", "/win"), "/win/System32/net.exe");
  EXPECT_THAT(platform::SystemProgram("net.exe", ""), StartsWith("C:\\Windows"));
}

// A drop set up against the stand-in programs, with its staging folder.
class CaptureDropTest : public ::testing::Test {
 protected:
  CaptureDropTest() {
    incoming = core::JoinPath(m.root, "data/store/incoming");
    dir = core::JoinPath(incoming, "0a1b2c3d4e5f");
    EXPECT_TRUE(core::MkdirAll(dir, 0700).has_value());
  }
  // Gives a new dropper on each call, so a drop set up by one object is cleaned up by another and
  // cleanup cannot lean on state kept from setup. The name is captured by value because the lambda
  // outlives the argument.
  captureDropper dropper(std::string computer = "KELM01", std::chrono::milliseconds timeout = captureCommandTimeout) {
    captureDropOptions o;
    o.timeout = timeout;
    o.computerName = [computer] { return computer; };
    o.stagingRoots = {incoming};
    return captureDropper(o);
  }
  // With an empty log the loops would pass without looking at anything, so that is ruled out
  // first. The substring search also finds the secret inside a longer argument.
  void expectNoArgvHolds(const std::string& secret) {
    auto log = m.argvLog();
    EXPECT_FALSE(log.empty());
    for (const auto& argv : log) {
      for (const auto& a : argv) EXPECT_EQ(a.find(secret), std::string::npos) << a;
    }
  }

  standinMachine m;
  std::string incoming;
  std::string dir;
};

// The host passed in goes into the share path, while the user name takes the computer name,
// because the account is local to that machine.
TEST_F(CaptureDropTest, SetupCreatesAccountAclAndShareThenCleanupRemovesThem) {
  auto d = dropper().setupCaptureDrop("0a1b2c3d4e5f", dir, "kelm.example");
  ASSERT_TRUE(d.has_value()) << d.error().message();
  EXPECT_EQ(d->LocalUser, "CVN0A1B2C3D4E5F");
  EXPECT_EQ(d->ShareName, "CVN0A1B2C3D4E5F$");
  EXPECT_EQ(d->Share, "\\\\kelm.example\\CVN0A1B2C3D4E5F$");
  EXPECT_EQ(d->UNCPath, "\\\\kelm.example\\CVN0A1B2C3D4E5F$\\capture.wim");
  EXPECT_EQ(d->Username, "KELM01\\CVN0A1B2C3D4E5F");
  EXPECT_EQ(d->Dir, dir);
  EXPECT_EQ(d->Password.size(), 26u);

  auto st = m.state();
  const auto& user = st["users"].at("CVN0A1B2C3D4E5F").as_object();
  // The password reached the account through standard input.
  EXPECT_EQ(user.at("password").as_string(), d->Password);
  EXPECT_EQ(user.at("comment").as_string(), captureAccountComment);
  EXPECT_EQ(user.at("expires").as_string(), "never");
  EXPECT_EQ(user.at("passwordchg").as_string(), "no");
  const auto& share = st["shares"].at("CVN0A1B2C3D4E5F$").as_object();
  EXPECT_EQ(share.at("path").as_string(), dir);
  EXPECT_EQ(boost::json::serialize(share.at("grants")), R"([["CVN0A1B2C3D4E5F","FULL"]])");
  EXPECT_EQ(share.at("remark").as_string(), captureShareRemark);
  // Inheritance is cut, which leaves the well-known SIDs of the system account and the
  // administrators group, and the capture account. (OI)(CI) passes each grant on to files and
  // folders inside. The share grants FULL but the folder grants M, modify, and Windows applies the
  // tighter of the two.
  const auto& acl = st["acls"].at(dir).as_object();
  EXPECT_FALSE(acl.at("inherit").as_bool());
  EXPECT_EQ(boost::json::serialize(acl.at("grants")),
            R"([["*S-1-5-18","(OI)(CI)F"],["*S-1-5-32-544","(OI)(CI)F"],["CVN0A1B2C3D4E5F","(OI)(CI)M"]])");
  expectNoArgvHolds(d->Password);

  // Clearing the log limits the exact comparison to the cleanup. The share goes before the account
  // it is granted to, and removing the folder takes no command.
  m.clearLog();
  dropper().cleanupCaptureDrop(*d);
  EXPECT_FALSE(m.hasUser("CVN0A1B2C3D4E5F"));
  EXPECT_FALSE(m.hasShare("CVN0A1B2C3D4E5F$"));
  EXPECT_FALSE(core::PathExists(dir));
  std::vector<std::vector<std::string>> want = {
      {"net.exe", "share", "CVN0A1B2C3D4E5F$", "/delete", "/y"},
      {"net.exe", "user", "CVN0A1B2C3D4E5F", "/delete"},
  };
  EXPECT_EQ(m.argvLog(), want);
}

TEST_F(CaptureDropTest, UserNameWithoutComputerName) {
  auto d = dropper("").setupCaptureDrop("0a1b2c3d4e5f", dir, "10.0.0.5");
  ASSERT_TRUE(d.has_value()) << d.error().message();
  EXPECT_EQ(d->Username, "CVN0A1B2C3D4E5F");
  EXPECT_EQ(d->Share, "\\\\10.0.0.5\\CVN0A1B2C3D4E5F$");
}

// The id becomes part of the account and share names, so anything but 12 lower-case hex digits is
// refused before a command runs.
TEST_F(CaptureDropTest, SetupRefusesAnIdNotOfTheDrawnForm) {
  for (const char* id : {"0A1B2C3D4E5F", "0a1b2c3d4e5", "0a1b2c3d4e5f0", "../../etc/x", ""}) {
    EXPECT_FALSE(dropper().setupCaptureDrop(id, dir, "h").has_value()) << id;
  }
  EXPECT_TRUE(m.argvLog().empty());
}

// The command count shows how far setup got. Cleanup adds two, for share and account, so a failed
// icacls gives 2 + 2 = 4 and a failed share creation 3 + 2 = 5. A failed account creation stops at
// 1 and leaves the folder.
TEST_F(CaptureDropTest, SetupFailuresUndoWhatWasMade) {
  struct {
    const char* fail;
    const char* error;
    size_t commands;  // argument vectors recorded
    bool dirRemains;
  } cases[] = {
      // Nothing exists yet: nothing to undo.
      {"user-add", "net.exe failed: exit status 2: System error 5 has occurred.\r\n\r\nAccess is denied.", 1, true},
      // Account made: the drop is torn down, the share that was never made included.
      {"icacls", "icacls.exe failed: exit status 2: System error 5 has occurred.\r\n\r\nAccess is denied.", 4, false},
      {"share-add", "net.exe failed: exit status 2: System error 5 has occurred.\r\n\r\nAccess is denied.", 5, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fail);
    ASSERT_TRUE(core::MkdirAll(dir, 0700).has_value());
    m.clearLog();
    standinMachine::fail(c.fail);
    core::log::Capture logs;
    auto d = dropper().setupCaptureDrop("0a1b2c3d4e5f", dir, "h");
    ASSERT_FALSE(d.has_value());
    EXPECT_EQ(d.error().message(), c.error);
    EXPECT_FALSE(m.hasUser("CVN0A1B2C3D4E5F"));
    EXPECT_FALSE(m.hasShare("CVN0A1B2C3D4E5F$"));
    EXPECT_EQ(core::PathExists(dir), c.dirRemains);
    EXPECT_EQ(m.argvLog().size(), c.commands);
    if (!c.dirRemains) {
      // Cleanup tries the share even when it was not created. That failure goes to the log and
      // must not replace the setup error the caller gets.
      EXPECT_TRUE(logs.contains("direct capture cleanup: failed to remove share CVN0A1B2C3D4E5F$: net.exe failed: "
                                "exit status 2: This shared resource does not exist."));
    }
  }
}

// The error names the program and still matches core::ErrDeadlineExceeded, so a caller can tell a
// timeout from a failed exit without reading the text.
TEST_F(CaptureDropTest, HungCommandIsKilledAtTheLimit) {
  standinMachine::hang("user-add");
  auto d = dropper("KELM01", std::chrono::milliseconds(300)).setupCaptureDrop("0a1b2c3d4e5f", dir, "h");
  ASSERT_FALSE(d.has_value());
  EXPECT_EQ(d.error().message(), "net.exe timed out: context deadline exceeded");
  EXPECT_TRUE(d.error().is(core::ErrDeadlineExceeded));
  EXPECT_FALSE(m.hasUser("CVN0A1B2C3D4E5F"));
}

// The system root is a folder that was not made, so no process starts and the error has "exec: "
// where an exit status would stand.
TEST_F(CaptureDropTest, MissingProgramIsAFailedRun) {
  captureDropOptions o;
  o.systemRoot = [this] { return core::JoinPath(m.root, "nowhere"); };
  auto out = captureDropper(o).runCaptureCommandOutput("net.exe", {"user"});
  ASSERT_FALSE(out.has_value());
  EXPECT_THAT(out.error().message(), StartsWith("net.exe failed: exec: "));
}

TEST_F(CaptureDropTest, CommandOutputIsReturnedOnSuccess) {
  m.seed(R"({"users":{"Guest":{}}})");
  auto out = dropper().runCaptureCommandOutput("net.exe", {"user"});
  ASSERT_TRUE(out.has_value()) << out.error().message();
  EXPECT_EQ(parseNetUserNames(*out), std::vector<std::string>{"Guest"});
}

// A failed step is logged and the next ones still run; stopping at the missing share would leave
// account and folder behind. The last check keeps the program's output from splitting the log
// entry.
TEST_F(CaptureDropTest, CleanupOfAMissingShareStillRemovesAccountAndFolder) {
  m.seed(R"({"users":{"CVN0A1B2C3D4E5F":{"comment":"x"}}})");
  captureDrop d{.ShareName = "CVN0A1B2C3D4E5F$", .LocalUser = "CVN0A1B2C3D4E5F", .Dir = dir};
  core::log::Capture logs;
  dropper().cleanupCaptureDrop(d);
  EXPECT_FALSE(m.hasUser("CVN0A1B2C3D4E5F"));
  EXPECT_FALSE(core::PathExists(dir));
  auto lines = logs.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0], StartsWith("direct capture cleanup: failed to remove share CVN0A1B2C3D4E5F$: net.exe failed: "
                                   "exit status 2: This shared resource does not exist."));
  EXPECT_EQ(lines[0].find('\n'), std::string::npos);
}

// When LocalUser is empty, the part of Username after the backslash names the account. The empty
// ShareName and Dir skip their steps, so one command remains.
TEST_F(CaptureDropTest, SavedDropWithoutLocalUserDeletesTheAccountOfUsername) {
  m.seed(R"({"users":{"CVN0A1B2C3D4E5F":{}}})");
  dropper().cleanupCaptureDrop({.Username = "KELM01\\CVN0A1B2C3D4E5F"});
  EXPECT_FALSE(m.hasUser("CVN0A1B2C3D4E5F"));
  std::vector<std::vector<std::string>> want = {{"net.exe", "user", "CVN0A1B2C3D4E5F", "/delete"}};
  EXPECT_EQ(m.argvLog(), want);
}

// Each case fills a single field, which ties the refusal to the check of that field. The empty
// command log at the end shows that no delete was even tried.
TEST_F(CaptureDropTest, CleanupLeavesAloneWhatIsNotOfTheCaptureForm) {
  m.seed(R"({"users":{"Administrator":{},"CVN0A1B2C3D4E5F":{}},
             "shares":{"C$":{"path":"/"},"ADMIN$":{"path":"/"}}})");
  std::string outside = core::JoinPath(m.root, "precious/0123456789ab");
  std::string named = core::JoinPath(incoming, "notanid");
  std::string nested = core::JoinPath(dir, "0123456789ab");
  for (const auto& p : {outside, named, nested}) ASSERT_TRUE(core::MkdirAll(p, 0700).has_value());
  struct {
    const char* name;
    captureDrop drop;
    const char* logged;
  } cases[] = {
      {"admin share", {.ShareName = "C$"}, "refusing to remove share \"C$\""},
      {"other share", {.ShareName = "ADMIN$"}, "refusing to remove share \"ADMIN$\""},
      {"account", {.LocalUser = "Administrator"}, "refusing to remove local user \"Administrator\""},
      {"account via user name", {.Username = "KELM01\\Administrator"}, "refusing to remove local user"},
      {"lower-case account", {.LocalUser = "CVN0a1b2c3d4e5f"}, "refusing to remove local user"},
      {"folder outside the roots", {.Dir = outside}, "refusing to remove staging dir"},
      {"folder of another name", {.Dir = named}, "refusing to remove staging dir"},
      {"the root itself", {.Dir = incoming}, "refusing to remove staging dir"},
      {"nested folder", {.Dir = nested}, "refusing to remove staging dir"},
      {"escaping folder", {.Dir = core::JoinPath(incoming, "0a1b2c3d4e5f/../../../precious/0123456789ab")},
       "refusing to remove staging dir"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    core::log::Capture logs;
    dropper().cleanupCaptureDrop(c.drop);
    EXPECT_TRUE(logs.contains(c.logged));
  }
  EXPECT_TRUE(m.argvLog().empty());
  EXPECT_TRUE(m.hasUser("Administrator"));
  EXPECT_TRUE(m.hasUser("CVN0A1B2C3D4E5F"));
  EXPECT_TRUE(m.hasShare("C$"));
  EXPECT_TRUE(m.hasShare("ADMIN$"));
  for (const auto& p : {outside, named, nested, incoming}) EXPECT_TRUE(core::PathExists(p)) << p;
}

// Empty fields are skipped in silence, unlike refused values, which are logged.
TEST_F(CaptureDropTest, EmptyDropRunsNothing) {
  core::log::Capture logs;
  dropper().cleanupCaptureDrop({});
  EXPECT_TRUE(m.argvLog().empty());
  EXPECT_TRUE(logs.lines().empty());
}

class CaptureReconcileTest : public CaptureDropTest, public ::testing::WithParamInterface<const char*> {};

// The sweep lists the accounts, shows each one of capture form that is not live, and removes it if
// its comment is the capture comment. Account 1 goes, 2 is shown but kept for its comment, 3 is
// live and not shown, and the lower-case one fails the name form. The exact command list pins this
// order.
TEST_P(CaptureReconcileTest, RemovesOnlyMarkedOrphans) {
  standinMachine::language(GetParam());
  std::string comment = std::string(captureAccountComment);
  m.seed(R"({"users":{
      "Administrator":{"comment":"Built-in account for administering the computer/domain"},
      "CVN000000000001":{"comment":")" + comment + R"("},
      "CVN000000000002":{"comment":"somebody else's"},
      "CVN000000000003":{"comment":")" + comment + R"("},
      "CVNabcdefabcdef":{"comment":")" + comment + R"("},
      "Guest":{}},
    "shares":{"CVN000000000001$":{"path":"/x"},"CVN000000000003$":{"path":"/y"}}})");
  core::log::Capture logs;
  dropper().reconcileOrphanedCaptureAccounts({"CVN000000000003"});

  EXPECT_FALSE(m.hasUser("CVN000000000001"));
  EXPECT_FALSE(m.hasShare("CVN000000000001$"));
  for (const char* kept : {"Administrator", "CVN000000000002", "CVN000000000003", "CVNabcdefabcdef", "Guest"}) {
    EXPECT_TRUE(m.hasUser(kept)) << kept;
  }
  EXPECT_TRUE(m.hasShare("CVN000000000003$"));
  EXPECT_TRUE(logs.contains("capture cleanup: removing orphaned account CVN000000000001 (left over from a previous run)"));
  std::vector<std::vector<std::string>> want = {
      {"net.exe", "user"},
      {"net.exe", "user", "CVN000000000001"},
      {"net.exe", "share", "CVN000000000001$", "/delete"},
      {"net.exe", "user", "CVN000000000001", "/delete"},
      {"net.exe", "user", "CVN000000000002"},
  };
  EXPECT_EQ(m.argvLog(), want);
}

// The name form keeps the sweep independent of the system's language: a closing line that is taken
// for a name does not pass it.
INSTANTIATE_TEST_SUITE_P(Languages, CaptureReconcileTest, ::testing::Values("", "de"));

// When the list or the comment cannot be read, nothing marks the account as a capture account, so
// it stays. A failed share deletion does not hold up the account, which may have no share at all.
TEST_F(CaptureDropTest, ReconcileFailures) {
  std::string comment = std::string(captureAccountComment);
  std::string seed = R"({"users":{"CVN000000000001":{"comment":")" + comment + R"("}}})";
  struct {
    const char* fail;
    const char* logged;
    bool removed;
  } cases[] = {
      {"user-list", "capture cleanup: could not list local accounts: net.exe failed: exit status 2: System error 5", false},
      {"user-show", "", false},
      {"user-delete", "capture cleanup: failed to remove orphaned account CVN000000000001: net.exe failed: exit status 2",
       false},
      {"share-delete", "capture cleanup: removing orphaned account CVN000000000001", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fail);
    m.seed(seed);
    standinMachine::fail(c.fail);
    core::log::Capture logs;
    dropper().reconcileOrphanedCaptureAccounts({});
    EXPECT_EQ(m.hasUser("CVN000000000001"), !c.removed);
    if (*c.logged) {
      EXPECT_TRUE(logs.contains(c.logged));
    }
    // The empty expected text skips the check above, so the silence in this case is tested
    // separately.
    if (std::string_view(c.fail) == "user-show") {
      EXPECT_TRUE(logs.lines().empty());
    }
  }
}

}  // namespace
}  // namespace corvane::server

namespace corvane::server {
namespace {

// setStagingRoots replaces the list and does not add to it, so the folder under the old root is
// now refused. One dropper is kept throughout, because the roots live in the object.
TEST_F(CaptureDropTest, StagingRootsFollowTheStore) {
  std::string moved = core::JoinPath(m.root, "newstore/incoming");
  std::string newDir = core::JoinPath(moved, "0a1b2c3d4e5f");
  ASSERT_TRUE(core::MkdirAll(newDir, 0700).has_value());
  auto d = dropper();
  d.setStagingRoots({moved});
  EXPECT_EQ(d.stagingRoots(), std::vector<std::string>{moved});
  core::log::Capture logs;
  d.cleanupCaptureDrop({.Dir = dir});
  d.cleanupCaptureDrop({.Dir = newDir});
  EXPECT_TRUE(core::PathExists(dir));
  EXPECT_FALSE(core::PathExists(newDir));
  EXPECT_TRUE(logs.contains("refusing to remove staging dir"));
}

}  // namespace
}  // namespace corvane::server
