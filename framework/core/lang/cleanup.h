// File: cleanup.h
// Go's defer for one scope: a Cleanup runs its function when it is
// destroyed, whether the scope ends normally or by an exception, unless
// Cancel was called first. It stays where it was made (no copy, no move).
//
//   FILE* f = fopen(path, "r");
//   lang::Cleanup close([&] { fclose(f); });
#pragma once

#include <utility>

namespace framework::core::lang {

template <class F>
class Cleanup {
 public:
  explicit Cleanup(F fn) : fn_(std::move(fn)) {}
  Cleanup(const Cleanup&) = delete;
  Cleanup& operator=(const Cleanup&) = delete;
  // The function must not throw: it may run while an exception unwinds.
  ~Cleanup() {
    if (armed_) fn_();
  }

  // The function will not run.
  void Cancel() { armed_ = false; }

 private:
  F fn_;
  bool armed_ = true;
};

template <class F>
Cleanup(F) -> Cleanup<F>;

}  // namespace framework::core::lang
