// The Windows programs this server starts, and whether each is there: system health
// names the missing ones and what they disable.
#include <optional>
#include <string>
#include <vector>

#include "internal/core/json_writer.h"
#include "internal/platform/sysprog.h"
#include "internal/server/capture/captures.h"
#include "internal/server/reply.h"
#include "internal/server/server.h"
#include "internal/server/servicing/dism.h"
#include "internal/server/updates/wsus.h"

namespace corvane::server {

namespace {

// One row of the reply. A missing program keeps its row, so that the reader learns what its
// absence disables.
struct SystemTool {
  std::string Name;
  std::string Path;  // the program found, else where it was looked for
  bool Found = false;
  std::string NeededFor;
};

void ToJSON(core::json::Writer& w, const SystemTool& t) {
  w.beginObject()
      .field("name", t.Name)
      .field("path", t.Path)
      .field("found", t.Found)
      .field("needed_for", t.NeededFor)
      .endObject();
}

void ToJSON(core::json::Writer& w, const std::vector<SystemTool>& tools) {
  w.beginArray();
  for (const auto& t : tools) ToJSON(w, t);
  w.endArray();
}

// The check must come before the return line, which moves `path` away.
SystemTool program(std::string name, std::string path, std::string neededFor) {
  bool found = platform::ProgramExists(path);
  return SystemTool{std::move(name), std::move(path), found, std::move(neededFor)};
}

}  // namespace

// Looks up the programs anew on each request. The status is 200 even when some are missing, since
// absence is reported in each row's `found` and is not an error of the request.
core::Status Server::handleSystemTools(httpd::ResponseWriter& w, httpd::Request&) {
  std::vector<SystemTool> tools;
  // DISM brings its own lookup result, so its row is filled directly and not through program().
  DismTool::Presence dism = dismTool().presence();
  tools.push_back({"dism.exe", dism.path, dism.found,
                   "image servicing (adding updates, removing apps, scanning for removable apps)"});
  for (const auto& [name, path] : capture_->drops().programPaths()) {
    tools.push_back(program(name, path, "direct capture (the share a PC writes its image to)"));
  }
  std::string ps = wsusPowerShellProgram(std::nullopt);
  SystemTool powershell = program("powershell.exe", ps, "update checks against a WSUS server");
  // Only the reported path changes, to the place under the system directory where PowerShell
  // belongs. `Found` stays false and no second check is made.
  if (!powershell.Found) powershell.Path = platform::SystemProgram("WindowsPowerShell/v1.0/powershell.exe");
  tools.push_back(std::move(powershell));
  tools.push_back(program("cmd.exe", wsusCmdProgram(std::nullopt), "update downloads through WSUS Offline Update"));
  // Built with empty arguments only to learn which program would be started; the command is not
  // run here. Its path serves as the name too.
  platform::Command cab = platform::CabExpandCommand("", "");
  tools.push_back(program(cab.path, cab.path, "the conversion of driver packs uploaded as .cab archives"));
  writeJSON(w, 200, tools);
  return core::Ok();
}

}  // namespace corvane::server
