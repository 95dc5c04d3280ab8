// File: scoped_env.h
// Test-only: sets or unsets one environment variable for the life of an
// object and puts back what was there before.
//
//   testing::ScopedEnv host("OLLAMA_HOST", "h:1234");   // nullptr unsets
#pragma once

#include <optional>
#include <string>

namespace framework::core::util::testing {

// Not thread-safe (the environment is process-wide): for single-threaded
// stretches of a test.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

}  // namespace framework::core::util::testing
