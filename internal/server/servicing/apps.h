#pragma once
// Provisioned Appx apps: the built-in advice about them (families recommended for
// removal, families to handle with caution, fragments that mark a part of Windows)
// and the reading of DISM's list of the apps provisioned in a mounted image.

#include <string>
#include <string_view>
#include <vector>

#include "internal/core/json_writer.h"

namespace corvane::server {

struct ProvisionedAppxPackage {
  std::string DisplayName;
  std::string PackageName;  // DISM's full package name
  std::string FamilyName;
  bool Recommended = false;
  bool Protected = false;
  std::string Caution;  // the reason, empty when none
};
void ToJSON(core::json::Writer& w, const ProvisionedAppxPackage& p);

// The text before the first "_", the whole name when there is none.
std::string_view packageFamilyName(std::string_view packageName);
// On the removal-candidate list (exact, case-sensitive match).
bool isKnownBloat(std::string_view family);
// Part of Windows: its lower-cased name holds a protected fragment.
bool isProtectedFamily(std::string_view family);
// The caution reason of a family (matched without regard to case), else empty.
std::string_view cautionReason(std::string_view family);

const std::vector<std::string_view>& removalCandidates();

// The packages of "/Get-ProvisionedAppxPackages" output, in DISM's order.
std::vector<ProvisionedAppxPackage> parseProvisionedAppxPackages(std::string_view output);

// The refusal for the first name whose family is protected, else empty.
std::string protectedAppRequest(const std::vector<std::string>& names);

// The distinct families of `names` in first-seen order.
std::vector<std::string> appFamilies(const std::vector<std::string>& names);

}  // namespace corvane::server
