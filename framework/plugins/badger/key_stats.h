// File: key_stats.h
// KeyStats: how often a key was met and how many value bytes it holds, as
// "/badger/stats" lists them, with the two orders of that list.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "framework/core/lang/record.h"

namespace framework::plugins::badger {

struct KeyStats {
  std::string Key;
  int Count = 0;
  int64_t Size = 0;
};
DECLARE_RECORD(KeyStats);

// The two orders: descending Count, descending Size.
struct ByCount {
  bool operator()(const KeyStats& a, const KeyStats& b) const { return a.Count > b.Count; }
};
struct BySize {
  bool operator()(const KeyStats& a, const KeyStats& b) const { return a.Size > b.Size; }
};

// The body of "/badger/stats"; top_hits null when nothing is listed.
struct KeyStatsReply {
  int64_t Total = 0;
  std::optional<std::vector<KeyStats>> TopHits;
};
DECLARE_RECORD(KeyStatsReply);

// Sorts by Size when `sort` is "size", else by Count (keys of equal rank
// keep their order), and keeps the first `size` entries (none for a
// negative size).
void SortAndCut(std::vector<KeyStats>& stats, const std::string& sort, int size);

}  // namespace framework::plugins::badger
