/*
 * Declares typed flags, parses command-line arguments into them and prints their help text. Each
 * declaration stores the default in a Flag entry and returns a pointer to its value; Parse later
 * writes through the same entry, so callers declare first, parse next and read last. Parse finds
 * the entry by name and lets set convert the text according to its kind. Usage works from the
 * default's text saved at declaration, so parsed values do not change the help.
 */
#include "framework/app/flags.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>

namespace framework::app {

namespace {

// strconv.ParseBool.
bool ParseBool(const std::string& s, bool* out) {
  static const char* const kTrue[] = {"1", "t", "T", "TRUE", "true", "True"};
  static const char* const kFalse[] = {"0", "f", "F", "FALSE", "false", "False"};
  for (const char* t : kTrue) {
    if (s == t) return *out = true, true;
  }
  for (const char* f : kFalse) {
    if (s == f) return *out = false, true;
  }
  // Only the listed spellings count, so "yes" or "tRue" fails and leaves *out untouched.
  return false;
}

// strconv.ParseInt(s, 0, 64) for the forms people type: an optional sign,
// then decimal, 0x hexadecimal, 0o or leading-0 octal, 0b binary.
bool ParseInt(const std::string& s, int64_t* out) {
  size_t i = 0;
  bool neg = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) neg = s[i++] == '-';
  int base = 10;
  // A lone "0" skips this block and stays decimal. "010" drops its first zero and reads as octal
  // 8, while "0x10" drops two characters and gives 16.
  if (s.size() - i > 1 && s[i] == '0') {
    char p = s[i + 1];
    if (p == 'x' || p == 'X') base = 16, i += 2;
    else if (p == 'o' || p == 'O') base = 8, i += 2;
    else if (p == 'b' || p == 'B') base = 2, i += 2;
    else base = 8, i += 1;
  }
  // Catches an empty string, a bare sign and a prefix without digits such as "0x".
  if (i >= s.size()) return false;
  unsigned __int128 v = 0;
  for (; i < s.size(); i++) {
    char c = s[i];
    // Any other character maps to 99, above every base, so the next test rejects it together with
    // digits too large for the base, like the 8 in "08".
    int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : 99;
    if (d >= base) return false;
    v = v * base + d;
    // Checked after every digit, so v is at most 2^63 before the next multiplication and the
    // 128-bit value cannot overflow.
    if (v > (static_cast<unsigned __int128>(1) << 63)) return false;
  }
  // 2^63 itself fits only with a minus sign, where it is INT64_MIN.
  if (!neg && v == (static_cast<unsigned __int128>(1) << 63)) return false;
  *out = neg ? static_cast<int64_t>(-static_cast<__int128>(v)) : static_cast<int64_t>(v);
  return true;
}

}  // namespace

FlagSet::Flag* FlagSet::find(const std::string& name) {
  for (Flag& f : flags_) {
    if (f.name == name) return &f;
  }
  return nullptr;
}

FlagSet::Flag& FlagSet::add(const std::string& name, Kind kind, std::string def, const std::string& usage) {
  Flag& f = flags_.emplace_back();
  f.name = name;
  f.kind = kind;
  f.def = std::move(def);
  f.usage = usage;
  return f;
}

bool* FlagSet::Bool(const std::string& name, bool def, const std::string& usage) {
  Flag& f = add(name, Kind::kBool, def ? "true" : "false", usage);
  f.b = def;
  // Points into the deque entry, which later add calls do not move because they only append.
  return &f.b;
}

std::string* FlagSet::String(const std::string& name, const std::string& def, const std::string& usage) {
  Flag& f = add(name, Kind::kString, def, usage);
  f.s = def;
  return &f.s;
}

int64_t* FlagSet::Int(const std::string& name, int64_t def, const std::string& usage) {
  Flag& f = add(name, Kind::kInt, std::to_string(def), usage);
  f.i = def;
  return &f.i;
}

