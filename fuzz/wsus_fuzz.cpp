// What a WSUS query script prints (PowerShell and the WSUS server are outside the
// server) and the WSUS server address an administrator types: the output's
// packages have one plain, distinct base name and an address each, an ERROR line
// gives no packages, and an accepted address has a host and a usable port.
#include <cstdint>
#include <set>
#include <string_view>

#include "fuzz_support.h"
#include "internal/server/updates/wsus.h"

using namespace corvane;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto pkgs = server::parseWSUSQueryOutput(in);
  if (pkgs) {
    std::set<std::string> names;
    for (const auto& p : *pkgs) {
      if (p.FileName.empty() || p.URL.empty()) fuzz::fail("a package without file or address");
      if (p.FileName.find_first_of("/\\") != std::string::npos) fuzz::fail("a file name that is not a base name");
      if (!names.insert(p.FileName).second) fuzz::fail("a file name listed twice");
    }
  } else if (pkgs.error().message().rfind("WSUS ", 0) != 0) {
    fuzz::fail("a parse error without its WSUS prefix");
  }
  // The first line doubles as a server address.
  auto s = server::wsusServerParams(in.substr(0, in.find('\n')));
  if (s && (s->host.empty() || s->port == 0)) fuzz::fail("an accepted address without host or port");
  return 0;
}
