#pragma once
// The one server object of corvane-server and what its entry point needs of it.

#include <string>

#include "internal/server/config.h"

namespace corvane::server {

// The start-up configuration given by the entry point; never changed afterwards.
struct Config {
  std::string DataDir;
  std::string StoreDir;
  std::string Name;
  std::string Version;
};

}  // namespace corvane::server
