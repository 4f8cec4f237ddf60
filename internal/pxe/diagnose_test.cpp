/*
 * Feeds small hand-built request logs to DiagnoseRecent and compares the diagnosis with fixed
 * expectations. A helper builds each entry at a chosen age before one fixed moment, and that same
 * moment is passed as the current time, so the outcome does not depend on the wall clock. A table
 * pins the wording of the verdicts, and separate tests cover which entry is chosen, where
 * freshness ends and which JSON keys are left out. A change to a message in diagnose.cpp has to be
 * repeated in the table.
 */
#include <gtest/gtest.h>

#include "internal/core/json_writer.h"
#include "internal/core/timefmt.h"
#include "internal/pxe/pxe.h"

namespace corvane::pxe {
namespace {

using protocol::PXERequestLogEntry;

// Parsed once and shared by the tests. The parse result is dereferenced without a check, so the
// literal must stay a valid time.
const core::Time kNow = *core::Time::Parse("2026-12-15T08:00:00Z");

// A positive age puts the entry in the past and a negative one in the future. The values follow
// the field order time, client, architecture, stage, detail; the client and architecture are the
// same for every entry built here.
PXERequestLogEntry entry(std::string stage, std::string file, int ageSeconds) {
  return PXERequestLogEntry{kNow - std::chrono::seconds(ageSeconds), "10.0.0.7", "amd64", std::move(stage),
                            std::move(file)};
}

// One log entry to diagnose and the three texts expected for it.
struct Row {
  const char* stage;
  // Goes into the entry's File field, the text that the http and tftp branches search for file
  // names.
  const char* detail;
  // In seconds. Stages that depend on freshness have two rows, one at 10 and one at 31.
  int age;
  const char* state;
  const char* summary;
  // Use "" when no advice is expected, not a null pointer, because the value is compared with a
  // std::string.
  const char* next;
};

// Every verdict, word for word.
const Row kRows[] = {
    {"http", "BOOT.WIM (status 206, 1048576 bytes)", 10, "active", "The requested WinPE WIM byte range was delivered successfully; iPXE may request additional ranges.", "Allow the remaining HTTP requests to finish. If the client stops here, check the next status/byte count, TCP 8969, MTU, and packet loss."},
    {"http", "boot.wim (status 200, 9 bytes)", 10, "complete", "The complete WinPE WIM response was delivered. DHCP, TFTP, iPXE, and the large HTTP transfer all succeeded.", "If WinPE still does not open, focus on wimboot, BCD/boot manager, Secure Boot profile, firmware graphics, or WinPE startup\xe2\x80\x94" "not PXE transport."},
    {"http", "boot.ipxe (status 200, 400 bytes)", 10, "waiting", "The Corvane boot menu reached iPXE. WinPE starts automatically after the five-second escape window.", "Wait five seconds without pressing Esc. The next entries should be wimboot, boot manager, boot.sdi, BCD, and boot.wim."},
    {"http", "wimboot (status 200, 5 bytes)", 10, "active", "An Corvane WinPE boot asset downloaded successfully.", ""},
    {"tftp", "amd64/IPXE-SHIM.efi -> amd64/ipxe-shim.efi (options: none) (1 bytes, 1 blocks, blksize 512)", 10, "waiting", "The signed first-stage shim downloaded successfully; Corvane is waiting for its ipxe.efi request.", "If shim-timeout appears next, the normal DHCP ACK or WDS redirected the second-stage request."},
    {"tftp", "undionly.kpxe -> amd64/undionly.kpxe (options: none) (1 bytes, 1 blocks, blksize 512)", 10, "waiting", "The iPXE loader downloaded successfully; the next expected request is autoexec.ipxe and then HTTP boot.ipxe.", "If no HTTP request follows, test TCP 8969 and check the iPXE error shown on the client."},
    {"tftp", "boot/x64/autoexec.ipxe -> amd64/autoexec.ipxe (options: none) (1 bytes, 1 blocks, blksize 512)", 10, "waiting", "The Corvane autoexec script downloaded; iPXE should now contact the HTTP boot service.", "If HTTP does not follow, test the displayed PXE health URL from the client VLAN."},
    {"tftp", "other", 10, "waiting", "The requested TFTP loader completed successfully.", ""},
    {"tftp-rrq", "detail", 10, "active", "Corvane accepted the TFTP filename and started the transfer.", ""},
    {"tftp-rrq", "detail", 31, "failed", "The TFTP request was accepted, but no completed transfer was recorded.", "Look for a tftp-failed event and permit the server-selected dynamic UDP transfer port in both directions."},
    {"proxydhcp", "detail", 10, "waiting", "Corvane answered PXE discovery and is waiting for the firmware boot-server/TFTP step.", ""},
    {"proxydhcp", "detail", 31, "failed", "Corvane answered PXE discovery, but no later boot request reached it.", "Check UDP 4011, DHCP relay/IP helpers, and competing DHCP/WDS boot settings."},
    {"bootserver", "detail", 10, "waiting", "Corvane answered the firmware request on UDP 4011 and is waiting for TFTP.", ""},
    {"bootserver", "detail", 31, "failed", "The UDP 4011 reply was sent, but the client never requested the first TFTP file.", "Check the on-screen PXE code, UDP 69 and dynamic TFTP return traffic, and whether another server supplied a different boot filename."},
    {"tftp-busy", "detail", 10, "failed", "The Kelm reached its 32-transfer TFTP admission limit.", "Stagger network boots or move larger waves to additional Kelms; the initial loader transfer can be retried safely."},
    {"tftp-probe", "detail", 10, "active", "A firmware size-only TFTP probe was abandoned; this is harmless when the real loader transfer continues.", ""},
    {"http-failed", "detail", 10, "failed", "iPXE reached the Kelm HTTP service, but a boot asset did not transfer successfully.", "Check the recorded HTTP status/byte count, TCP 8969, MTU and packet loss; a partial boot.wim request can be retried."},
    {"tftp-failed", "detail", 10, "failed", "The TFTP transfer started but option negotiation or a block acknowledgement failed.", "Use the recorded client error/block detail; check dynamic UDP return traffic, packet loss, MTU, and any TFTP inspection helper."},
    {"unsupported", "detail", 10, "failed", "The client reported a CPU or firmware architecture Corvane does not serve.", "Use UEFI x64, UEFI ARM64, or the deliberately retained legacy-BIOS path; check firmware mode if the reported architecture is unexpected."},
    {"shim-timeout", "detail", 10, "failed", "The signed shim completed, but its ipxe.efi request did not return to Corvane.", "Clear boot server/file fields from the lease DHCP ACK and remove competing WDS/PXE responders, or use direct mode only with Secure Boot disabled."},
    {"tftp-rejected", "detail", 10, "failed", "The client requested a TFTP path Corvane will not serve.", "Compare the requested path with the architecture loader shown in the console; remove stale DHCP/WDS boot paths or report the exact firmware path for qualification."},
    {"tftp-unparsed", "detail", 10, "failed", "A packet reached UDP 69 but was not a valid octet-mode TFTP read request.", "Capture the client screen and packet trace; confirm that no NAT, helper, or security appliance is rewriting TFTP."},
    {"media-unavailable", "detail", 10, "failed", "The client architecture was recognized, but its validated PXE media set is unavailable.", "Open network boot media status and repair the missing, mismatched, or untrusted architecture set before retrying."},
    {"pxe-custom-rejected", "detail", 10, "failed", "The PXE boot chain reported a failure.", "Use the raw stage and detail from the latest request, then capture the exact client-screen error."},
    {"pxe-other", "detail", 10, "active", "Corvane received a PXE request.", ""},
};

// Several rows write a name in capitals, like "BOOT.WIM", which also proves that the detail is
// matched without regard to case.
TEST(DiagnoseRecent, EveryVerdict) {
  for (const auto& r : kRows) {
    // The proxydhcp entry in front must not influence the result. It is one second old and so
    // later in time than any row, yet the row wins because it stands last in the log.
    auto d = DiagnoseRecent({entry("proxydhcp", "", 1), entry(r.stage, r.detail, r.age)}, kNow);
    // Stops the test here, as the lines below dereference the result. The stage is printed to show
    // which row failed.
    ASSERT_TRUE(d.has_value()) << r.stage;
    EXPECT_EQ(d->Stage, r.stage);
    // The detail is printed as well, since the http and tftp stages each have several rows.
    EXPECT_EQ(d->State, r.state) << r.stage << " " << r.detail;
    EXPECT_EQ(d->Summary, r.summary) << r.stage << " " << r.detail;
    EXPECT_EQ(d->NextStep, r.next) << r.stage << " " << r.detail;
    EXPECT_EQ(d->Client, "10.0.0.7");
    EXPECT_EQ(d->Arch, "amd64");
    // The diagnosis carries the time of the entry, not the time at which the question was asked.
    EXPECT_EQ(d->Time, kNow - std::chrono::seconds(r.age));
  }
}

// A log with nothing to judge gives no diagnosis at all, rather than one with a default verdict.
TEST(DiagnoseRecent, EmptyAndProbeOnlyLogsGiveNone) {
  EXPECT_FALSE(DiagnoseRecent({}, kNow).has_value());
  // The detail alone would read as a finished boot.wim transfer, so this shows that the stage is
  // checked first.
  EXPECT_FALSE(DiagnoseRecent({entry("http-probe", "boot.wim (status 200, 0 bytes)", 1)}, kNow).has_value());
}

TEST(DiagnoseRecent, ProbesAreSkippedForTheNewestRealEntry) {
  // If the probe at the end were used, its status 200 would give "complete". The expected "active"
  // can come only from the 206 entry before it.
  auto d = DiagnoseRecent({entry("http", "boot.wim (status 206, 1048576 bytes)", 5),
                           entry("http-probe", "boot.wim (status 200, 0 bytes)", 1)},
                          kNow);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->State, "active");
  EXPECT_EQ(d->Stage, "http");
}

// Uses proxydhcp because its state changes with age alone; the file name in the detail plays no
// part in that stage.
TEST(DiagnoseRecent, FreshnessBoundary) {
  struct Case {
    int age;
    const char* state;
  };
  // Ages 10 and 30 lie within the limit and 31 is just past it. With -60 the entry is later than
  // now, so its age is taken as zero and it stays "waiting".
  for (auto c : {Case{10, "waiting"}, Case{30, "waiting"}, Case{31, "failed"}, Case{-60, "waiting"}}) {
    auto d = DiagnoseRecent({entry("proxydhcp", "amd64/ipxe.efi", c.age)}, kNow);
    ASSERT_TRUE(d);
    EXPECT_EQ(d->State, c.state) << c.age;
  }
  // Without a time the entry counts as fresh.
  PXERequestLogEntry e{core::Time(), "", "", "bootserver", ""};
  // Here now is set and the entry's time is not. The age then stays zero, which gives the waiting
  // verdict of bootserver instead of the failed one.
  auto d = DiagnoseRecent({e}, kNow);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->State, "waiting");
  // A missing client address is passed on as an empty string and does not prevent a diagnosis.
  EXPECT_EQ(d->Client, "");
}

TEST(DiagnoseRecent, JSONLeavesEmptyKeysOut) {
  auto d = DiagnoseRecent({entry("pxe-other", "", 1)}, kNow);
  ASSERT_TRUE(d);
  // The helper fills in a client, so it is emptied by hand. The next step is already empty,
  // because "pxe-other" gets the fallback verdict.
  d->Client.clear();
  std::string json = core::json::Marshal(*d);
  // Searches the whole text and not just the keys, so this works only while no value contains the
  // word. The fallback summary does not.
  EXPECT_EQ(json.find("client"), std::string::npos);
  EXPECT_EQ(json.find("next_step"), std::string::npos);
  // Pins the order of the three keys and that they follow each other directly. The whole text is
  // printed on failure.
  EXPECT_NE(json.find("\"stage\":\"pxe-other\",\"state\":\"active\",\"summary\":\"Corvane received a PXE request.\""),
            std::string::npos)
      << json;
}

}  // namespace
}  // namespace corvane::pxe
