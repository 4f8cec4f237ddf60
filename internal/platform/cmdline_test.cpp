/*
 * Checks quoting and splitting against each other and each against fixed texts. The round trip
 * alone would pass if both sides shared the same mistake, so the other two tests pin the exact
 * quoted form and the splitting rules separately.
 */
#include "internal/platform/cmdline.h"

#include <gtest/gtest.h>

#include "internal/platform/cmdline_cases.h"

namespace corvane::platform {
namespace {

TEST(WindowsCommandLine, HostileArgumentsReadBackUnchanged) {
  const std::string program = "C:\\Program Files\\Corvane\\corvane-server.exe";
  for (const auto& arg : HostileArguments()) {
    // Ordinary arguments stand on both sides of the hostile one, so a quote that leaks out of it
    // would swallow or split its neighbours and show in the comparison.
    std::vector<std::string> args = {"-name", arg, "-data", "C:\\ProgramData\\Corvane"};
    std::string line = JoinWindowsCommandLine(program, args);
    std::vector<std::string> want = {program};
    want.insert(want.end(), args.begin(), args.end());
    EXPECT_EQ(SplitWindowsCommandLine(line), want) << line;
    // Quoted alone, as the last argument too.
    EXPECT_EQ(SplitWindowsCommandLine("p " + QuoteWindowsArgument(arg)), (std::vector<std::string>{"p", arg}))
        << QuoteWindowsArgument(arg);
  }
  // All of them in one line.
  std::string line = JoinWindowsCommandLine(program, HostileArguments());
  // Here each hostile value is followed by another, so an unbalanced quote in one would shift all
  // that come after.
  std::vector<std::string> want = {program};
  want.insert(want.end(), HostileArguments().begin(), HostileArguments().end());
  EXPECT_EQ(SplitWindowsCommandLine(line), want);
}

TEST(WindowsCommandLine, QuotingForms) {
  struct Case {
    std::string arg, quoted;
  };
  // In the fifth case, one backslash before a quote becomes three and the quote, while in the last
  // the backslash has no quote after it and stays single.
  const Case cases[] = {
      {"", "\"\""},
      {"a b", "\"a b\""},
      {"C:\\dir\\", "\"C:\\dir\\\\\""},
      {"a\"b", "\"a\\\"b\""},
      {"a\\\"b", "\"a\\\\\\\"b\""},
      {"a\\b", "\"a\\b\""},
  };
  for (const auto& c : cases) EXPECT_EQ(QuoteWindowsArgument(c.arg), c.quoted) << c.arg;
  EXPECT_EQ(JoinWindowsCommandLine("C:\\k\\corvane-server.exe", {"-data", "C:\\d"}),
            "\"C:\\k\\corvane-server.exe\" \"-data\" \"C:\\d\"");
}

// The splitting rules on the lines Windows' own documentation gives as examples.
TEST(WindowsCommandLine, SplitsAsWindowsDoes) {
  struct Case {
    std::string line;
    std::vector<std::string> args;
  };
  // Four backslashes before a quote give two, and the quote opens a part that keeps the blank in
  // "b c". In a"b"" c d the doubled quote is literal and the part never closes, so the argument
  // runs to the end of the line. Trailing blanks add no argument, yet an empty line still gives an
  // empty program name.
  const Case cases[] = {
      {"p \"abc\" d e", {"p", "abc", "d", "e"}},
      {"p a\\\\\\b d\"e f\"g h", {"p", "a\\\\\\b", "de fg", "h"}},
      {"p a\\\\\\\"b c d", {"p", "a\\\"b", "c", "d"}},
      {"p a\\\\\\\\\"b c\" d e", {"p", "a\\\\b c", "d", "e"}},
      {"p a\"b\"\" c d", {"p", "ab\" c d"}},
      // The program's name takes no escapes and ends at the next quote.
      {"\"C:\\Program Files\\x\\\" rest", {"C:\\Program Files\\x\\", "rest"}},
      {"prog\targ", {"prog", "arg"}},
      {"p   ", {"p"}},
      {"", {""}},
  };
  for (const auto& c : cases) EXPECT_EQ(SplitWindowsCommandLine(c.line), c.args) << c.line;
}

}  // namespace
}  // namespace corvane::platform
