// File: errors.h
// The connectors' coded error, so that code deep inside a crawl can tell a
// cancellation (code 3) from a real failure, and the two settings readers
// that unpack a connector's or a datasource's connector settings into a
// connector's own configuration record without raising.
//
//   if (lang::error err = connectors::CheckContextDone(ctx)) return err;   // code 3
//   if (connectors::ResolveCode(err) == connectors::kCodeCanceled) ...
//
//   MyConfig cfg;                       // defaults first: unnamed fields keep them
//   if (auto err = connectors::ParseConnectorConfigure(&c, &ds, &cfg)) return err;
//
// Values are immutable; every function may be called from any thread.
#pragma once

#include <cstdint>
#include <string>

#include "core/datasource.h"
#include "framework/core/config/config.h"
#include "framework/core/errors/errors.h"
#include "framework/core/lang/context.h"
#include "framework/core/lang/error.h"

namespace plugins::connectors {

namespace lang = framework::core::lang;
namespace config = framework::core::config;

using ErrorCode = framework::core::errors::ErrorCode;

// The framework's code of an error that carries none of its own.
inline constexpr ErrorCode kCodeDefault = 1;
// A cancelled context (CheckContextDone).
inline constexpr ErrorCode kCodeCanceled = 3;

// A cause with an application code and a message; its text is "%s: %v"
// (message, cause). Named `Error` through the alias below (a C++ class
// cannot have a member function of its own name, and the error interface
// wants one called Error).
class ConnectorError final : public lang::ErrorObject {
 public:
  ConnectorError(lang::error cause, ErrorCode code, std::string msg)
      : cause_(std::move(cause)), code_(code), msg_(std::move(msg)) {}

  std::string Error() const override;
  std::string TypeName() const override { return "*connectors.Error"; }
  // The cause is the wrapped error, so lang::Is / lang::As see through.
  std::span<const lang::error> Unwrap() const override { return {&cause_, cause_ ? size_t{1} : size_t{0}}; }

  const lang::error& Cause() const { return cause_; }
  ErrorCode Code() const { return code_; }

 private:
  lang::error cause_;
  ErrorCode code_;
  std::string msg_;
};
using Error = ConnectorError;

lang::error NewError(lang::error cause, ErrorCode code, std::string msg);

// Without waiting: an Error with the context's own error, code 3 and the
// message "context canceled" when the context is done; else none.
lang::error CheckContextDone(const lang::Context& ctx);

// The code of the first connectors Error found along the chains of wrapped
// errors and causes; kCodeDefault when there is none (or no error).
ErrorCode ResolveCode(const lang::error& err);

// The connector's own settings (`config` of the record). Errors: "invalid
// connector or datasource config" (null connector), "Create config from
// connector [%s] failed: ...", "Unpack config for connector [%s] failed: ...".
template <class T>
lang::error ParseConnectorBaseConfigure(const core::Connector* connector, T* target);

// The datasource's connector settings (`connector.config`). Errors: "invalid
// connector or datasource config" (either missing), "Create config from
// datasource [%s] failed: ...", "Unpack config for datasource [%s] failed: ...".
template <class T>
lang::error ParseConnectorConfigure(const core::Connector* connector, const core::DataSource* datasource, T* target);

namespace internal {
lang::Result<config::Config> ConnectorTree(const core::Connector* connector);
lang::Result<config::Config> DatasourceTree(const core::Connector* connector, const core::DataSource* datasource);
lang::error UnpackFailed(const lang::error& err, std::string_view what, const std::string& name);
}  // namespace internal

template <class T>
lang::error ParseConnectorBaseConfigure(const core::Connector* connector, T* target) {
  lang::Result<config::Config> tree = internal::ConnectorTree(connector);
  if (!tree) return tree.error();
  return internal::UnpackFailed(tree->Unpack(target), "connector", connector->Name);
}

template <class T>
lang::error ParseConnectorConfigure(const core::Connector* connector, const core::DataSource* datasource, T* target) {
  lang::Result<config::Config> tree = internal::DatasourceTree(connector, datasource);
  if (!tree) return tree.error();
  return internal::UnpackFailed(tree->Unpack(target), "datasource", datasource->Name);
}

}  // namespace plugins::connectors
