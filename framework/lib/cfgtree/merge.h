// File: merge.h
// Turning program values into trees (normalising) and merging trees.
// Program values are lang::Values: maps and MapStrs, lists, described
// records, trees (ConfigValue), booleans, integers of every width, floats,
// texts, durations (as their text form, "1m30s") and null.
#pragma once

#include "framework/core/lang/error.h"
#include "framework/core/lang/value.h"
#include "framework/lib/cfgtree/config.h"
#include "framework/lib/cfgtree/options.h"
#include "framework/lib/cfgtree/tags.h"

namespace framework::lib::cfgtree {

// A tree for a top-level value (map, list, record or tree); a tree is
// returned itself, not copied.
lang::Result<ConfigPtr> normalize(options& opts, const lang::Value& from);
// One value placed under `ctx`, with the options' metadata.
lang::Result<valuePtr> normalizeValue(options& opts, const tagOptions& tag, const context& ctx,
                                      const lang::Value& v);
// Merges `from` into `to` (dictionary part, then array part).
lang::error mergeConfig(options& opts, const ConfigPtr& to, const ConfigPtr& from);

}  // namespace framework::lib::cfgtree
