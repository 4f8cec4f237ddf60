#pragma once
// The records of the views of what happens on the PCs: the boot clients' session
// logs, the boot-media versions per machine, and the technician policy.

#include <cstdint>
#include <string>
#include <vector>

#include <boost/json/fwd.hpp>

#include "internal/core/error.h"
#include "internal/core/json_writer.h"
#include "internal/core/timefmt.h"

namespace corvane::protocol {

// One stored client log, as the list shows it.
struct ClientLogInfo {
  std::string Name;
  std::string Serial;
  std::string Session;
  std::string Kind;
  int64_t SizeBytes = 0;
  core::Time ModifiedAt;
};
void ToJSON(core::json::Writer& w, const ClientLogInfo& c);
void ToJSON(core::json::Writer& w, const std::vector<ClientLogInfo>& list);

// One machine's most recent boot within the last 30 days.
struct MediaSighting {
  std::string Serial;
  std::string Model;
  std::string ClientVersion;
  std::string Architecture;
  core::Time BootedAt;
  bool Outdated = false;
};
void ToJSON(core::json::Writer& w, const MediaSighting& s);

struct MediaStatus {
  std::string KelmVersion;
  std::vector<MediaSighting> Machines;
  int64_t Outdated = 0;
};
void ToJSON(core::json::Writer& w, const MediaStatus& s);

struct TechPolicy {
  bool SaveCodeOnMedia = false;
};
void ToJSON(core::json::Writer& w, const TechPolicy& p);
// Keys the record does not have are ignored; a key of the wrong type fails.
core::Result<TechPolicy> TechPolicyFromJSON(const boost::json::object& o);

}  // namespace corvane::protocol
