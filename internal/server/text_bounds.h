#pragma once
// The longest names and free texts that a person sets through the API (the
// admin in the console, a technician at the boot client), in characters (code
// points; a byte that is not valid UTF-8 counts as one). They are checked where a
// request sets them, never when stored records are read: records saved before
// still load. What a boot client reports about a PC is not bounded here.

#include <cstddef>
#include <string>
#include <string_view>

#include "internal/core/error.h"
#include "internal/core/text.h"
#include "internal/server/reply.h"

namespace corvane::server {

// Image, capture, profile, driver-pack and technician names, a driver pack's model
// patterns, and the short fields of a profile (computer name template, locale,
// time zone, account names).
inline constexpr size_t kNameMaxChars = 128;
// A profile's organisation and domain (a DNS name takes at most 253).
inline constexpr size_t kLongNameMaxChars = 256;
// A profile's passwords and organisational unit.
inline constexpr size_t kSecretMaxChars = 1024;
// Image and capture descriptions.
inline constexpr size_t kDescriptionMaxChars = 4096;
// A profile's first-boot script: the longest Windows command line.
inline constexpr size_t kScriptMaxChars = 32767;
// The webhook's address.
inline constexpr size_t kURLMaxChars = 2048;

// What a text may hold. A name is one line that people read and match: no
// control character at all. A free text (a description, a password, a script)
// may hold tabs and line breaks, and no other control character.
enum class textKind { name, freeText };

// 400 naming the field when the text breaks its rule: "<what> is not valid
// UTF-8", "<what> cannot contain control characters" (a NUL, a tab in a name,
// ...), "<what> is longer than <max> characters".
inline core::Status checkTextBound(std::string_view what, std::string_view text, size_t maxChars,
                                   textKind kind = textKind::name) {
  auto refuse = [&](std::string_view fault) {
    return core::Fail(httpError(400, std::string(what) + " " + std::string(fault)));
  };
  if (!core::IsValidUTF8(text)) return refuse("is not valid UTF-8");
  if (core::HasControl(text, kind == textKind::freeText ? "\t\n\r" : "")) {
    return refuse("cannot contain control characters");
  }
  if (text.size() <= maxChars || core::RuneCount(text) <= maxChars) return core::Ok();
  return refuse("is longer than " + std::to_string(maxChars) + " characters");
}

}  // namespace corvane::server
