// File: uri.h
// The parts of a Bolt address ("bolt+s://user:pw@host:7687/?k=v").
#pragma once

#include <string>
#include <string_view>

#include "framework/core/lang/error.h"

namespace framework::lib::bolt {

namespace lang = ::framework::core::lang;

struct Address {
  std::string Scheme;  // as given, lower-cased
  bool TLS = false;
  std::string Host;    // without brackets for IPv6
  std::string Port;    // "7687" when not given
};

// Errors: "bolt: invalid URI %q", "bolt: unsupported URI scheme %q" (the
// URI in them is RedactURI's form).
lang::Result<Address> ParseAddress(std::string_view uri);

}  // namespace framework::lib::bolt
