// File: progress.h
// The switch for terminal progress bars (configuration section
// "progress_bar", key `enabled`, default false) and Stop, which finishes and
// forgets the registered bars. Nothing in the system registers bars yet, so
// Stop in practice only clears.
//
// The configuration loading calls SetConfig once the section is known (an
// absent or undecodable section means disabled). Safe from any thread.
#pragma once

#include <cstdint>
#include <string>

namespace framework::core::progress {

// The "progress_bar" section.
struct ProgressBarConfig {
  bool Enabled = false;
};

void SetConfig(const ProgressBarConfig& cfg);
// Whether progress bars are enabled.
bool ShowProgress();
// A bar with a name and total; Register adds it, Increment advances it.
void Register(const std::string& name, int64_t total);
void Increment(const std::string& name, int64_t n);
// When enabled: finishes every unfinished bar whose recorded total matches
// its own, stops the bar pool and forgets all bars. Disabled: nothing.
void Stop();
// The number of registered bars (for tests and status).
size_t BarCount();

}  // namespace framework::core::progress
