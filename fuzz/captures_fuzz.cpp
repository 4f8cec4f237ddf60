// Any captures.json read back at start (an administrator may edit it; a restore
// brings one in), and any capture begin request body, in pieces. Sessions read, written and read
// again write the same bytes, and no password is ever read from the file.
#include <cstdint>
#include <set>

#include "fuzz_support.h"
#include "internal/server/capture/capture_sessions.h"
#include "internal/server/capture/captures.h"

using namespace corvane;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  // As a request body: cut where the fuzzer chooses (fuzz_support.h).
  fuzz::ChoppedReader body{fuzz::Chopped(data, size)};
  auto begin = server::decodeCaptureBeginRequest(body);
  if (!begin && begin.error().message().empty()) fuzz::fail("error without text");

  auto sessions = server::decodeCaptureSessions(text);
  if (!sessions) {
    if (sessions.error().message().empty()) fuzz::fail("error without text");
    return 0;
  }
  for (const auto& s : *sessions) {
    if (!s.Drop.Password.empty()) fuzz::fail("a password read from the file");
  }
  std::string a = server::encodeCaptureSessions(*sessions);
  auto back = server::decodeCaptureSessions(a);
  if (!back) fuzz::fail("written sessions do not read back");
  if (back->size() != sessions->size()) fuzz::fail("sessions lost in a round trip");
  // The table holds one session per ID; only such a table is ever written, and
  // sessions of one ID may come out in either order.
  std::set<std::string> ids;
  for (const auto& s : *sessions) ids.insert(s.ID);
  if (ids.size() == sessions->size() && server::encodeCaptureSessions(*back) != a) {
    fuzz::fail("sessions do not write the same bytes twice");
  }
  return 0;
}
