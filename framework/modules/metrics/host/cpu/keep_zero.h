// File: keep_zero.h
// KeepZero: a number whose JSON always has a decimal point. A value with no
// fractional part is written with one decimal ("0.0", "3.0"); any other in
// the shortest form that reads back to the same 32-bit float ("12.5").
#pragma once

#include <string>

#include "framework/core/lang/record.h"

namespace framework::modules::metrics::host::cpu {

namespace lang = framework::core::lang;

struct KeepZero {
  double value = 0;
  // The JSON text described above.
  std::string MarshalJSON() const;
};

}  // namespace framework::modules::metrics::host::cpu

template <>
struct framework::core::lang::TypeTraits<framework::modules::metrics::host::cpu::KeepZero, void> {
  static const framework::core::lang::TypeInfo& Get();
};
