/*
 * Judges Appx packages by family name against three built-in tables and turns DISM's text listing
 * into package records. The lookups work on a family, so callers holding a full package name cut
 * it with packageFamilyName first, as the two functions taking lists of names do. The parser fills
 * in only the three names of a record; Recommended, Protected and Caution keep their defaults
 * until other code sets them. The tables are constant and nothing else is kept between calls.
 */
#include "internal/server/servicing/apps.h"

#include <algorithm>
#include <map>
#include <utility>

#include "internal/core/text.h"

namespace corvane::server {

namespace {

// Built once, before the first request, and only read afterwards.
const std::vector<std::string_view> kRemovalCandidates = {
    "Microsoft.XboxApp",
    "Microsoft.XboxGamingOverlay",
    "Microsoft.XboxGameOverlay",
    "Microsoft.XboxIdentityProvider",
    "Microsoft.XboxSpeechToTextOverlay",
    "Microsoft.Xbox.TCUI",
    "Microsoft.GamingApp",
    "Microsoft.BingWeather",
    "Microsoft.BingNews",
    "Microsoft.BingSearch",
    "Microsoft.SkypeApp",
    "Clipchamp.Clipchamp",
    "Microsoft.MicrosoftSolitaireCollection",
    "Microsoft.MixedReality.Portal",
    "Microsoft.GetHelp",
    "Microsoft.Getstarted",
    "Microsoft.Todos",
    "Microsoft.People",
    "Microsoft.3DViewer",
    "MicrosoftTeams",
    "Microsoft.YourPhone",
    "Microsoft.ZuneMusic",
    "Microsoft.ZuneVideo",
    "Microsoft.549981C3F5F10",
    "Microsoft.Windows.DevHome",
    "Microsoft.WindowsFeedbackHub",
    "Microsoft.WindowsMaps",
    "MicrosoftCorporationII.MicrosoftFamily",
};

// Each key is a whole family name, not a fragment. "MSTeams" here and "MicrosoftTeams" among the
// removal candidates are separate families, so neither entry affects the other.
const std::vector<std::pair<std::string_view, std::string_view>> kCautions = {
    {"Microsoft.AV1VideoExtension", "media codec"},
    {"Microsoft.AVCEncoderVideoExtension", "media codec"},
    {"Microsoft.HEIFImageExtension", "media codec"},
    {"Microsoft.HEVCVideoExtension", "media codec"},
    {"Microsoft.MPEG2VideoExtension", "media codec"},
    {"Microsoft.RawImageExtension", "media codec"},
    {"Microsoft.VP9VideoExtensions", "media codec"},
    {"Microsoft.WebMediaExtensions", "media codec"},
    {"Microsoft.WebpImageExtension", "media codec"},
    {"Microsoft.Windows.Photos", "core Windows app"},
    {"Microsoft.WindowsNotepad", "core Windows app"},
    {"Microsoft.WindowsCalculator", "core Windows app"},
    {"Microsoft.Paint", "core Windows app"},
    {"Microsoft.ScreenSketch", "core Windows app"},
    {"Microsoft.WindowsTerminal", "core Windows app"},
    {"Microsoft.WindowsAlarms", "core Windows app"},
    {"Microsoft.WindowsCamera", "core Windows app"},
    {"Microsoft.WindowsSoundRecorder", "core Windows app"},
    {"Microsoft.MicrosoftStickyNotes", "core Windows app"},
    {"MicrosoftCorporationII.QuickAssist", "IT support tool"},
    {"MSTeams", "Teams for work or school"},
    {"Microsoft.OneDriveSync", "OneDrive"},
    {"Microsoft.Office.ActionsServer", "Office component"},
    {"Microsoft.OfficePushNotificationUtility", "Office component"},
};

// Entries must be lower case, because isProtectedFamily lowers the family but not the fragment.
// They match anywhere in the name, so a short entry such as "runtime" protects every family
// containing it.
const std::vector<std::string_view> kProtectedFragments = {
    "vclibs",  "netfx",       ".net.native",       "framework",      "runtime",
    "ui.xaml", "desktopappinstaller", "windowsstore", "storepurchaseapp", "sechealthui",
    "microsoftedge", "aad.brokerplugin", "applicationcompatibilityenhancements",
};

}  // namespace

void ToJSON(core::json::Writer& w, const ProvisionedAppxPackage& p) {
  // The caution key is left out when the reason is empty, while the other keys are written even
  // when their value is empty or false.
  w.beginObject()
      .field("display_name", p.DisplayName)
      .field("package_name", p.PackageName)
      .field("family_name", p.FamilyName)
      .field("recommended", p.Recommended)
      .field("protected", p.Protected)
      .fieldOmit("caution", p.Caution)
      .endObject();
}

std::string_view packageFamilyName(std::string_view packageName) {
  // With no underscore, find gives npos and substr takes everything. The result points into the
  // argument, so it is valid only as long as that text is.
  return packageName.substr(0, packageName.find('_'));
}

bool isKnownBloat(std::string_view family) {
  return std::find(kRemovalCandidates.begin(), kRemovalCandidates.end(), family) != kRemovalCandidates.end();
}

bool isProtectedFamily(std::string_view family) {
  std::string lower = core::ToLower(family);
  for (auto f : kProtectedFragments) {
    // "Microsoft.WindowsStore" becomes "microsoft.windowsstore", which contains "windowsstore", so
    // it is protected.
    if (lower.find(f) != std::string::npos) return true;
  }
  return false;
}

std::string_view cautionReason(std::string_view family) {
  for (auto [name, reason] : kCautions) {
    // The returned reason views a string literal, so it can outlive the family passed in.
    if (core::EqualFold(name, family)) return reason;
  }
  return {};
}

const std::vector<std::string_view>& removalCandidates() { return kRemovalCandidates; }

std::vector<ProvisionedAppxPackage> parseProvisionedAppxPackages(std::string_view output) {
  std::vector<ProvisionedAppxPackage> out;
  // The transparent comparator std::less<> lets find take a string_view without building a string
  // for each lookup.
  std::map<std::string, std::string, std::less<>> block;
  // Ends the current block: it becomes a package only if it has a non-empty PackageName, and is
  // cleared either way so that no value leaks into the next one.
  auto finish = [&] {
    auto name = block.find("PackageName");
    if (name != block.end() && !name->second.empty()) {
      ProvisionedAppxPackage p;
      p.PackageName = name->second;
      p.FamilyName = std::string(packageFamilyName(p.PackageName));
      if (auto d = block.find("DisplayName"); d != block.end()) p.DisplayName = d->second;
      out.push_back(std::move(p));
    }
    block.clear();
  };
  while (!output.empty()) {
    size_t nl = output.find('\n');
    std::string_view line = output.substr(0, nl);
    output = nl == std::string_view::npos ? std::string_view() : output.substr(nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // The blanks around the colon are required. This skips header lines such as "Version:
    // 10.0.22621.2792", and later colons stay part of the value.
    size_t sep = line.find(" : ");
    if (sep == std::string_view::npos) continue;
    std::string_view key = core::TrimSpace(line.substr(0, sep));
    std::string_view value = core::TrimSpace(line.substr(sep + 3));
    if (key.empty()) continue;
    // A repeated key marks the start of the next package, so blank lines are not needed as
    // separators. After DisplayName, Version and PackageName, a second DisplayName closes the
    // first block before its value is stored.
    if (block.find(key) != block.end()) finish();
    block[std::string(key)] = std::string(value);
  }
  // No repeated key follows the last block, so it has to be closed here or the last package would
  // be lost.
  finish();
  return out;
}

std::string protectedAppRequest(const std::vector<std::string>& names) {
  for (const auto& n : names) {
    // Cutting at the underscore lets callers pass full package names or bare families.
    std::string_view family = packageFamilyName(n);
    if (isProtectedFamily(family)) {
      return std::string(family) +
             " is part of Windows (a framework, Windows Security, Edge, or the Store) and cannot be removed here";
    }
  }
  return {};
}

std::vector<std::string> appFamilies(const std::vector<std::string>& names) {
  std::vector<std::string> out;
  for (const auto& n : names) {
    std::string family(packageFamilyName(n));
    // A linear search of the output keeps first-seen order, which a sorted set would lose.
    if (std::find(out.begin(), out.end(), family) == out.end()) out.push_back(std::move(family));
  }
  return out;
}

}  // namespace corvane::server
