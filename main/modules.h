// File: modules.h
// The ruvo program's module list, shared by the entry point and the probes
// that start the whole server (framework_serve, dq_probe). The framework
// registers only its own modules (framework::app::RegisterModules); this
// list adds the program's packages from modules/ and plugins/.
#pragma once

namespace ruvo {

// Registers the framework's modules, then the program's modules, the
// connectors, their sync dispatcher and the document processors. Call once,
// from the set-up function given to App::Setup, before module::Start.
void RegisterModules();

}  // namespace ruvo
