// File: filter.h
// The membership-filter interface and its registry. The filter registered
// last is the active one; filters are used through their own modules, so the
// facade offers registration only. The registry takes no lock: it is filled
// during module set-up (one thread) and only read afterwards.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "framework/core/lang/error.h"

namespace framework::core::filter {

namespace lang = framework::core::lang;

class Filter {
 public:
  virtual ~Filter() = default;
  virtual lang::error Add(std::string_view bucket, std::string_view key) = 0;
  // Whether the key was present before; adds it.
  virtual lang::Result<bool> CheckThenAdd(std::string_view bucket, std::string_view key) = 0;
  virtual lang::error Close() = 0;
  virtual lang::error Delete(std::string_view bucket, std::string_view key) = 0;
  virtual bool Exists(std::string_view bucket, std::string_view key) = 0;
  virtual lang::error Open() = 0;
};

using FilterPtr = std::shared_ptr<Filter>;

// Stores the filter under `name` and makes it active. A name already
// registered throws lang::Panic "filter with same name: %v already exists".
void Register(const std::string& name, FilterPtr filter);

// The active filter; null before any registration.
FilterPtr Active();

namespace internal {
// Empties the registry (tests only).
void ResetForTest();
}  // namespace internal

}  // namespace framework::core::filter
