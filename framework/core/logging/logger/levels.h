// File: levels.h
// The seven levels of the process logger with their setting names and the
// renderings of the line format (%Level %Lev %LEVEL %LEV %l).
#pragma once

#include <string_view>

#include "framework/core/lang/log.h"

namespace framework::core::logging::logger {

using Level = lang::log::Level;

// The level of a setting name, matched after lower-casing ("INFO" is info);
// a name that is not a level counts as trace.
Level LevelFromName(std::string_view name);

// How a level is written in a line.
enum class LevelForm {
  kLevel,       // "Error"
  kLev,         // "Err"
  kLEVEL,       // "ERROR"
  kLEV,         // "ERR"
  kLowerShort,  // "e"
};
std::string_view LevelText(Level level, LevelForm form);

}  // namespace framework::core::logging::logger
