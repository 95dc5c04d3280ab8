// File: resolver.h
// The configuration resolver for `$[[keystore.<name>]]` references; the
// configuration loading registers it under the option name "keystore".
#pragma once

#include "framework/core/lang/error.h"
#include "framework/lib/cfgtree/config.h"

namespace framework::core::keystore {

namespace cfgtree = framework::lib::cfgtree;

// Names outside "keystore." are reported missing so that the other
// resolvers are asked; an opening failure of the key store is returned; an
// absent entry resolves to empty text; a found one to its bytes as plain
// text that is not parsed further.
lang::Result<cfgtree::Resolver> GetVariableResolver();

}  // namespace framework::core::keystore
