#include "framework/modules/metrics/host/cpu/keep_zero.h"

#include <cmath>
#include <cstdio>

#include "framework/core/lang/format.h"

namespace framework::modules::metrics::host::cpu {

std::string KeepZero::MarshalJSON() const {
  // JSON has no form for these; null keeps the document valid.
  if (!std::isfinite(value)) return "null";
  if (value == std::trunc(value)) {
    char buf[400];
    std::snprintf(buf, sizeof buf, "%.1f", value);
    return buf;
  }
  // Rounded to a 32-bit float a value may lose its fraction (244.00000000000003
  // is 244 there); it keeps its decimal point all the same, or a field's
  // first value could map it as an integer.
  std::string text = lang::FormatFloat(value, 'f', -1, 32);
  if (text.find('.') == std::string::npos) text += ".0";
  return text;
}

}  // namespace framework::modules::metrics::host::cpu

namespace framework::core::lang {

const TypeInfo& TypeTraits<framework::modules::metrics::host::cpu::KeepZero, void>::Get() {
  using framework::modules::metrics::host::cpu::KeepZero;
  static const TypeInfo info = [] {
    TypeInfo t;
    t.repr = Repr::Custom;
    t.kind = Kind::Float64;
    t.go_type = "cpu.KeepZero";
    t.to_value = [](const void* o) -> Value { return Value(static_cast<const KeepZero*>(o)->value); };
    t.from_value = [](void* o, const Value& v) -> error {
      return TypeOf<double>().from_value(&static_cast<KeepZero*>(o)->value, v);
    };
    t.is_zero = [](const void* o) -> bool { return static_cast<const KeepZero*>(o)->value == 0; };
    t.is_empty = t.is_zero;
    t.write_json = [](std::string& out, const void* o) { out += static_cast<const KeepZero*>(o)->MarshalJSON(); };
    t.to_string = [](const void* o) -> std::string {
      return FormatFloat(static_cast<const KeepZero*>(o)->value, 'g', -1, 64);
    };
    return t;
  }();
  return info;
}

}  // namespace framework::core::lang
