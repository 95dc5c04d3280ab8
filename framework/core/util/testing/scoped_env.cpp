/*
 * Saves one environment variable, overrides it, and restores it on destruction.
 */
#include "framework/core/util/testing/scoped_env.h"

#include <stdlib.h>

namespace framework::core::util::testing {

ScopedEnv::ScopedEnv(const char* name, const char* value) : name_(name) {
  // Copied before setenv, which may invalidate the pointer; an old_ without a value means unset,
  // not empty.
  if (const char* old = getenv(name)) old_ = old;
  if (value) {
    setenv(name, value, 1);
  } else {
    unsetenv(name);
  }
}

ScopedEnv::~ScopedEnv() {
  if (old_) {
    setenv(name_.c_str(), old_->c_str(), 1);
  } else {
    unsetenv(name_.c_str());
  }
}

}  // namespace framework::core::util::testing
