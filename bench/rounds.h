// File: rounds.h
// Interleaved rounds for side-by-side benchmarks: a round measures our side
// and the peer one after the other, and the next round swaps which goes
// first, so load from elsewhere on the machine hits both alike. Pairs report
// the median of each side over the rounds.
//
//   PairResult r = RunPair(5, [&](bool ours) { return ours ? TimeOurs() : TimePeer(); });
//   std::printf("%.2f %.2f  %s\n", Median(r.ours), Median(r.peer), Rounds(r, "%.2f/%.2f").c_str());
#pragma once

#include <algorithm>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

namespace bench {

inline double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

struct PairResult {
  std::vector<double> ours, peer;  // per round
};

// Runs `rounds` rounds of measure(ours) and measure(peer), ours first in the
// even rounds and second in the odd ones.
inline PairResult RunPair(int rounds, const std::function<double(bool ours)>& measure) {
  PairResult r;
  for (int i = 0; i < rounds; ++i) {
    if (i % 2 == 0) {
      r.ours.push_back(measure(true));
      r.peer.push_back(measure(false));
    } else {
      r.peer.push_back(measure(false));
      r.ours.push_back(measure(true));
    }
  }
  return r;
}

// Every round as "ours/peer" pairs printed with `fmt` (two doubles).
inline std::string Rounds(const PairResult& r, const char* fmt) {
  std::string s;
  char buf[64];
  for (size_t i = 0; i < r.ours.size(); ++i) {
    std::snprintf(buf, sizeof buf, fmt, r.ours[i], r.peer[i]);
    if (i) s += "  ";
    s += buf;
  }
  return s;
}

}  // namespace bench
