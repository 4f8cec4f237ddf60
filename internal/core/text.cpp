/*
 * Makes random bytes, converts hex, and reads, escapes, trims and compares UTF-8 text. The Unicode
 * functions walk a string with DecodeRune, which moves at least one byte even over broken input,
 * so their loops end; isValidAt then tells a broken byte from a real U+FFFD. The ASCII helpers at
 * the end compare or change single bytes and decode nothing.
 */
#include "internal/core/text.h"

#include <cstdlib>

#include <fmt/format.h>
#include <openssl/rand.h>
#include <unicode/uchar.h>

#include "internal/core/openssl_error.h"

namespace corvane::core {

// Ends the process on failure, so a caller never goes on with bytes that were not filled;
// FillRandom is the form for callers that can report the error.
void RandomBytes(std::span<unsigned char> out) {
  if (RAND_bytes(out.data(), static_cast<int>(out.size())) != 1) {
    fmt::print(stderr, "corvane: cryptographic random source failed\n");
    std::abort();
  }
}

Status FillRandom(std::span<unsigned char> out) {
  // Nothing to fill counts as success, without asking OpenSSL.
  if (out.empty()) return Ok();
  if (RAND_bytes(out.data(), static_cast<int>(out.size())) != 1) {
    std::string why = TakeOpenSSLError();
    return Fail(Errorf("crypto/rand: {}", why.empty() ? "unknown error" : why));
  }
  return Ok();
}

std::string RandomHex(size_t n) {
  // Rounded up for an odd count: n = 5 takes 3 bytes, which give 6 digits, and the last is cut
  // off.
  std::string bytes((n + 1) / 2, '\0');
  RandomBytes({reinterpret_cast<unsigned char*>(bytes.data()), bytes.size()});
  std::string h = HexEncode(bytes);
  h.resize(n);
  return h;
}

std::string HexEncode(std::string_view bytes, bool upper) {
  const char* digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  // Unsigned, since a negative char would shift to a negative index: 0xAF must give 10 and 15, the
  // digits "af".
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 0xf];
  }
  return out;
}

namespace {
int hexVal(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
}  // namespace

bool HexDecode(std::string_view hex, std::string& out) {
  if (hex.size() % 2 != 0) return false;
  // Decoded into a string of its own, so `out` keeps its old content when a later digit is bad.
  // Empty input succeeds and empties `out`.
  std::string res;
  res.reserve(hex.size() / 2);
  for (size_t i = 0; i < hex.size(); i += 2) {
    int a = hexVal(hex[i]), b = hexVal(hex[i + 1]);
    if (a < 0 || b < 0) return false;
    // "4a" gives 4 * 16 + 10 = 74, the letter J.
    res += static_cast<char>(a * 16 + b);
  }
  out = std::move(res);
  return true;
}

bool IsLowerHex(std::string_view s, size_t len) {
  if (s.size() != len) return false;
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// Decodes the code point at `i`, which must be below s.size(), and sets `len` to the bytes it
// takes, 1 to 4. Anything malformed gives U+FFFD with a length of 1, so the caller resumes at the
// very next byte and loses no valid character behind a broken one.
char32_t DecodeRune(std::string_view s, size_t i, size_t& len) {
  auto c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) {
    len = 1;
    return c;
  }
  size_t n = 0;
  char32_t cp = 0;
  // 0xC0 and 0xC1 could only begin overlong forms, and bytes above 0xF4 would pass U+10FFFF, so
  // none of them is a lead byte.
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
    cp = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    cp = c & 0x0F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    cp = c & 0x07;
  }
  // Either a byte that cannot start a sequence, or one whose sequence runs past the end of the
  // string.
  if (n == 0 || i + n > s.size()) {
    len = 1;
    return 0xFFFD;
  }
  for (size_t k = 1; k < n; ++k) {
    auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) {
      len = 1;
      return 0xFFFD;
    }
    // Each following byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC.
    cp = (cp << 6) | (b & 0x3F);
  }
  // Refuses overlong forms, surrogates and values past the last code point. Two bytes need no such
  // test, as the lowest lead byte, 0xC2, already gives 0x80.
  if ((n == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) || (n == 4 && (cp < 0x10000 || cp > 0x10FFFF))) {
    len = 1;
    return 0xFFFD;
  }
  len = n;
  return cp;
}

