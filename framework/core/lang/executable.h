// File: executable.h
// Go's os.Executable: the path of the running program, read once from
// /proc/self/exe (links resolved), for the few places that look for files
// beside the program (its configuration, its assets, its service unit).
//
//   auto dir = lang::ExecutableDir();   // "/opt/ruvo"
#pragma once

#include <string>

#include "framework/core/lang/error.h"

namespace framework::core::lang {

// The program's path; the error "cannot read /proc/self/exe: <reason>".
Result<std::string> Executable();

// The directory of Executable().
Result<std::string> ExecutableDir();

}  // namespace framework::core::lang
