/*
 * Builds a resolver that looks up the process's key store on each call instead of holding on to
 * it, so a store replaced by the reload loop is used from then on.
 */
#include "framework/core/keystore/resolver.h"

#include "framework/core/keystore/keystore.h"
#include "framework/lib/cfgtree/errors.h"
#include "framework/lib/cfgtree/parse/parse.h"

namespace framework::core::keystore {

namespace {
constexpr std::string_view kPrefix = "keystore.";
}

lang::Result<cfgtree::Resolver> GetVariableResolver() {
  return cfgtree::Resolver([](const std::string& name) -> lang::Result<cfgtree::Resolved> {
    if (name.size() < kPrefix.size() || name.compare(0, kPrefix.size(), kPrefix) != 0) {
      return lang::Fail(cfgtree::ReasonMissingField);
    }
    auto ks = GetOrInitKeystore();
    if (!ks) return lang::Fail(ks.error());
    // Cuts the nine characters of the prefix: "keystore.db" looks up "db".
    auto secret = (*ks)->Retrieve(std::string_view(name).substr(kPrefix.size()));
    return cfgtree::Resolved{secret ? *secret : std::string(), cfgtree::parse::LiteralParseConfig};
  });
}

}  // namespace framework::core::keystore