// Writes the value without checking it, so surrogates or values past U+10FFFF must be kept out by
// the caller. U+00E9 becomes C3 A9.
void AppendRune(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

namespace {
// A real U+FFFD in the text takes three bytes; only a decoding failure gives it with a length of
// 1.
bool isValidAt(std::string_view s, size_t i, size_t len, char32_t cp) {
  return !(cp == 0xFFFD && len == 1 && static_cast<unsigned char>(s[i]) >= 0x80);
}

// Printable as Go's unicode.IsPrint: letters, marks, numbers, punctuation,
// symbols and the ASCII space.
bool isPrint(char32_t cp) {
  if (cp == ' ') return true;
  int8_t t = u_charType(static_cast<UChar32>(cp));
  switch (t) {
    case U_UPPERCASE_LETTER: case U_LOWERCASE_LETTER: case U_TITLECASE_LETTER: case U_MODIFIER_LETTER:
    case U_OTHER_LETTER: case U_NON_SPACING_MARK: case U_ENCLOSING_MARK: case U_COMBINING_SPACING_MARK:
    case U_DECIMAL_DIGIT_NUMBER: case U_LETTER_NUMBER: case U_OTHER_NUMBER: case U_DASH_PUNCTUATION:
    case U_START_PUNCTUATION: case U_END_PUNCTUATION: case U_CONNECTOR_PUNCTUATION: case U_OTHER_PUNCTUATION:
    case U_INITIAL_PUNCTUATION: case U_FINAL_PUNCTUATION: case U_MATH_SYMBOL: case U_CURRENCY_SYMBOL:
    case U_MODIFIER_SYMBOL: case U_OTHER_SYMBOL:
      return true;
    default:
      return false;
  }
}

void appendEscaped(std::string& out, std::string_view s, bool quoteMarks) {
  for (size_t i = 0; i < s.size();) {
    size_t len;
    char32_t cp = DecodeRune(s, i, len);
    if (!isValidAt(s, i, len, cp)) {
      // The raw byte is shown, not U+FFFD, so the reader can tell which byte was broken.
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(s[i]));
      i += len;
      continue;
    }
    // Comes before the printable test, which would pass both marks through unescaped.
    if (quoteMarks && (cp == '"' || cp == '\\')) {
      out += '\\';
      out += static_cast<char>(cp);
    } else if (isPrint(cp)) {
      out.append(s.substr(i, len));
    } else {
      switch (cp) {
        case '\a': out += "\\a"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\v': out += "\\v"; break;
        default:
          if (cp < 0x20 || cp == 0x7f) {
            out += fmt::format("\\x{:02x}", static_cast<unsigned>(cp));
          } else if (cp < 0x10000) {
            out += fmt::format("\\u{:04x}", static_cast<unsigned>(cp));
          } else {
            out += fmt::format("\\U{:08x}", static_cast<unsigned>(cp));
          }
      }
    }
    i += len;
  }
}
}  // namespace

std::string Quote(std::string_view s) {
  std::string out = "\"";
  appendEscaped(out, s, true);
  out += '"';
  return out;
}

// Line breaks become the two characters \n, so text from outside cannot start a new log line;
// quotes and backslashes stay as they are.
std::string EscapeForLog(std::string_view s) {
  std::string out;
  appendEscaped(out, s, false);
  return out;
}

namespace {
bool isUSpace(char32_t cp) { return u_isUWhiteSpace(static_cast<UChar32>(cp)); }
}  // namespace

