// The plain-language verdict on how far the latest network boot got.
#include "internal/core/text.h"
#include "internal/core/timefmt.h"
#include "internal/pxe/pxe.h"

namespace corvane::pxe {

namespace {

// The three pointers refer to string literals, so a Verdict owns nothing and can be copied or
// replaced freely while the branches of DiagnoseRecent choose one. The text is copied into the
// diagnosis at the end.
struct Verdict {
  const char* state;
  const char* summary;
  const char* nextStep;  // empty when none
};

// The match is case-sensitive and all needles are lower case. The detail text is lowered before it
// gets here, while the stage is searched as it was logged.
bool contains(const std::string& s, std::string_view needle) { return s.find(needle) != std::string::npos; }

}  // namespace

// One entry decides the whole verdict: the last one in the vector that is not a probe, whichever
// client it came from. Position decides, not the time stored in the entry, so the caller must pass
// the log oldest first. The result is empty when the log is empty or holds nothing but probes.
std::optional<protocol::PXEDiagnosis> DiagnoseRecent(const std::vector<protocol::PXERequestLogEntry>& entries,
                                                     const core::Time& now) {
  // Points into the caller's vector, which stays untouched for the length of the call.
  const protocol::PXERequestLogEntry* e = nullptr;
  for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
    // The HTTP server logs HEAD requests under this stage. Such a request moves no boot forward,
    // so letting it count would hide the real step before it.
    if (it->Stage != "http-probe") {
      e = &*it;
      break;
    }
  }
  if (!e) return std::nullopt;

  protocol::PXEDiagnosis d;
  d.Time = e->Time;
  d.Client = e->MAC;
  d.Arch = e->Arch;
  d.Stage = e->Stage;
  d.State = "active";
  d.Summary = "Corvane received a PXE request.";

  // The File field carries a whole detail text, for example "BOOT.WIM (status 206, 1048576
  // bytes)". Lowering it lets the name match however the client spelled it.
  const std::string detail = core::ToLower(e->File);
  // The age stays zero when either time is unset or when the entry lies in the future. An entry
  // stamped 60 seconds ahead of now therefore counts as fresh and gives no negative age.
  std::chrono::nanoseconds age{0};
  if (!e->Time.isZero() && !now.isZero() && now > e->Time) age = now - e->Time;
  // The limit is inclusive: 30 seconds is still fresh, 31 is not. It matters to the three waiting
  // stages below, tftp-rrq, proxydhcp and bootserver; the other stages give the same verdict at
  // any age.
  const bool fresh = age <= std::chrono::seconds(30);
  const std::string& stage = e->Stage;

