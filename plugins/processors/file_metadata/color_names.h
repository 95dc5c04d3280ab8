// File: color_names.h
// The names that dominant colours are stored under: twelve plain colour
// names, the nearest one to a colour by the CIE76 difference (Euclidean
// distance in CIE L*a*b*, D65 white point) after converting from sRGB.
//
//   mapHexToColorName("#FF8800");  // "orange"
//   mapHexToColorName("0f0");      // "green"
//
// Pure functions over a constant table: safe on any thread.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "framework/core/lang/error.h"

namespace plugins::processors::file_metadata {

namespace lang = framework::core::lang;

struct Lab {
  double L = 0, a = 0, b = 0;
};

// The CIE L*a*b* (D65) coordinates of an sRGB colour whose components are
// on a scale from 0 to 1.
Lab SRGBToLab(double r, double g, double b);

// The CIE76 colour difference: the Euclidean distance of the coordinates.
double DeltaE76(const Lab& x, const Lab& y);

// The name of the table colour nearest to a hex RGB colour ("#RRGGBB" or
// "#RGB", any case, the "#" optional); on equal distances the earlier name
// of the table wins. A text that is no such colour is an error ("invalid
// hex color %q").
lang::Result<std::string> mapHexToColorName(std::string_view hex);

namespace internal {

struct NamedLab {
  std::string_view name;
  Lab lab;
};

// The first entry of `table` at the smallest distance to `c`; "unknown"
// for an empty table.
std::string_view NearestName(const Lab& c, std::span<const NamedLab> table);

}  // namespace internal

}  // namespace plugins::processors::file_metadata
