#pragma once
// Argument values that break careless command-line quoting; the unit test and the
// check under wine (against the real CommandLineToArgvW) both run them.

#include <string>
#include <vector>

namespace corvane::platform {

inline const std::vector<std::string>& HostileArguments() {
  static const std::vector<std::string> cases = {
      "",
      "plain",
      "with blank",
      "with\ttab",
      "C:\\Program Files\\Corvane\\",    // a trailing backslash before the closing quote
      "C:\\data\\\\",                    // two of them
      "\\\\server\\share\\images",
      "\"",
      "\"\"",
      "a\"b",
      "a\\\"b",                          // backslash then quote
      "a\\\\\"b",                        // two backslashes then quote
      "\\\"",
      "end\\",
      "lab\" -store \"C:\\evil",         // an attempt to add flags
      "x\" \"-no-discovery",
      "  leading and trailing  ",
      "line\nbreak",
      "caf\xc3\xa9 \xe2\x80\x94 \xf0\x9f\x96\xa5",  // UTF-8 beyond ASCII
      "100% ^& | < > ( )",               // one percent sign: nothing for the manager to expand
      "-name",
  };
  return cases;
}

}  // namespace corvane::platform
