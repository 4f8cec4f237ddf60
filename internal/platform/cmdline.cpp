/*
 * Builds a Windows command line from separate arguments and takes one apart again, the two sides
 * being inverse for a program name without double quotes. Both turn on runs of backslashes, whose
 * meaning depends on whether a double quote follows, so each run is counted whole before anything
 * is written.
 */
#include "internal/platform/cmdline.h"

namespace corvane::platform {

std::string QuoteWindowsArgument(std::string_view arg) {
  std::string out = "\"";
  size_t i = 0;
  while (true) {
    size_t backslashes = 0;
    while (i < arg.size() && arg[i] == '\\') {
      ++backslashes;
      ++i;
    }
    if (i == arg.size()) {
      // They stand before the closing quote.
      out.append(backslashes * 2, '\\');
      break;
    }
    if (arg[i] == '"') {
      // For a\"b the run is 1, so 3 backslashes and the quote are written: two read back as one,
      // the third escapes the quote.
      out.append(backslashes * 2 + 1, '\\');
      out += '"';
    } else {
      out.append(backslashes, '\\');
      out += arg[i];
    }
    ++i;
  }
  out += '"';
  return out;
}

std::string JoinWindowsCommandLine(std::string_view program, const std::vector<std::string>& args) {
  std::string out = "\"";
  // Backslashes are not doubled here, since the program name is read without escapes.
  out += program;
  out += '"';
  for (const auto& a : args) {
    out += ' ';
    out += QuoteWindowsArgument(a);
  }
  return out;
}

std::vector<std::string> SplitWindowsCommandLine(std::string_view line) {
  std::vector<std::string> args;
  auto blank = [](char c) { return c == ' ' || c == '\t'; };
  size_t i = 0;
  // The program name: no escapes.
  std::string program;
  if (i < line.size() && line[i] == '"') {
    ++i;
    while (i < line.size() && line[i] != '"') program += line[i++];
    if (i < line.size()) ++i;
  } else {
    while (i < line.size() && !blank(line[i])) program += line[i++];
  }
  args.push_back(std::move(program));

  while (true) {
    while (i < line.size() && blank(line[i])) ++i;
    if (i == line.size()) break;
    std::string arg;
    // Belongs to one argument and may change within it, so d"e f"g reads as the single argument
    // "de fg".
    bool quoted = false;
    while (i < line.size()) {
      char c = line[i];
      if (c == '\\') {
        size_t n = 0;
        while (i < line.size() && line[i] == '\\') {
          ++n;
          ++i;
        }
        if (i < line.size() && line[i] == '"') {
          arg.append(n / 2, '\\');
          if (n % 2 == 1) {
            arg += '"';
            ++i;
          }
          // An even count leaves the quote to the next round.
        } else {
          arg.append(n, '\\');
        }
        continue;
      }
      if (c == '"') {
        ++i;
        // A doubled quote leaves the quoted part open. Outside one, "" opens and closes, which
        // yields an empty argument.
        if (quoted && i < line.size() && line[i] == '"') {
          arg += '"';
          ++i;
        } else {
          quoted = !quoted;
        }
        continue;
      }
      if (!quoted && blank(c)) break;
      arg += c;
      ++i;
    }
    args.push_back(std::move(arg));
  }
  return args;
}

}  // namespace corvane::platform
