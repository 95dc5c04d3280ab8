// File: mapstr_path.h
// A dotted-path read of a MapStr for callers that answer a default on a
// miss: it walks as MapStr::GetValue does but builds no error (GetValue's
// error carries text and a stack, worth it only where it is returned).
//
//   util::ValueFound v = util::FindPath(doc, "host.name");
//   if (v.found) ...
//
// Pure; as thread-safe as reading the map.
#pragma once

#include <string_view>

#include "framework/core/util/mapstr.h"

namespace framework::core::util {

// The value GetValue answers for the path; found is false where it fails.
ValueFound FindPath(const MapStr& m, std::string_view path);

}  // namespace framework::core::util