// The result is a view into `s` and lives no longer than its bytes. A broken byte is not a space
// and stops the trimming on either side.
std::string_view TrimSpace(std::string_view s) {
  size_t b = 0;
  while (b < s.size()) {
    size_t len;
    char32_t cp = DecodeRune(s, b, len);
    if (!isValidAt(s, b, len, cp) || !isUSpace(cp)) break;
    b += len;
  }
  size_t e = s.size();
  while (e > b) {
    // Step back to the start of the previous code point.
    size_t start = e - 1;
    while (start > b && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80 && e - start < 4) --start;
    size_t len;
    char32_t cp = DecodeRune(s, start, len);
    // The character must end exactly at `e`; stray continuation bytes fail this. For "a" followed
    // by U+3000, e is 4, start steps back to 1, the length is 3, and e becomes 1.
    if (start + len != e || !isValidAt(s, start, len, cp) || !isUSpace(cp)) break;
    e = start;
  }
  return s.substr(b, e - b);
}

namespace {
// Broken bytes come out as U+FFFD, three bytes for one, so the result can be longer than the
// input.
template <class F>
std::string mapRunes(std::string_view s, F f) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    size_t len;
    char32_t cp = DecodeRune(s, i, len);
    AppendRune(out, f(cp));
    i += len;
  }
  return out;
}
}  // namespace

// Maps one code point to one, so a letter whose capital form needs two, such as the German sharp
// s, stays as it is.
std::string ToUpper(std::string_view s) {
  return mapRunes(s, [](char32_t c) { return static_cast<char32_t>(u_toupper(static_cast<UChar32>(c))); });
}

std::string ToLower(std::string_view s) {
  return mapRunes(s, [](char32_t c) { return static_cast<char32_t>(u_tolower(static_cast<UChar32>(c))); });
}

bool EqualFold(std::string_view a, std::string_view b) {
  size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    size_t la, lb;
    char32_t ca = DecodeRune(a, i, la), cb = DecodeRune(b, j, lb);
    // Compared by code point, not by byte length: the Kelvin sign, three bytes, equals "k". Broken
    // bytes all decode to U+FFFD and so equal one another.
    if (ca != cb && u_foldCase(static_cast<UChar32>(ca), U_FOLD_CASE_DEFAULT) !=
                        u_foldCase(static_cast<UChar32>(cb), U_FOLD_CASE_DEFAULT)) {
      return false;
    }
    i += la;
    j += lb;
  }
  // Both must be used up, or one string is only the beginning of the other.
  return i == a.size() && j == b.size();
}

// Each broken byte counts as one.
size_t RuneCount(std::string_view s) {
  size_t n = 0;
  for (size_t i = 0; i < s.size(); ++n) {
    size_t len;
    DecodeRune(s, i, len);
    i += len;
  }
  return n;
}

bool HasControl(std::string_view s, std::string_view allowed) {
  for (size_t i = 0; i < s.size();) {
    size_t len;
    char32_t cp = DecodeRune(s, i, len);
    // `allowed` can excuse ASCII controls only, such as a line break; those from U+0080 to U+009F
    // are still reported. Broken bytes are not controls: IsValidUTF8 finds those.
    if (u_charType(static_cast<UChar32>(cp)) == U_CONTROL_CHAR && isValidAt(s, i, len, cp) &&
        !(cp < 0x80 && allowed.find(static_cast<char>(cp)) != std::string_view::npos)) {
      return true;
    }
    i += len;
  }
  return false;
}

bool IsValidUTF8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    size_t len;
    char32_t cp = DecodeRune(s, i, len);
    if (!isValidAt(s, i, len, cp)) return false;
    i += len;
  }
  return true;
}

bool HasPrefix(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }
bool HasSuffix(std::string_view s, std::string_view p) {
  // The size is tested first, as the subtraction would wrap for a shorter `s`; in HasPrefix substr
  // simply stops at the end.
  return s.size() >= p.size() && s.substr(s.size() - p.size()) == p;
}

std::string AsciiLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    // Bytes of non-ASCII characters are left alone, so the length and the UTF-8 stay intact.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool AsciiEqualFold(std::string_view a, std::string_view b) {
  // ASCII folding keeps lengths, so strings of different sizes cannot match, unlike in EqualFold.
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

}  // namespace corvane::core