  // This stands for a stage that no branch below recognises, such as "pxe-other".
  Verdict v{"active", "Corvane received a PXE request.", ""};
  if (stage == "http") {
    // The 206 test has to come before the plain boot.wim test. In the other order, one delivered
    // byte range would be reported as the complete image.
    if (contains(detail, "boot.wim") && contains(detail, "status 206")) {
      v = {"active",
           "The requested WinPE WIM byte range was delivered successfully; iPXE may request additional ranges.",
           "Allow the remaining HTTP requests to finish. If the client stops here, check the next status/byte count, "
           "TCP 8969, MTU, and packet loss."};
    } else if (contains(detail, "boot.wim")) {
      // Reached for a boot.wim answer without status 206, such as "boot.wim (status 200, 9
      // bytes)". Failed transfers do not get here, because the server logs them as http-failed.
      v = {"complete",
           "The complete WinPE WIM response was delivered. DHCP, TFTP, iPXE, and the large HTTP transfer all "
           "succeeded.",
           "If WinPE still does not open, focus on wimboot, BCD/boot manager, Secure Boot profile, firmware graphics, "
           "or WinPE startup\xe2\x80\x94not PXE transport."};
    } else if (contains(detail, "boot.ipxe")) {
      v = {"waiting",
           "The Corvane boot menu reached iPXE. WinPE starts automatically after the five-second escape window.",
           "Wait five seconds without pressing Esc. The next entries should be wimboot, boot manager, boot.sdi, BCD, "
           "and boot.wim."};
    } else {
      v = {"active", "An Corvane WinPE boot asset downloaded successfully.", ""};
    }
  } else if (stage == "tftp") {
    if (contains(detail, "ipxe-shim.efi")) {
      v = {"waiting",
           "The signed first-stage shim downloaded successfully; Corvane is waiting for its ipxe.efi request.",
           "If shim-timeout appears next, the normal DHCP ACK or WDS redirected the second-stage request."};
    } else if (contains(detail, "ipxe.efi") || contains(detail, "undionly.kpxe")) {
      // The UEFI loader and undionly.kpxe share one verdict, since the same requests are expected
      // after either of them.
      v = {"waiting",
           "The iPXE loader downloaded successfully; the next expected request is autoexec.ipxe and then HTTP "
           "boot.ipxe.",
           "If no HTTP request follows, test TCP 8969 and check the iPXE error shown on the client."};
    } else if (contains(detail, "autoexec.ipxe")) {
      v = {"waiting", "The Corvane autoexec script downloaded; iPXE should now contact the HTTP boot service.",
           "If HTTP does not follow, test the displayed PXE health URL from the client VLAN."};
    } else {
      v = {"waiting", "The requested TFTP loader completed successfully.", ""};
    }
  } else if (stage == "tftp-rrq") {
    // A started transfer should soon be followed by another entry. If this one is still the newest
    // after 30 seconds, nothing later was logged, and the verdict turns from active to failed.
    v = fresh ? Verdict{"active", "Corvane accepted the TFTP filename and started the transfer.", ""}
              : Verdict{"failed", "The TFTP request was accepted, but no completed transfer was recorded.",
                        "Look for a tftp-failed event and permit the server-selected dynamic UDP transfer port in both "
                        "directions."};
  } else if (stage == "proxydhcp") {
    // The same rule as for tftp-rrq: silence after the answer turns waiting into failed, here with
    // advice about the network between the client and the next port.
    v = fresh ? Verdict{"waiting",
                        "Corvane answered PXE discovery and is waiting for the firmware boot-server/TFTP step.", ""}
              : Verdict{"failed", "Corvane answered PXE discovery, but no later boot request reached it.",
                        "Check UDP 4011, DHCP relay/IP helpers, and competing DHCP/WDS boot settings."};
  } else if (stage == "bootserver") {
    v = fresh ? Verdict{"waiting", "Corvane answered the firmware request on UDP 4011 and is waiting for TFTP.", ""}
              : Verdict{"failed", "The UDP 4011 reply was sent, but the client never requested the first TFTP file.",
                        "Check the on-screen PXE code, UDP 69 and dynamic TFTP return traffic, and whether another "
                        "server supplied a different boot filename."};
  } else if (stage == "tftp-busy") {
    v = {"failed", "The Kelm reached its 32-transfer TFTP admission limit.",
         "Stagger network boots or move larger waves to additional Kelms; the initial loader transfer can be retried "
         "safely."};
  } else if (stage == "tftp-probe") {
    // Giving up a size probe is no failure, so this stays active however old the entry is.
    v = {"active",
         "A firmware size-only TFTP probe was abandoned; this is harmless when the real loader transfer continues.",
         ""};
  } else if (stage == "http-failed") {
    v = {"failed", "iPXE reached the Kelm HTTP service, but a boot asset did not transfer successfully.",
         "Check the recorded HTTP status/byte count, TCP 8969, MTU and packet loss; a partial boot.wim request can be "
         "retried."};
  } else if (stage == "tftp-failed") {
    v = {"failed", "The TFTP transfer started but option negotiation or a block acknowledgement failed.",
         "Use the recorded client error/block detail; check dynamic UDP return traffic, packet loss, MTU, and any TFTP "
         "inspection helper."};
  } else if (stage == "unsupported") {
    v = {"failed", "The client reported a CPU or firmware architecture Corvane does not serve.",
         "Use UEFI x64, UEFI ARM64, or the deliberately retained legacy-BIOS path; check firmware mode if the reported "
         "architecture is unexpected."};
  } else if (stage == "shim-timeout") {
    v = {"failed", "The signed shim completed, but its ipxe.efi request did not return to Corvane.",
         "Clear boot server/file fields from the lease DHCP ACK and remove competing WDS/PXE responders, or use direct "
         "mode only with Secure Boot disabled."};
  } else if (stage == "tftp-rejected") {
    v = {"failed", "The client requested a TFTP path Corvane will not serve.",
         "Compare the requested path with the architecture loader shown in the console; remove stale DHCP/WDS boot "
         "paths or report the exact firmware path for qualification."};
  } else if (stage == "tftp-unparsed") {
    v = {"failed", "A packet reached UDP 69 but was not a valid octet-mode TFTP read request.",
         "Capture the client screen and packet trace; confirm that no NAT, helper, or security appliance is rewriting "
         "TFTP."};
  } else if (stage == "media-unavailable") {
    v = {"failed", "The client architecture was recognized, but its validated PXE media set is unavailable.",
         "Open network boot media status and repair the missing, mismatched, or untrusted architecture set before "
         "retrying."};
  } else if (contains(stage, "failed") || contains(stage, "timeout") || contains(stage, "rejected")) {
    // Catches stages without a branch of their own by a part of their name, so
    // "pxe-custom-rejected" becomes a failure. It must stay last: "shim-timeout" and "tftp-failed"
    // would match here too and lose their specific advice.
    v = {"failed", "The PXE boot chain reported a failure.",
         "Use the raw stage and detail from the latest request, then capture the exact client-screen error."};
  }
  d.State = v.state;
  d.Summary = v.summary;
  // An empty text means there is nothing to advise, and the JSON form then leaves the key out.
  d.NextStep = v.nextStep;
  return d;
}

}  // namespace corvane::pxe
