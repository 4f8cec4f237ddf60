#pragma once
// Windows command lines: one text that the started program splits into its
// arguments (CommandLineToArgvW, and the C runtime the same way for what is written
// here). Plain standard C++, shared by the Windows build.

#include <string>
#include <string_view>
#include <vector>

namespace corvane::platform {

// `arg` enclosed in double quotes so that it reads back unchanged: a double quote
// is preceded by a backslash, and backslashes before a double quote or before the
// closing quote are doubled. Never writes two double quotes in a row inside.
std::string QuoteWindowsArgument(std::string_view arg);

// The program enclosed in double quotes (its name is read up to the next double
// quote, so it must hold none), then each argument quoted as above, separated by
// one blank.
std::string JoinWindowsCommandLine(std::string_view program, const std::vector<std::string>& args);

// Splits a command line as CommandLineToArgvW does: the program name up to the
// next double quote when it starts with one, else up to the first blank or tab;
// then arguments separated by blanks and tabs, where 2n backslashes before a
// double quote give n backslashes and the quote opens or closes a quoted part,
// 2n+1 give n backslashes and a literal double quote, other backslashes are
// literal, and inside a quoted part two double quotes give one.
std::vector<std::string> SplitWindowsCommandLine(std::string_view line);

}  // namespace corvane::platform
