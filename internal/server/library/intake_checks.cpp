/*
 * Decides from a file's first bytes, or from its list of images, whether it can enter the library,
 * and words the refusal for the person importing it. The second half turns DISM's text output into
 * a few fields: the tool is run on index 1, its lines become a map, and the map becomes a wimInfo.
 * The refusal functions return an empty string for "no objection", so callers test the text
 * itself.
 */
#include "internal/server/library/intake_checks.h"

#include <charconv>

#include <fmt/format.h>

#include "internal/core/text.h"
#include "internal/server/servicing/dism.h"

namespace corvane::server {

namespace {

// The length is given because the literal holds NUL bytes: without it the view would end after the
// five letters.
constexpr std::string_view kWimMagic{"MSWIM\0\0\0", 8};
constexpr std::string_view kImportHint =
    "Import a .wim (or .esd) file: one captured with DISM, or sources\\install.wim copied from Windows installation "
    "media.";

std::string reason(std::string_view sentence) { return fmt::format("{} {}", sentence, kImportHint); }

// Reads a whole decimal number, and gives 0 for anything else: "2861" is 2861, while "n/a", "12x"
// and a number past 64 bits are 0.
int64_t atoiOrZero(std::string_view s) {
  // std::from_chars takes a minus sign but no plus sign.
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size() || s.empty()) return 0;
  return v;
}

}  // namespace

// Each test checks the length first, so a short head matches no signature longer than itself: the
// five bytes "MSWIM" fall through to the general sentence at the end.
std::string notAWIMReason(std::string_view head) {
  if (head.size() >= 8 && head.substr(0, 8) == kWimMagic) return {};
  if (head.empty()) return reason("the upload was empty.");
  if (head.size() >= 4 && head.substr(0, 4) == std::string_view("PK\x03\x04", 4)) {
    return reason("this is a ZIP archive, not a Windows image.");
  }
  if (head.size() >= 8 && head.substr(0, 8) == "vhdxfile") return reason("this is a VHDX virtual disk, not a Windows image.");
  if (head.size() >= 8 && head.substr(0, 8) == "conectix") return reason("this is a VHD virtual disk, not a Windows image.");
  if (head.size() >= 2 && head.substr(0, 2) == "MZ") return reason("this is a Windows program (.exe), not a Windows image.");
  return reason(
      "this file is not a Windows image (an ISO, for example, must be opened first to reach sources\\install.wim).");
}

std::string cutShortReason(std::string_view cut) {
  return fmt::format("{}. The copy or transfer stopped before the end, and no PC could deploy it: copy the whole file "
                     "again, then import it.",
                     cut);
}

std::string multiImageReason(const std::vector<wimmeta::ImageSummary>& images) {
  if (images.size() < 2) return {};
  std::string list;
  // The list keeps the order of `images` and shows each image's own index, such as "2 Core, 3
  // unnamed, 1 Pro".
  for (const auto& img : images) {
    if (!list.empty()) list += ", ";
    std::string_view name = !img.Name.empty() ? std::string_view(img.Name)
                            : !img.Edition.empty() ? std::string_view(img.Edition)
                                                   : std::string_view("unnamed");
    list += fmt::format("{} {}", img.Index, name);
  }
  // The image to be deployed is looked up by its index and not by its place in the vector. This
  // text stands in when no image has index 1.
  std::string first = "index 1";
  for (const auto& img : images) {
    if (img.Index == 1) {
      first = !img.Name.empty() ? img.Name : img.Edition;
      break;
    }
  }
  return fmt::format(
      "this WIM holds {} images ({}). Corvane deploys the first image of each library entry, so importing it would "
      "silently deploy {}. Export the edition you want into its own WIM, then import that: dism /Export-Image "
      "/SourceImageFile:install.wim /SourceIndex:<n> /DestinationImageFile:edition.wim /Compress:max /CheckIntegrity",
      images.size(), list, core::Quote(first));
}

std::string wimInfo::String() const {
  std::string out;
  // Joins the parts that are known, so a missing one leaves no stray comma.
  auto add = [&](const std::string& s) {
    if (s.empty()) return;
    if (!out.empty()) out += ", ";
    out += s;
  };
  add(Architecture);
  if (!Version.empty()) add("NT " + Version);
  add(Edition);
  return out.empty() ? "unknown" : out;
}

std::map<std::string, std::string> parseDismFields(std::string_view output) {
  std::map<std::string, std::string> fields;
  for (;;) {
    // Without a further newline `nl` is npos, and substr then takes the rest as the last line.
    size_t nl = output.find('\n');
    std::string_view line = output.substr(0, nl);
    while (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // The first separator splits the line, so a value may hold another: "Name : Pro : Edition"
    // gives "Pro : Edition".
    size_t sep = line.find(" : ");
    if (sep != std::string_view::npos) {
      std::string_view name = core::TrimSpace(line.substr(0, sep));
      if (!name.empty()) fields[std::string(name)] = std::string(core::TrimSpace(line.substr(sep + 3)));
    }
    if (nl == std::string_view::npos) break;
    output.remove_prefix(nl + 1);
  }
  return fields;
}

wimInfo parseWimInfo(std::string_view output) {
  auto f = parseDismFields(output);
  // A field DISM did not print reads as empty, which String() leaves out.
  auto get = [&](const char* k) {
    auto it = f.find(k);
    return it == f.end() ? std::string() : it->second;
  };
  wimInfo info;
  info.Architecture = core::ToLower(get("Architecture"));
  info.Version = get("Version");
  info.Edition = get("Edition");
  info.ServicePackBuild = atoiOrZero(get("ServicePack Build"));
  return info;
}

core::Result<wimInfo> wimOSInfo(DismTool& dism, const std::string& path) {
  auto run = dism.runDism({"/Get-WimInfo", "/WimFile:" + path, "/Index:1"});
  if (!run.status) {
    // Keeps DISM's status as the cause, while the text takes the first error line of its output.
    return core::Fail(core::Wrapf(run.status.error(), "reading WIM info: {}", firstError(run.output, run.status.error())));
  }
  return parseWimInfo(run.output);
}

core::Result<wimInfo> wimOSInfo(const std::string& path) { return wimOSInfo(dismTool(), path); }

}  // namespace corvane::server
