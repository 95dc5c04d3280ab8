// File: object_diff.h
// The structural difference of two dynamic values: the list of changes that
// turn one into the other. Used to tell what changed between two cluster
// states, metric snapshots or pipeline configurations.
//
//   lang::Result<std::vector<util::Change>> d = util::DiffTwoObject(before, after);
//   if (d && d->empty()) ...   // nothing changed
//
// The rules:
// - maps compare key by key; a key present on one side only is one "create"
//   or "delete" of its whole value;
// - lists compare as collections (order does not count; duplicates do):
//   elements without an equal partner on the other side are compared by
//   their own positions: unmatched on both sides at one position is an
//   "update" there, unmatched on one side only a "create" or "delete"
//   ([1,2] to [1,3] updates "1"; ["a","b"] to ["b","c"] deletes "0" and
//   creates "1");
// - records compare field by field (path: the Go field names; an embedded
//   record adds its type name), and a record added or removed as a whole is
//   one change;
// - values of different kinds at the same path are one "update";
// - a null `a` (nothing before) reports every entry of a map `b` as created,
//   and any other `b` as one created value (likewise for a null `b`);
// - opaque native objects are equal only when they are the same object.
// Touches only its arguments; may run on any thread.
#pragma once

#include <string>
#include <vector>

#include "framework/core/lang/error.h"
#include "framework/core/lang/record.h"
#include "framework/core/lang/value.h"

namespace framework::core::util {

namespace lang = framework::core::lang;

inline constexpr std::string_view kChangeCreate = "create";
inline constexpr std::string_view kChangeUpdate = "update";
inline constexpr std::string_view kChangeDelete = "delete";

struct Change {
  std::string Type;               // "create", "update" or "delete"
  std::vector<std::string> Path;  // field names, map keys and list positions
  lang::Value From;               // the old value (null for a create)
  lang::Value To;                 // the new value (null for a delete)
};
DECLARE_RECORD(Change);

// The changes that turn `a` into `b`; equal values give an empty list. Every
// kind a Value holds can be compared, so no error is returned today; the
// error half stays for callers written against the fallible form.
lang::Result<std::vector<Change>> DiffTwoObject(const lang::Value& a, const lang::Value& b);

}  // namespace framework::core::util
