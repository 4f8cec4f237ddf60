#pragma once
// Checks on an image before it enters the library, and DISM's description of a
// WIM's first image.

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "internal/core/error.h"
#include "internal/wimmeta/wimmeta.h"

namespace corvane::server {

class DismTool;

// Empty for the first bytes of a WIM (the upload passes at most 8), else what the
// file is and how to get a proper image.
std::string notAWIMReason(std::string_view head);
// Why a WIM cut short (wimmeta::errCutShort, its text `cut`) is refused, and what to do.
std::string cutShortReason(std::string_view cut);
// Empty for fewer than two images, else why a multi-image WIM is refused.
std::string multiImageReason(const std::vector<wimmeta::ImageSummary>& images);

struct wimInfo {
  std::string Architecture;  // lower case: x64, arm64, ...
  std::string Version;       // 10.0.22631
  std::string Edition;
  int64_t ServicePackBuild = 0;
  // "x64, NT 10.0.22631, Professional"; "unknown" when nothing is known.
  std::string String() const;
};

// "Name : value" lines of DISM's output; a later name replaces an earlier one.
std::map<std::string, std::string> parseDismFields(std::string_view output);
wimInfo parseWimInfo(std::string_view output);

// Runs "DISM /Get-WimInfo /WimFile:<path> /Index:1"; a failure reads
// "reading WIM info: " and DISM's first error line.
core::Result<wimInfo> wimOSInfo(DismTool& dism, const std::string& path);
core::Result<wimInfo> wimOSInfo(const std::string& path);  // the process-wide DISM

}  // namespace corvane::server
