// File: stats.h
// Statistics of all pools, for the stats module's "pool" section and its
// buffer-dump API. All numbers are unsigned 32-bit values.
#pragma once

#include "framework/core/lang/value.h"

namespace framework::lib::bytepool {

namespace lang = ::framework::core::lang;

// {"bytes": {<tag>: {...}, "_all": {...}}, "objects": {<tag>: {...}}}.
// "bytes" holds one entry per tagged pool with a non-zero counter: the
// non-zero values among "allocated", "acquired", "returned", "dropped",
// "inuse", "invalid", "pool_size" (measured afresh, which also refreshes the
// pool's byte size) and "pool_items"; "_all" holds the totals of
// "pool_size" and "pool_items" over those pools (when non-zero). "objects"
// is present only when some object pool has a non-zero counter.
lang::Map BuffStats();

// Tag -> detailed dump of each tagged pool: the non-zero values among the
// counters above, "max_item_size", "default_item_size", "max_count" and
// "max_size", and always "items": "<ID>-<Used>-<seconds idle>" -> "<len>,<cap>".
lang::Map DumpBufferItemSize();

}  // namespace framework::lib::bytepool
