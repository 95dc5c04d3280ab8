// File: data_dir.h
// The data directory that the queue files live under (the disk queues'
// segments, the local copy of the queue configurations).
//
//   common::SetDataDir("/tmp/run1");         // a probe or a test
//   std::string dir = common::GetDataDir();  // "/tmp/run1"
//
// Both functions may run on any thread.
#pragma once

#include <string>

namespace framework::modules::queue::common {

// The directory given to SetDataDir, else the environment's
// (global::Env()->GetDataDir()).
std::string GetDataDir();
// Makes `dir` the data directory of every later path; "" goes back to the
// environment's.
void SetDataDir(std::string dir);

}  // namespace framework::modules::queue::common
