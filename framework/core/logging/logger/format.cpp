/*
 * Turns a format string with % verbs into a list of verbs once, then renders log records from it.
 * New parses the string and groups neighbouring verbs into steps. A steady step, whose text
 * depends only on the second and the level, is rendered once and reused, while the others go
 * through AppendVerb for each record. Format and AppendTime are const but update these caches
 * without a lock, so calls on one Formatter must not overlap.
 */
#include "framework/core/logging/logger/format.h"

#include <unistd.h>

#include <array>
#include <charconv>

#include "framework/core/lang/format.h"
#include "framework/core/logging/logger/call_site.h"
#include "framework/core/logging/logger/levels.h"

namespace framework::core::logging::logger {

namespace {

using Kind = Formatter::Kind;

struct VerbName {
  std::string_view name;
  Kind kind;
  bool takes_parameter;
};

// The order of the entries does not matter, as LongestVerb compares lengths. "n" and "t" have no
// kind of their own: New turns them into a newline or a tab in the literal text.
constexpr std::array<VerbName, 22> kVerbs = {{
    {"Msg", Kind::kMsg, false},         {"EscapedMsg", Kind::kEscapedMsg, false},
    {"Level", Kind::kLevel, false},     {"Lev", Kind::kLev, false},
    {"LEVEL", Kind::kLEVEL, false},     {"LEV", Kind::kLEV, false},
    {"l", Kind::kLowerLevel, false},    {"File", Kind::kFile, false},
    {"FullPath", Kind::kFullPath, false}, {"RelFile", Kind::kRelFile, false},
    {"Func", Kind::kFunc, false},       {"FuncShort", Kind::kFuncShort, false},
    {"Line", Kind::kLine, false},       {"Time", Kind::kTime, false},
    {"UTCTime", Kind::kUTCTime, false}, {"Ns", Kind::kNs, false},
    {"UTCNs", Kind::kUTCNs, false},     {"Date", Kind::kDate, true},
    {"UTCDate", Kind::kUTCDate, true},  {"EscM", Kind::kEscM, true},
    {"n", Kind::kText, false},          {"t", Kind::kText, false},
}};

bool IsLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// The longest verb name that starts `letters`.
const VerbName* LongestVerb(std::string_view letters) {
  const VerbName* best = nullptr;
  for (const VerbName& v : kVerbs) {
    // Names overlap, so the longest match wins: "Level" is taken over "Lev", and "Timestamp"
    // yields Time with "stamp" left over. Case counts: "time" matches only "t".
    if (letters.starts_with(v.name) && (!best || v.name.size() > best->name.size())) best = &v;
  }
  return best;
}

// Whether a date layout shows fractions of a second (".000", ",999", ...),
// so its text cannot be kept for a whole second.
bool ShowsFraction(std::string_view layout) {
  for (size_t i = 0; i + 1 < layout.size(); ++i) {
    // A dot before a day or month, as in "02.01.2006", matches as well; that layout merely goes
    // without caching.
    if ((layout[i] == '.' || layout[i] == ',') && (layout[i + 1] == '0' || layout[i + 1] == '9')) return true;
  }
  return false;
}

int64_t UnixSeconds(lang::Time t, int64_t* nanos) {
  const int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  if (nanos) *nanos = ns;
  int64_t s = ns / 1000000000;
  // Division rounds toward zero, so times before the epoch need one step down: -1 ns gives 0,
  // corrected to second -1. `nanos` receives the whole count since the epoch, not the fraction.
  if (ns % 1000000000 < 0) --s;
  return s;
}

// `v` must lie in 0 to 99; 7 gives "07".
void AppendTwo(std::string& out, int v) {
  out += static_cast<char>('0' + v / 10);
  out += static_cast<char>('0' + v % 10);
}

void AppendInt(std::string& out, int64_t v) {
  // An int64_t needs at most 20 characters with its sign, so to_chars cannot run out of room.
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, end);
}

}  // namespace

