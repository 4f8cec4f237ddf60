#pragma once
// The network-boot records: request-log entries and the diagnosis of the last boot.

#include <string>
#include <vector>

#include "internal/core/json_writer.h"
#include "internal/core/timefmt.h"

namespace corvane::protocol {

struct PXERequestLogEntry {
  core::Time Time;  // local offset when written
  std::string MAC;
  std::string Arch;
  std::string Stage;
  std::string File;  // left out when empty
};

struct PXEDiagnosis {
  core::Time Time;
  std::string Client;  // left out when empty
  std::string Arch;    // left out when empty
  std::string Stage;
  std::string State;  // "active", "waiting", "complete" or "failed"
  std::string Summary;
  std::string NextStep;  // left out when empty
};

void ToJSON(core::json::Writer& w, const PXERequestLogEntry& e);
void ToJSON(core::json::Writer& w, const std::vector<PXERequestLogEntry>& list);
void ToJSON(core::json::Writer& w, const PXEDiagnosis& d);

}  // namespace corvane::protocol
