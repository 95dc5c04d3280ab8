// File: connection_check.h
// The connection checks of the connectors that can test their settings
// cheaply, without a sync: each registers one under its processor name, and
// the datasource API runs it for "Test connection".
//
//   core::RegisterConnectionCheck("postgresql", [](const auto& ctx, const auto& c, const auto& ds) {
//     return OpenAndPing(ctx, c, ds);   // nullptr: the settings reach the peer
//   });
//   if (const core::ConnectionCheck* check = core::FindConnectionCheck(name)) err = (*check)(ctx, c, ds);
//
// A check finishes within a few seconds (it holds a request thread) and
// reports why it failed in words a person can act on, never a secret.
// Register before serving; finding is safe from any thread.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "core/datasource.h"
#include "framework/core/lang/context.h"
#include "framework/core/lang/error.h"

namespace core {

using ConnectionCheck = std::function<framework::core::lang::error(
    const framework::core::lang::Context& ctx, const Connector& connector, const DataSource& datasource)>;

// Registers (or replaces) the check of the processor `processorName`.
void RegisterConnectionCheck(std::string processorName, ConnectionCheck check);

// The check of the processor, or nullptr when it cannot be tested.
const ConnectionCheck* FindConnectionCheck(std::string_view processorName);

}  // namespace core
