// The server under a hard descriptor limit it cannot raise, with curl.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/harness.h"

namespace corvane::testing {
namespace {

namespace fs = std::filesystem;

// A connection to 127.0.0.1:port that sends nothing (-1 when it could not connect).
int silentConn(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// More connections that never begin their handshake than the process may open
// descriptors: the places fit what it can open, so the console's page is
// answered, and an event and a boot report are stored, each with the files it
// writes.
TEST(DescriptorLimit, AServerBelowItsPlacesAnswersAndStoresBesideMoreIdleConnectionsThanDescriptors) {
  const std::string work = TempDir("corvane-fds-");
  testsupport::SeedAdminPassword(work + "/data", "correct horse battery");
  ServerProcess s({}, work + "/data", {}, false, {"prlimit", "--nofile=256:256", "--"});
  ASSERT_TRUE(s.started());
  const std::string jar = work + "/cookies";
  Reply in = Curl(s.url("/api/v1/auth/login"),
                  {"-X", "POST", "-b", jar, "-c", jar, "--data", R"({"password":"correct horse battery"})"});
  ASSERT_EQ(in.status, 200) << in.body;
  Reply t = Curl(s.url("/api/v1/techs"), {"-X", "POST", "-b", jar, "-c", jar, "--data", R"({"name":"Anna"})"});
  ASSERT_EQ(t.status, 201) << t.body;
  const std::string bearer = "Authorization: Bearer " + str(ParseBody(t.body), "code");

  std::vector<int> silent;
  for (int i = 0; i < 400; ++i) {
    int fd = silentConn(s.port());
    ASSERT_GE(fd, 0) << i;
    silent.push_back(fd);
  }
  Reply page = Curl(s.url("/"));
  EXPECT_EQ(page.status, 200) << page.body;
  Reply ev = Curl(s.url("/api/v1/events"), {"-X", "POST", "-H", bearer, "-H", "Content-Type: application/json",
                                            "--data", R"({"type":"deploy_success","serial":"S1","image_id":"img-1"})"});
  EXPECT_EQ(ev.status, 201) << ev.body;
  const std::string fixture = testsupport::SourceDir() + "/internal/bootreportstore/testdata/client_report.json";
  Reply br = Curl(s.url("/api/v1/boot-reports"), {"-X", "POST", "-H", bearer, "-H", "Content-Type: application/json",
                                                  "--data-binary", "@" + fixture});
  EXPECT_EQ(br.status, 201) << br.body;
  for (int fd : silent) ::close(fd);

  EXPECT_TRUE(fs::exists(work + "/data/bootreports/br-20250314-0815-7f3a9c21d4e6.json"));
  Reply events = Curl(s.url("/api/v1/events"), {"-b", jar});
  EXPECT_NE(events.body.find("\"serial\":\"S1\""), std::string::npos) << events.body;
  const std::string log = s.log();
  EXPECT_NE(log.find("http: the process may open 256 descriptors, fewer than the 8708 that 4352 connections may "
                     "need: 70 places, 47 for heads and 4 for bodies without credentials"),
            std::string::npos)
      << log;
  s.stop();
  fs::remove_all(work);
}

}  // namespace
}  // namespace corvane::testing