lang::Result<Formatter> Formatter::New(std::string_view format) {
  Formatter f;
  char cwd[4096];
  // When the directory cannot be read, RelFile falls back to the path as recorded.
  if (::getcwd(cwd, sizeof cwd)) f.cwd_ = cwd;
  std::string text;
  // Literal text gathers in `text` until a real verb follows, so neighbouring pieces, escaped
  // percent signs, newlines and tabs become one text verb.
  auto flush_text = [&] {
    if (text.empty()) return;
    Verb v;
    v.kind = Kind::kText;
    v.text = std::move(text);
    f.verbs_.push_back(std::move(v));
    text.clear();
  };
  size_t i = 0;
  const size_t n = format.size();
  while (i < n) {
    const char c = format[i];
    if (c != '%') {
      text += c;
      ++i;
      continue;
    }
    if (i + 1 == n) return lang::Fail(lang::Errorf("format error: %c cannot be last symbol", '%'));
    if (format[i + 1] == '%') {
      text += '%';
      i += 2;
      continue;
    }
    const size_t start = i + 1;
    size_t j = start;
    while (j < n && IsLetter(format[j])) ++j;
    if (j == start) {
      return lang::Fail(lang::Errorf("format error: lack of formatter after %c at %d", '%', start));
    }
    const std::string_view letters = format.substr(start, j - start);
    const VerbName* verb = LongestVerb(letters);
    if (!verb) {
      return lang::Fail(
          lang::NewError("format error: unrecognized formatter at " + std::to_string(start) + ": " + std::string(letters)));
    }
    // Parsing resumes after all the letters, not just the verb's name; what the name did not use
    // is added as text at the end of this pass.
    i = j;
    if (verb->kind == Kind::kText) {
      text += verb->name == "n" ? '\n' : '\t';
    } else {
      // Pending text must be stored before the verb, or it would come out after it.
      flush_text();
      Verb v;
      v.kind = verb->kind;
      bool has_parameter = false;
      // A parameter counts only when the name uses up all the letters: "%Date(2006)" has one, but
      // in "%Datex(2006)" the "x(2006)" is plain text.
      if (verb->takes_parameter && letters.size() == verb->name.size() && j < n && format[j] == '(') {
        const size_t close = format.find(')', j);
        if (close == std::string_view::npos) {
          return lang::Fail(lang::Errorf("Unmatched parenthesis or invalid parameter at %d: %s", j, format.substr(j)));
        }
        v.text = std::string(format.substr(j + 1, close - j - 1));
        has_parameter = true;
        i = close + 1;
      }
      if (v.kind == Kind::kDate || v.kind == Kind::kUTCDate) {
        if (!has_parameter) v.text = "2006-01-02";
        // A layout with fractions changes within a second, so its text must not be reused for the
        // whole second.
        v.cacheable = !ShowsFraction(v.text);
      }
      f.verbs_.push_back(std::move(v));
    }
    text.append(letters.substr(verb->name.size()));
  }
  flush_text();
  // Joins runs of steady verbs into half-open ranges. "[%LEV] %Msg%n" gives the verbs "[", LEV, "]
  // ", Msg and newline, hence the steps [0,3) steady with level, [3,4) rendered each time, and
  // [4,5) steady without level.
  for (size_t i = 0; i < f.verbs_.size();) {
    Step step;
    step.first = i;
    step.steady = Steady(f.verbs_[i]);
    if (step.steady) {
      while (i < f.verbs_.size() && Steady(f.verbs_[i])) {
        const Kind k = f.verbs_[i].kind;
        step.uses_level = step.uses_level || k == Kind::kLevel || k == Kind::kLev || k == Kind::kLEVEL ||
                          k == Kind::kLEV || k == Kind::kLowerLevel;
        ++i;
      }
    } else {
      ++i;
    }
    step.last = i;
    f.steps_.push_back(std::move(step));
  }
  return f;
}

// Steady means that two records of the same second and level give the same text. A new kind that
// reads anything else from the record must stay in the default branch, or stale text would be
// printed.
bool Formatter::Steady(const Verb& v) {
  switch (v.kind) {
    case Kind::kText:
    case Kind::kLevel:
    case Kind::kLev:
    case Kind::kLEVEL:
    case Kind::kLEV:
    case Kind::kLowerLevel:
    case Kind::kEscM:
      return true;
    case Kind::kTime:
    case Kind::kUTCTime:
    case Kind::kDate:
    case Kind::kUTCDate:
      return v.cacheable;
    default:
      return false;
  }
}

std::string Formatter::Format(const lang::log::Record& r) const {
  std::string out;
  Format(r, out);
  return out;
}

void Formatter::AppendTime(const Verb& v, lang::Time t, std::string& out) const {
  const bool utc = v.kind == Kind::kUTCTime || v.kind == Kind::kUTCDate;
  const int64_t second = UnixSeconds(t, nullptr);
  if (v.cacheable && v.cached_second == second) {
    out += v.cached;
    return;
  }
  int offset = 0;
  if (!utc) {
    // The local offset is looked up once per second and shared by all local verbs of this
    // formatter.
    if (offset_second_ != second) {
      offset_ = lang::LocalUtcOffset(t);
      offset_second_ = second;
    }
    offset = offset_;
  }
  std::string text;
  if (v.kind == Kind::kTime || v.kind == Kind::kUTCTime) {
    int64_t day_second = (second + offset) % 86400;
    // The remainder is negative before the epoch: second -1 at offset 0 gives -1, then 86399,
    // which prints 23:59:59.
    if (day_second < 0) day_second += 86400;
    AppendTwo(text, static_cast<int>(day_second / 3600));
    text += ':';
    AppendTwo(text, static_cast<int>(day_second / 60 % 60));
    text += ':';
    AppendTwo(text, static_cast<int>(day_second % 60));
  } else {
    text = lang::FormatTime(t, v.text, offset);
  }
  out += text;
  if (v.cacheable) {
    v.cached_second = second;
    // `text` is moved from here, so this has to follow the append to `out`.
    v.cached = std::move(text);
  }
}

