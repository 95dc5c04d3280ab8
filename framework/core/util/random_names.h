// File: random_names.h
// The built-in list of default names drawn by PickRandomName. Internal.
#pragma once

namespace framework::core::util::internal {

extern const char* const kDefaultNames;

}  // namespace framework::core::util::internal
