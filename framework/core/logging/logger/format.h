// File: format.h
// The line format language of the logger. "%" introduces a verb, "%%" is a
// single "%". A verb is the longest known name at the start of the run of
// letters after the "%"; the rest of the run is plain text. %Date, %UTCDate
// and %EscM take a parameter in parentheses, directly after the exact name:
//
//   auto f = Formatter::New("[%Date(01-02) %Time] [%LEV] [%File:%Line] %Msg%n");
//   if (f) line = f->Format(record);
//
// Verbs: %Msg %EscapedMsg %Level %Lev %LEVEL %LEV %l %File %FullPath %RelFile
// %Func %FuncShort %Line %Time %UTCTime %Ns %UTCNs %Date(layout)
// %UTCDate(layout) %EscM(code) %n %t. Date layouts are Go's (reference time
// Mon Jan 2 15:04:05 2006).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "framework/core/lang/error.h"
#include "framework/core/lang/log.h"

namespace framework::core::logging::logger {

// The built-in line format.
inline constexpr std::string_view kDefaultFormat = "[%Date(01-02) %Time] [%LEV] [%File:%Line] %Msg%n";

// A compiled line format. Format keeps small per-second caches of the time
// texts, so one Formatter is used by one thread at a time; copies are
// independent. Runs of verbs whose text changes only with the second and
// the level (plain text, levels, time of day, dates without fractions) are
// kept as one text per level for the current second, so a line in the
// default format is a few appends.
class Formatter {
 public:
  // Compiles a format. Errors (positions are 0-based byte offsets):
  //   "format error: % cannot be last symbol"
  //   "format error: lack of formatter after % at <pos>"
  //   "format error: unrecognized formatter at <pos>: <letters>"
  //   "Unmatched parenthesis or invalid parameter at <pos>: <rest of format>"
  static lang::Result<Formatter> New(std::string_view format);

  // Appends the line for `r` to `out`.
  void Format(const lang::log::Record& r, std::string& out) const;
  std::string Format(const lang::log::Record& r) const;

  enum class Kind : uint8_t {
    kText, kMsg, kEscapedMsg, kLevel, kLev, kLEVEL, kLEV, kLowerLevel, kFile, kFullPath, kRelFile,
    kFunc, kFuncShort, kLine, kTime, kUTCTime, kNs, kUTCNs, kDate, kUTCDate, kEscM,
  };

 private:
  struct Verb {
    Kind kind = Kind::kText;
    std::string text;  // plain text, or the verb's parameter
    // Per-second cache of a time text (one thread at a time).
    mutable int64_t cached_second = INT64_MIN;
    mutable std::string cached;
    bool cacheable = true;  // false for layouts showing fractions of a second
  };
  // A run of verbs [first, last) whose text depends on the second and the
  // level only (`steady`), or a single other verb.
  struct Step {
    size_t first = 0, last = 0;
    bool steady = false;
    bool uses_level = false;
    mutable int64_t cached_second = INT64_MIN;
    mutable std::string cached[7];  // by level, for cached_second
    mutable uint8_t have = 0;       // bit per level: cached[level] is set
  };
  static bool Steady(const Verb& v);
  void AppendVerb(const Verb& v, const lang::log::Record& r, std::string& out) const;
  void AppendTime(const Verb& v, lang::Time t, std::string& out) const;

  std::vector<Verb> verbs_;
  std::vector<Step> steps_;
  std::string cwd_;  // for %RelFile
  mutable int64_t offset_second_ = INT64_MIN;
  mutable int offset_ = 0;  // local offset of offset_second_
};

}  // namespace framework::core::logging::logger
