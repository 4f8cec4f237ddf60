#pragma once
// The boot report: what the boot client found on a PC when it started (machine,
// firmware, boot media, network, devices without a driver, driver loading, timings).

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "internal/core/error.h"
#include "internal/core/json.h"
#include "internal/core/timefmt.h"

namespace corvane::protocol {

struct BootClientInfo {
  std::string Version;
  std::string GOOS;
  std::string GOARCH;
};

struct BootEnvironmentInfo {
  bool WinPE = false;
  std::string PEVersion;
  std::string Firmware;
  std::optional<bool> SecureBoot;  // left out when unknown
};

struct BootMachineInfo {
  std::string Manufacturer;
  std::string Model;
  std::string Serial;
  std::string AssetTag;
  std::string PrimaryMAC;
};

struct BootMediaInfo {
  std::string IdentitySource;
  std::string IdentitySHA256;
  std::string ManifestSHA256;
  int64_t ManifestSchema = 0;
  std::string Architecture;
  std::string SecureBootProfile;
  bool Release = false;
  bool CertifiedInboxStorage = false;
  std::string ClientSHA256;
  std::string BootWimSHA256;
  std::string BootstrapDriverSetSHA256;
  int64_t BootstrapDriverCount = 0;
};

struct BootNetworkInterface {
  std::string Name;
  bool Up = false;
  bool Wireless = false;
  bool Virtual = false;
  std::string MAC;
  std::vector<std::string> Addresses;
};

struct BootNetworkInfo {
  bool AdapterPresent = false;
  bool LinkUp = false;
  std::string UsefulIPv4;
  bool APIPA = false;
  std::vector<BootNetworkInterface> Interfaces;
  std::string Error;
};

struct BootProblemDevice {
  std::string InstanceID;
  std::string Description;
  std::string Class;
  std::string Status;
  std::string Manufacturer;
  std::string DriverName;
  std::string ProblemCode;
  std::vector<std::string> HardwareIDs;
  std::vector<std::string> CompatibleIDs;
};

struct BootDriverTier {
  std::string Source;
  std::vector<std::string> Locations;
  int64_t Attempted = 0;
  int64_t Loaded = 0;
};

struct BootDriverAttempt {
  std::string Source;
  std::string INFPath;
  std::string DeviceInstanceID;
  std::string DeviceDescription;
  std::string MatchedID;
  std::string MatchKind;
  bool Loaded = false;
  std::string Error;
};

struct BootDriverRecovery {
  std::vector<BootDriverTier> Tiers;
  std::vector<BootDriverAttempt> Attempts;
};

struct BootTimingInfo {
  std::optional<int64_t> UsefulNetworkMS;
  std::optional<int64_t> KelmConnectedMS;
  int64_t CapturedMS = 0;
};

struct BootReport {
  int64_t SchemaVersion = 0;
  std::string ID;
  std::string SessionID;
  core::Time StartedAt;
  core::Time CapturedAt;
  std::optional<core::Time> ReceivedAt;  // set by the server
  BootClientInfo Client;
  BootEnvironmentInfo Environment;
  BootMachineInfo Machine;
  std::optional<BootMediaInfo> Media;
  BootNetworkInfo Network;
  std::vector<BootProblemDevice> Problems;
  BootDriverRecovery Drivers;
  BootTimingInfo Timing;
  std::vector<std::string> CollectionErrors;
};

void ToJSON(core::json::Writer& w, const BootReport& r);
void ToJSON(core::json::Writer& w, const std::vector<BootReport>& list);

struct BootReportReadOptions {
  // Keep only what the store's checks and the boot-media status read: schema
  // version, ID, session, times, client version, machine serial, model and MAC,
  // media architecture. Everything else is checked and dropped.
  bool summary = false;
  // Above 0: once the report read so far takes more than this many bytes written
  // with indentation (a replaced value counts until its replacement begins),
  // nothing more is kept but the fields above, and exceeded() says so.
  int64_t maxEncodedBytes = 0;
};

// Reads a report as the JSON parser goes, without a value tree in between: its
// sink() goes to core::json::DecodeInto or ParseInto. Rules as for
// BootReportFromJSON; the first value of the wrong type, in the order of the
// text, is the error.
class BootReportReader {
 public:
  explicit BootReportReader(BootReportReadOptions opts = {});
  ~BootReportReader();
  BootReportReader(const BootReportReader&) = delete;
  BootReportReader& operator=(const BootReportReader&) = delete;

  core::json::ValueSink& sink();
  bool exceeded() const;
  // The report once the value is complete.
  BootReport take();

  // The reader's state and parser, in the .cpp.
  struct Impl;
  struct Parser;

 private:
  std::unique_ptr<Impl> impl_;
  std::unique_ptr<Parser> parser_;
};

// A report from the whole of `text` (white space may follow the value).
core::Result<BootReport> ReadBootReport(std::string_view text, BootReportReadOptions opts = {});

// Strict on types, as the boot client's reports are decoded: a value of the wrong
// type (a string for a number, a fraction for an integer, a time that is not RFC
// 3339) fails with an error naming the field; null leaves a field at its default,
// and keys the record does not have are ignored.
core::Result<BootReport> BootReportFromJSON(const boost::json::value& v);

}  // namespace corvane::protocol
