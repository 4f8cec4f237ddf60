/*
 * Maps flag names to setters that write straight into the caller's variables. String and Bool
 * register a flag and store its default at once; Parse then walks the arguments and calls the
 * setters, and Usage prints what was registered. The targets must stay alive until parsing is
 * done.
 */
#include "cmd/server/flags.h"

#include "internal/core/text.h"

namespace corvane::cli {

// Takes exactly these spellings, so "tRUE" and "yes" fail. On failure out keeps its value.
bool ParseBool(const std::string& s, bool& out) {
  for (const char* t : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (s == t) return out = true, true;
  }
  for (const char* f : {"0", "f", "F", "FALSE", "false", "False"}) {
    if (s == f) return out = false, true;
  }
  return false;
}

void FlagSet::String(std::string name, std::string* target, std::string def, std::string help) {
  *target = def;
  Flag f{name, std::move(help), def, false, [target](const std::string& v) {
           *target = v;
           return true;
         }};
  // Registering a name again replaces the earlier flag.
  flags_[name] = std::move(f);
}

void FlagSet::Bool(std::string name, bool* target, bool def, std::string help) {
  *target = def;
  Flag f{name, std::move(help), def ? "true" : "false", true, [target](const std::string& v) {
           return ParseBool(v, *target);
         }};
  flags_[name] = std::move(f);
}

FlagSet::Outcome FlagSet::Parse(const std::vector<std::string>& args) {
  // A second Parse starts with fresh results, but targets set by an earlier one are not put back
  // to their defaults.
  rest_.clear();
  error_.clear();
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    // A lone "-" counts as an ordinary argument and ends the flags.
    if (a.size() < 2 || a[0] != '-') {
      rest_.assign(args.begin() + static_cast<long>(i), args.end());
      return Outcome::Ok;
    }
    size_t dashes = 1;
    if (a[1] == '-') {
      dashes = 2;
      if (a.size() == 2) {  // "--" ends the flags
        rest_.assign(args.begin() + static_cast<long>(i) + 1, args.end());
        return Outcome::Ok;
      }
    }
    std::string name = a.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      error_ = "bad flag syntax: " + a;
      return Outcome::Error;
    }
    std::optional<std::string> value;
    // Splits at the first "=": "-name=a=b" gives the value "a=b", and "-name=" gives an empty
    // value, which differs from none.
    if (auto eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
    }
    auto it = flags_.find(name);
    if (it == flags_.end()) {
      // Checked after the lookup, so a program can define its own -h or -help.
      if (name == "help" || name == "h") return Outcome::Help;
      error_ = "flag provided but not defined: -" + name;
      return Outcome::Error;
    }
    Flag& f = it->second;
    if (f.isBool) {
      if (value && !f.set(*value)) {
        error_ = "invalid boolean value " + core::Quote(*value) + " for -" + name + ": parse error";
        return Outcome::Error;
      }
      // A switch does not take the next argument: in "-confirm false", confirm becomes true and
      // "false" ends the flags.
      if (!value) f.set("true");
      continue;
    }
    if (!value) {
      if (i + 1 >= args.size()) {
        error_ = "flag needs an argument: -" + name;
        return Outcome::Error;
      }
      // The next argument is taken as it is, even with a leading dash: "-data -x" sets data to
      // "-x".
      value = args[++i];
    }
    f.set(*value);
  }
  return Outcome::Ok;
}

std::string FlagSet::Usage() const {
  std::string out = "Usage of " + name_ + ":\n";
  for (const auto& [name, f] : flags_) {
    std::string line = "  -" + name;
    if (!f.isBool) line += " string";
    // A short name and its type fit before the tab; longer ones break the line.
    line += line.size() <= 4 ? "\t" : "\n    \t";
    line += f.help;
    // A default of false or an empty string is left out.
    if (f.isBool ? f.def == "true" : !f.def.empty()) {
      line += " (default " + (f.isBool ? f.def : core::Quote(f.def)) + ")";
    }
    out += line + "\n";
  }
  return out;
}

}  // namespace corvane::cli
