/*
 * Translates between levels, their setting names and their printed forms through one constant
 * table. Both functions use the numeric value of a Level as the row index, so neither needs a case
 * per level.
 */
#include "framework/core/logging/logger/levels.h"

#include <array>
#include <string>

#include "framework/core/lang/strings.h"

namespace framework::core::logging::logger {

namespace {

struct LevelNames {
  std::string_view setting, level, lev, LEVEL, LEV, l;
};

// Row order must follow the numeric values of Level, from 0 to 6: "INFO" is found in row 2 and
// returned as the Level with value 2.
constexpr std::array<LevelNames, 7> kLevels = {{
    {"trace", "Trace", "Trc", "TRACE", "TRC", "t"},
    {"debug", "Debug", "Dbg", "DEBUG", "DBG", "d"},
    {"info", "Info", "Inf", "INFO", "INF", "i"},
    {"warn", "Warn", "Wrn", "WARN", "WRN", "w"},
    {"error", "Error", "Err", "ERROR", "ERR", "e"},
    {"critical", "Critical", "Crt", "CRITICAL", "CRT", "c"},
    {"off", "Off", "Off", "OFF", "OFF", "o"},
}};

}  // namespace

Level LevelFromName(std::string_view name) {
  const std::string lower = framework::core::lang::ToLowerASCII(name);
  for (size_t i = 0; i < kLevels.size(); ++i) {
    if (kLevels[i].setting == lower) return static_cast<Level>(i);
  }
  return Level::Trace;
}

std::string_view LevelText(Level level, LevelForm form) {
  const size_t i = static_cast<size_t>(level);
  // A value outside the table gives empty text instead of a read past its end.
  if (i >= kLevels.size()) return "";
  const LevelNames& n = kLevels[i];
  switch (form) {
    case LevelForm::kLevel: return n.level;
    case LevelForm::kLev: return n.lev;
    case LevelForm::kLEVEL: return n.LEVEL;
    case LevelForm::kLEV: return n.LEV;
    case LevelForm::kLowerShort: return n.l;
  }
  return "";
}

}  // namespace framework::core::logging::logger
