#pragma once
// Text helpers: random identifiers, Go-style quoting, Unicode-aware trimming,
// case mapping and comparison, hexadecimal.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "internal/core/error.h"

namespace corvane::core {

// `n` lowercase hexadecimal characters from the cryptographic random source
// (n even: 12 for images and captures, 16 for events, 64 for tokens and keys).
std::string RandomHex(size_t n);
// Fills `out` from the cryptographic random source; aborts if the source fails,
// since nothing secret may be made without it.
void RandomBytes(std::span<unsigned char> out);
// The same, failing with "crypto/rand: <reason>" instead.
Status FillRandom(std::span<unsigned char> out);

std::string HexEncode(std::string_view bytes, bool upper = false);
// Decodes hexadecimal text of either case; false on odd length or a bad digit.
bool HexDecode(std::string_view hex, std::string& out);
bool IsLowerHex(std::string_view s, size_t len);

// "%q": a double-quoted literal; printable Unicode kept, the rest escaped
// (\n, \t, \xNN for invalid bytes, \uNNNN for other non-printable characters).
std::string Quote(std::string_view s);
// Escapes control characters (and invalid bytes) for a log line, without quotes.
std::string EscapeForLog(std::string_view s);

// Unicode white space trimmed from both ends.
std::string_view TrimSpace(std::string_view s);
// Simple (one-to-one) Unicode case mapping; invalid bytes become U+FFFD.
std::string ToUpper(std::string_view s);
std::string ToLower(std::string_view s);
// Case-insensitive equality by simple case folding.
bool EqualFold(std::string_view a, std::string_view b);
// Number of code points; an invalid byte counts as one.
size_t RuneCount(std::string_view s);
// True when the text holds a control character (Unicode category Cc) other than
// the ASCII ones in `allowed`.
bool HasControl(std::string_view s, std::string_view allowed = "");
bool IsValidUTF8(std::string_view s);

bool HasPrefix(std::string_view s, std::string_view p);
bool HasSuffix(std::string_view s, std::string_view p);
// ASCII-only lower-casing, for protocol tokens.
std::string AsciiLower(std::string_view s);
bool AsciiEqualFold(std::string_view a, std::string_view b);

// Decodes one UTF-8 code point at s[i]; returns U+FFFD with length 1 for an invalid byte.
char32_t DecodeRune(std::string_view s, size_t i, size_t& len);
void AppendRune(std::string& out, char32_t cp);

}  // namespace corvane::core
