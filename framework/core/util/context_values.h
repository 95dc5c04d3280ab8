// File: context_values.h
// Small helpers for concurrent maps and request contexts.
//
//   // Work that outlives the request but needs its user:
//   lang::Context bg = util::CloneContextValues(req_ctx, kUserKey, kTraceKey);
#pragma once

#include <cstddef>

#include "framework/core/lang/context.h"

namespace framework::core::util {

// A concurrent map that can be walked: Range calls the visitor for each entry
// until it returns false.
template <class M>
concept RangeableMap = requires(const M& m) {
  m.Range([](const auto&, const auto&) { return true; });
};

// The number of entries of a concurrent map, counted by walking it.
template <RangeableMap M>
size_t MapLength(const M& m) {
  size_t n = 0;
  m.Range([&n](const auto&, const auto&) {
    ++n;
    return true;
  });
  return n;
}

namespace internal {
template <class T>
void CopyContextValue(const lang::Context& from, lang::Context& to, const lang::ContextKey<T>& key) {
  if (const T* v = from.Value(key)) to = lang::WithValue(to, key, *v);
}
}  // namespace internal

// A new root context (no deadline, never cancelled) carrying, for each key in
// order, the value `ctx` has for it; keys without a value are skipped.
template <class... T>
lang::Context CloneContextValues(const lang::Context& ctx, const lang::ContextKey<T>&... keys) {
  lang::Context out = lang::Background();
  (internal::CopyContextValue(ctx, out, keys), ...);
  return out;
}

}  // namespace framework::core::util