bool FlagSet::set(Flag& f, const std::string& value) {
  switch (f.kind) {
    case Kind::kBool:
      return ParseBool(value, &f.b);
    case Kind::kInt:
      return ParseInt(value, &f.i);
    case Kind::kString:
      f.s = value;
      return true;
  }
  return false;
}

FlagParse FlagSet::Parse(const std::vector<std::string>& args) {
  FlagParse r;
  size_t i = 0;
  auto fail = [&](std::string why) {
    r.status = FlagParse::kError;
    r.error = std::move(why);
    return r;
  };
  for (; i < args.size(); i++) {
    const std::string& a = args[i];
    // A lone "-" is shorter than two characters and counts as an ordinary argument; it stays in
    // the remaining ones.
    if (a.size() < 2 || a[0] != '-') break;
    size_t dashes = 1;
    if (a[1] == '-') {
      dashes = 2;
      if (a.size() == 2) {  // "--" ends the flags
        i++;
        break;
      }
    }
    std::string name = a.substr(dashes);
    // At most two dashes are stripped, so "---v" leaves "-v" and fails here.
    if (name.empty() || name[0] == '-' || name[0] == '=') return fail("bad flag syntax: " + a);
    bool hasValue = false;
    std::string value;
    // Splits at the first "=" only: "-config=a=b" gives the value "a=b". "-config=" has a value,
    // the empty string.
    if (size_t eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
      hasValue = true;
    }
    Flag* f = find(name);
    if (!f) {
      // Reached only for undeclared names, so a program may declare its own "h" or "help" flag.
      if (name == "help" || name == "h") {
        r.status = FlagParse::kHelp;
        return r;
      }
      return fail("flag provided but not defined: -" + name);
    }
    if (f->kind == Kind::kBool) {
      // A boolean never consumes the next argument: in "-v false" the flag becomes true and
      // "false" ends the parsing.
      if (!hasValue) value = "true";
      if (!set(*f, value)) return fail("invalid boolean value \"" + value + "\" for -" + name + ": parse error");
      continue;
    }
    if (!hasValue) {
      if (i + 1 >= args.size()) return fail("flag needs an argument: -" + name);
      // The next argument is taken whatever it looks like, even one that starts with a dash.
      value = args[++i];
    }
    if (!set(*f, value)) return fail("invalid value \"" + value + "\" for flag -" + name + ": parse error");
  }
  // i is the first argument not consumed; the "--" case has already stepped past its marker. Help
  // and error returns leave r.args empty.
  r.args.assign(args.begin() + static_cast<std::ptrdiff_t>(std::min(i, args.size())), args.end());
  return r;
}

std::string FlagSet::Usage() const {
  std::vector<const Flag*> sorted;
  for (const Flag& f : flags_) sorted.push_back(&f);
  // Sorts pointers only, so the entries keep their order and addresses.
  std::sort(sorted.begin(), sorted.end(), [](const Flag* a, const Flag* b) { return a->name < b->name; });
  std::string out = "Usage of " + name_ + ":\n";
  for (const Flag* f : sorted) {
    std::string line = "  -" + f->name;
    if (f->kind == Kind::kString) line += " string";
    if (f->kind == Kind::kInt) line += " int";
    // Go puts the help of a one-letter flag without a type on the same line.
    line += line.size() <= 4 ? "\t" : "\n    \t";
    std::string usage;
    for (char c : f->usage) usage += c == '\n' ? std::string("\n    \t") : std::string(1, c);
    line += usage;
    // Defaults of this kind are left out of the help, while -1 prints as "(default -1)".
    const bool zero = f->def.empty() || f->def == "false" || f->def == "0";
    if (!zero) line += f->kind == Kind::kString ? " (default \"" + f->def + "\")" : " (default " + f->def + ")";
    out += line + "\n";
  }
  return out;
}

}  // namespace framework::app
