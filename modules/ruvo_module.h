// File: ruvo_module.h
// Ruvo, the server's own module ("ruvo", a user plugin): its set-up
// registers the ORM schemas of the server's ten stored records (and, on an
// engine without them, installs the analysis settings their mappings name),
// its start loads the integrations' allowed CORS origins, and its stop
// cancels assistant replies still being produced.
//
//   modules::RegisterRuvo();    // the entry point, at the program module's place
//
// Setup, Start and Stop run on the start-up or shutdown thread, one at a time;
// the module holds no state.
#pragma once

#include <string>

#include "framework/core/module/module.h"

namespace modules {

namespace lang = framework::core::lang;

class Ruvo final : public framework::core::module::Module {
 public:
  std::string Name() const override { return "ruvo"; }
  // The ten schemas "session" ... "mcp-server" with the suffix "-v2", in
  // their fixed order; then the analysis template when the engine lacks it.
  void Setup() override;
  // InitIntegrationOrigins (its store error is a panic); no error.
  lang::error Start() override;
  // Cancels the running replies; logs how many when any. No error.
  lang::error Stop() override;
};

// The index prefix of the server's records: `elastic.orm.index_prefix`,
// else "ruvo_".
std::string SetupIndexPrefix();

// Puts the legacy template `<prefix>analysis` from
// "<config dir>/setup/en-US/00-analysis.tpl" (rendered with
// SETUP_INDEX_PREFIX) through the replay engine when the system cluster has
// no such template. Failures are logged, never raised: the schemas' own
// creation reports what is missing.
void EnsureAnalysisTemplate();

// Registers Ruvo as a user plugin, the integration login method, the
// integration allow-origin check and the first-run setup routes. Call once.
void RegisterRuvo();

}  // namespace modules
