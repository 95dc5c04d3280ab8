/*
 * Turns byte counts into short texts in two styles: ByteSize picks the unit from the integer count
 * and rounds to one decimal, while FormatBytes divides step by step and truncates.
 */
#include "framework/core/util/byte_size.h"

#include <cmath>

#include "framework/core/lang/format.h"

namespace framework::core::util {

std::string ByteSize(uint64_t bytes) {
  constexpr uint64_t kKilo = 1ULL << 10, kMega = 1ULL << 20, kGiga = 1ULL << 30, kTera = 1ULL << 40;
  const char* unit = "";
  auto value = static_cast<float>(bytes);
  if (bytes >= kTera) {
    unit = "T";
    value = value / static_cast<float>(kTera);
  } else if (bytes >= kGiga) {
    unit = "G";
    value = value / static_cast<float>(kGiga);
  } else if (bytes >= kMega) {
    unit = "M";
    value = value / static_cast<float>(kMega);
  } else if (bytes >= kKilo) {
    unit = "K";
    value = value / static_cast<float>(kKilo);
  } else if (bytes == 0) {
    return "0";
  } else {
    unit = "B";
  }
  std::string text = lang::FormatFloat(static_cast<double>(value), 'f', 1, 32);
  if (text.ends_with(".0")) text.resize(text.size() - 2);
  return text + unit;
}

std::string FormatBytes(double size, int precision) {
  if (size <= 0) return "0b";
  static const char* const kUnits[] = {"b", "kb", "mb", "gb", "tb", "pb"};
  size_t unit = 0;
  // The second condition stops at the last unit, so 3 * 2^60 bytes stay "3072pb".
  while (size >= 1024 && unit + 1 < std::size(kUnits)) {
    size /= 1024;
    ++unit;
  }
  if (precision > 0) {
    double scale = std::pow(10.0, precision);
    // Cuts instead of rounding: 1.999 with precision 1 becomes 19.99, then 19, then 1.9.
    size = std::trunc(size * scale) / scale;
  } else {
    size = std::trunc(size);
  }
  return lang::FormatFloat(size, 'f', -1, 64) + kUnits[unit];
}

}  // namespace framework::core::util
