// File: run_marks.h
// Run marks and the two overrun rules of the cluster module's periodic jobs.
// A mark is the start time of a job's run still under way (per cluster or
// per host); before each run the job asks its rule whether to go ahead.
//
//   RunMarks marks;
//   Overrun o = TolerantRule(marks.Get(id), interval, kHealthWarnings, name);
//   if (!o.run) return;
//   marks.Set(id, lang::Now());  ... marks.Delete(id);
//
// Threads: RunMarks may be used from any thread. The rules read the process
// clock (lang::Now), which tests replace.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "framework/core/lang/duration.h"

namespace framework::modules::elastic {

namespace lang = ::framework::core::lang;

// A concurrent map from job key to the start time of its running job.
class RunMarks {
 public:
  std::optional<lang::Time> Get(const std::string& key) const;
  void Set(const std::string& key, lang::Time start);
  void Delete(const std::string& key);
  void Clear();

 private:
  mutable std::mutex mu_;
  std::map<std::string, lang::Time> marks_;
};

// The two warning formats of a job: "%s" the name, "%v" the elapsed time.
struct OverrunWarnings {
  const char* skipping;  // the run is skipped
  const char* waiting;   // the run goes ahead anyway (", skip waiting")
};

// The decision for one tick and the warning logged for it (empty: none).
struct Overrun {
  bool run = true;
  std::string warning;
};

// More than twice the interval: run with the waiting warning; more than 3 s
// away from one interval: skip with a warning; else run silently.
Overrun TolerantRule(const std::optional<lang::Time>& mark, lang::Duration interval, const OverrunWarnings& w,
                     const std::string& name);
// Up to twice the interval: skip with a warning; else run with the waiting
// warning.
Overrun StrictRule(const std::optional<lang::Time>& mark, lang::Duration interval, const OverrunWarnings& w,
                   const std::string& name);
// Logs the decision's warning and answers whether to run.
bool ApplyOverrun(const Overrun& o);

// The interval of a task: the cluster's own when not empty, else the
// module's; a text that does not parse counts as 10 seconds.
lang::Duration TaskInterval(const std::string& clusterInterval, const std::string& moduleInterval);

}  // namespace framework::modules::elastic