void Formatter::Format(const lang::log::Record& r, std::string& out) const {
  // INT64_MIN marks the second as not yet computed; a format without steady steps never computes
  // it here.
  int64_t second = INT64_MIN;
  for (const Step& step : steps_) {
    if (!step.steady) {
      AppendVerb(verbs_[step.first], r, out);
      continue;
    }
    if (second == INT64_MIN) second = UnixSeconds(r.time, nullptr);
    // The remainder keeps the slot index below 7. Steps that show no level share slot 0, so they
    // are rendered once per second and not once per level.
    const size_t level = step.uses_level ? static_cast<size_t>(r.level) % 7 : 0;
    if (step.cached_second != second) {
      step.cached_second = second;
      // Clearing the bits makes every level's text stale at once, while the strings keep their
      // memory for the next rendering.
      step.have = 0;
    }
    std::string& text = step.cached[level];
    // Bit `level` of `have` says whether that slot holds text for the current second; level 2 uses
    // mask 4.
    if (!(step.have & (1u << level))) {
      text.clear();
      for (size_t i = step.first; i < step.last; ++i) AppendVerb(verbs_[i], r, text);
      step.have |= static_cast<uint8_t>(1u << level);
    }
    out += text;
  }
}

void Formatter::AppendVerb(const Verb& v, const lang::log::Record& r, std::string& out) const {
  // A record may lack its file or function; an empty view then stands in for the null pointer.
  const std::string_view file = r.file ? r.file : "";
  const std::string_view func = r.function ? r.function : "";
  switch (v.kind) {
    case Kind::kText: out += v.text; break;
    case Kind::kMsg: out += r.message; break;
    case Kind::kEscapedMsg:
      for (char c : r.message) {
        if (c == '"') {
          // A straight double quote becomes a right curly one, so the message cannot close a
          // quoted field around it. Other characters, backslashes included, stay as they are.
          out += "\u201D";
        } else {
          out += c;
        }
      }
      break;
    case Kind::kLevel: out += LevelText(r.level, LevelForm::kLevel); break;
    case Kind::kLev: out += LevelText(r.level, LevelForm::kLev); break;
    case Kind::kLEVEL: out += LevelText(r.level, LevelForm::kLEVEL); break;
    case Kind::kLEV: out += LevelText(r.level, LevelForm::kLEV); break;
    case Kind::kLowerLevel: out += LevelText(r.level, LevelForm::kLowerShort); break;
    case Kind::kFile: out += FileBaseName(file); break;
    case Kind::kFullPath: out += file; break;
    case Kind::kRelFile:
      // The slash check keeps a directory that merely shares the prefix intact: with "/src" as
      // working directory, "/src/a.cpp" becomes "a.cpp" but "/srcs/a.cpp" is left whole.
      if (!cwd_.empty() && file.size() > cwd_.size() && file.starts_with(cwd_) && file[cwd_.size()] == '/') {
        out += file.substr(cwd_.size() + 1);
      } else {
        out += file;
      }
      break;
    case Kind::kFunc: out += func; break;
    case Kind::kFuncShort: out += ShortFuncName(func); break;
    case Kind::kLine: AppendInt(out, r.line); break;
    case Kind::kNs:
    case Kind::kUTCNs: {
      int64_t ns = 0;
      // Both verbs print the same number, as nanoseconds since the epoch do not depend on a time
      // zone.
      UnixSeconds(r.time, &ns);
      AppendInt(out, ns);
      break;
    }
    case Kind::kTime:
    case Kind::kUTCTime:
    case Kind::kDate:
    case Kind::kUTCDate: AppendTime(v, r.time, out); break;
    case Kind::kEscM:
      if (v.text.empty()) {
        out += "WRONG_ESCAPE";
      } else {
        // "%EscM(31)" becomes the terminal sequence ESC [ 31 m; the parameter is passed on
        // unchecked.
        out += "\x1b[";
        out += v.text;
        out += 'm';
      }
      break;
  }
}

}  // namespace framework::core::logging::logger
