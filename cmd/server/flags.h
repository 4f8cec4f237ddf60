#pragma once
// Command-line flags in the usual single-dash style: "-f v", "-f=v", "--f=v",
// switches alone or as "-f=true"; parsing stops at the first non-flag argument.

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace corvane::cli {

class FlagSet {
 public:
  explicit FlagSet(std::string name) : name_(std::move(name)) {}

  void String(std::string name, std::string* target, std::string def, std::string help);
  void Bool(std::string name, bool* target, bool def, std::string help);

  enum class Outcome { Ok, Help, Error };
  // Parses `args`; on Error `error()` holds the message ("flag provided but not
  // defined: -x"). The arguments after the flags are in `rest()`.
  Outcome Parse(const std::vector<std::string>& args);
  const std::string& error() const { return error_; }
  const std::vector<std::string>& rest() const { return rest_; }
  // "Usage of <name>:" and each flag with its help text and default.
  std::string Usage() const;

 private:
  struct Flag {
    std::string name, help, def;
    bool isBool = false;
    std::function<bool(const std::string&)> set;
  };
  std::string name_;
  std::map<std::string, Flag> flags_;
  std::string error_;
  std::vector<std::string> rest_;
};

bool ParseBool(const std::string& s, bool& out);

}  // namespace corvane::cli
