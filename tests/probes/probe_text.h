// File: probe_text.h
// What the probes that read their input from stdin and print JSON share:
// the whole of stdin, a failure that ends the probe with its text, and the
// JSON text of a value.
//
//   lang::Value v = Parse(probes::ReadStdin());
//   std::printf("%s\n", probes::JSONOf(v).c_str());   // a write error throws probes::Failure
#pragma once

#include <iostream>
#include <iterator>
#include <string>

#include "framework/core/lang/json.h"

namespace probes {

// Thrown to end the probe with `text` on stderr and exit status 1.
struct Failure {
  std::string text;
};

inline std::string ReadStdin() {
  return std::string((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
}

inline std::string JSONOf(const framework::core::lang::Value& v) {
  std::string out;
  if (framework::core::lang::error err = framework::core::lang::json::Write(out, v)) throw Failure{err.Error()};
  return out;
}

}  // namespace probes
