/*
 * Ranks key statistics in place and trims the list to a requested length, and describes the
 * records that carry it.
 */
#include "framework/plugins/badger/key_stats.h"

#include <algorithm>

namespace framework::plugins::badger {

void SortAndCut(std::vector<KeyStats>& stats, const std::string& sort, int size) {
  if (sort == "size") {
    std::stable_sort(stats.begin(), stats.end(), BySize());
  } else {
    std::stable_sort(stats.begin(), stats.end(), ByCount());
  }
  // Clamped before the cast, since -1 as a size_t would be huge and keep the whole list.
  const size_t keep = size < 0 ? 0 : static_cast<size_t>(size);
  if (stats.size() > keep) stats.resize(keep);
}

DESCRIBE_RECORD(KeyStats, NO_BASES, (Key, ""), (Count, ""), (Size, ""));

DESCRIBE_RECORD(KeyStatsReply, NO_BASES, (Total, R"(json:"total")"), (TopHits, R"(json:"top_hits")"));

}  // namespace framework::plugins::badger
