// File: flags.h
// A command-line flag set with the rules of Go's flag package, which the
// program's users know from its help text: one or two leading dashes,
// "-name=value" or "-name value", booleans only as "-name" or
// "-name=false", parsing ends at the first argument that is not a flag (and
// after a lone "--"), "-h" and "-help" ask for the usage.
//
//   FlagSet flags("ruvo");
//   bool* v = flags.Bool("v", false, "version");
//   int64_t* cpu = flags.Int("cpu", -1, "the number of CPUs to use");
//   FlagParse r = flags.Parse({"-cpu", "2", "rest"});   // r.args == {"rest"}
//   if (r.status == FlagParse::kError) { std::cerr << r.error << "\n" << flags.Usage(); }
//
// The pointers stay valid as long as the set; not thread-safe.
#pragma once

#include <cstdint>
#include <deque>
#include <string>
#include <vector>

namespace framework::app {

struct FlagParse {
  enum Status { kOK, kHelp, kError };
  Status status = kOK;
  std::string error;              // "flag provided but not defined: -x", ...
  std::vector<std::string> args;  // what follows the flags
};

class FlagSet {
 public:
  explicit FlagSet(std::string name) : name_(std::move(name)) {}
  FlagSet(const FlagSet&) = delete;
  FlagSet& operator=(const FlagSet&) = delete;

  bool* Bool(const std::string& name, bool def, const std::string& usage);
  std::string* String(const std::string& name, const std::string& def, const std::string& usage);
  int64_t* Int(const std::string& name, int64_t def, const std::string& usage);

  // Parses the arguments after the program name. Values given before an
  // error stay set.
  FlagParse Parse(const std::vector<std::string>& args);
  // "Usage of NAME:" and every flag with its help text, sorted by name, as
  // Go prints them.
  std::string Usage() const;

 private:
  enum class Kind { kBool, kString, kInt };
  struct Flag {
    std::string name, usage, def;
    Kind kind;
    bool b = false;
    std::string s;
    int64_t i = 0;
  };
  Flag* find(const std::string& name);
  Flag& add(const std::string& name, Kind kind, std::string def, const std::string& usage);
  static bool set(Flag& f, const std::string& value);

  std::string name_;
  std::deque<Flag> flags_;  // stable addresses
};

}  // namespace framework::app
