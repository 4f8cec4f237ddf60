#pragma once
// The JSON records that the server, the web console and the boot client exchange.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/json/fwd.hpp>

#include "internal/core/json_writer.h"
#include "internal/core/timefmt.h"

namespace corvane::protocol {

// Why an image was captured: "clone", "deployment", or empty (not stated).
using CaptureIntent = std::string;
inline constexpr std::string_view CaptureIntentClone = "clone";
inline constexpr std::string_view CaptureIntentDeployment = "deployment";

struct ServiceRecord {
  core::Time Time;
  std::string Description;
  std::vector<std::string> Packages;
  std::string By;
  std::string Result;  // "success", "no-change" or "failure"
  std::string Message;
  int64_t RolledBackTo = 0;
  int64_t Version = 0;
  std::vector<std::string> Skipped;
  std::vector<std::string> RemovedApps;
  int64_t SizeBefore = 0;
  int64_t SizeAfter = 0;

  bool operator==(const ServiceRecord&) const = default;
};

struct ImageInfo {
  std::string ID;
  std::string Name;
  std::string Description;
  std::string OSName;
  std::string Category;
  int64_t SizeBytes = 0;
  std::string SHA256;
  core::Time CreatedAt;
  std::string CreatedBy;
  protocol::CaptureIntent CaptureIntent;
  std::string Architecture;
  int64_t Version = 0;
  std::optional<core::Time> ServicedAt;
  std::vector<ServiceRecord> ServiceHistory;

  bool operator==(const ImageInfo&) const = default;
};

// A driver pack: a ZIP of extracted driver folders and the PC models it is for.
struct DriverPack {
  std::string ID;
  std::string Name;
  std::vector<std::string> Models;
  int64_t SizeBytes = 0;
  std::string SHA256;
  core::Time CreatedAt;
  std::string CreatedBy;
  int64_t INFCount = 0;
};

// The settings the boot client applies to a PC after writing its image.
struct DeployProfile {
  std::string ID;
  std::string Name;
  std::string NameTemplate;
  std::string Organization;
  std::string Locale;
  std::string TimeZone;
  std::string AdminUser;
  std::string AdminPassword;
  bool HasSecrets = false;
  std::string DomainJoinDomain;
  std::string DomainJoinOU;
  std::string DomainJoinUser;
  std::string DomainJoinPassword;
  std::string FirstBootCmd;
  std::string AfterDeploy;
  std::string WindowsActivation;
  std::string WindowsProductKey;
  int64_t NextSeq = 0;
  core::Time CreatedAt;

  // Whether any field that technicians without the secrets right may not read is set.
  bool HasSecretFields() const {
    return !AdminPassword.empty() || !DomainJoinPassword.empty() || !FirstBootCmd.empty() ||
           !WindowsProductKey.empty();
  }
};

void ToJSON(core::json::Writer& w, const ServiceRecord& r);
void ToJSON(core::json::Writer& w, const ImageInfo& i);
void ToJSON(core::json::Writer& w, const std::vector<ImageInfo>& list);

void ToJSON(core::json::Writer& w, const DriverPack& d);
void ToJSON(core::json::Writer& w, const DeployProfile& p);

// Lenient readers: a key of the wrong type counts as absent.
ServiceRecord ServiceRecordFromJSON(const boost::json::object& o);
ImageInfo ImageInfoFromJSON(const boost::json::object& o);
DriverPack DriverPackFromJSON(const boost::json::object& o);
DeployProfile DeployProfileFromJSON(const boost::json::object& o);

// The answer to a LAN discovery datagram.
struct DiscoveryReply {
  std::string Product;
  std::string Name;
  std::string Version;
  int64_t APIPort = 0;
  std::string Fingerprint;  // left out when empty
};
void ToJSON(core::json::Writer& w, const DiscoveryReply& r);

// One technician access code as listed (never the code itself).
struct TechCode {
  std::string ID;
  std::string Name;
  std::string Prefix;
  core::Time CreatedAt;
  std::optional<core::Time> LastUsed;
  std::optional<core::Time> ExpiresAt;
  bool ProfileSecrets = false;
};
// The reply to creating a code: the TechCode fields followed by the plain code.
struct TechCreateReply {
  TechCode Tech;
  std::string Code;
};
void ToJSON(core::json::Writer& w, const TechCode& t);
void ToJSON(core::json::Writer& w, const std::vector<TechCode>& list);
void ToJSON(core::json::Writer& w, const TechCreateReply& r);

// Normalisers of machine data.
std::pair<std::string, bool> NormalizeWindowsProductKey(std::string_view text);
bool PlaceholderSMBIOSValue(std::string_view text);
std::string NormalizeComputerName(std::string_view text);

// The most characters of a Windows computer name.
inline constexpr size_t kComputerNameMaxChars = 15;
// The shortest computer name that a profile's name template gives, normalised as
// NormalizeComputerName does but not cut: {SEQ} as 1, {SEQ:03} as 001, {SERIAL},
// {ASSET} and {MODEL} as nothing; any other text as written.
std::string ShortestTemplateComputerName(std::string_view nameTemplate);

}  // namespace corvane::protocol
