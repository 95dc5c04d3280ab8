/*
 * Wraps causes in errors that carry a code, finds such a code again later, and builds the
 * configuration trees that the header's templates unpack. CheckContextDone creates its error
 * through NewError, and ResolveCode leaves the search to FindError. The templates call a tree
 * builder first and UnpackFailed last, so null records are refused before their names are read. No
 * state is kept between calls.
 */
#include "plugins/connectors/errors.h"

#include "framework/core/lang/format.h"

namespace plugins::connectors {

namespace errors = framework::core::errors;

std::string ConnectorError::Error() const { return lang::Sprintf("%s: %v", msg_, cause_); }

lang::error NewError(lang::error cause, ErrorCode code, std::string msg) {
  return lang::error(std::make_shared<const ConnectorError>(std::move(cause), code, std::move(msg)));
}

lang::error CheckContextDone(const lang::Context& ctx) {
  if (!ctx.Done()) return nullptr;
  return NewError(ctx.Err(), kCodeCanceled, "context canceled");
}

namespace {

// Depth-first over both chains; the depth bound keeps a cyclic chain from
// looping.
const ConnectorError* FindError(const lang::error& err, int depth) {
  if (!err || depth > 64) return nullptr;
  // The outermost coded error wins: code 42 wrapped around a cancellation resolves to 42, not 3.
  if (auto* own = dynamic_cast<const ConnectorError*>(err.get())) return own;
  for (const lang::error& inner : err.get()->Unwrap()) {
    if (const ConnectorError* found = FindError(inner, depth + 1)) return found;
  }
  // Asked last, for errors that offer a cause through this interface, when nothing was found among
  // the unwrapped ones.
  if (auto* coded = dynamic_cast<const errors::causer*>(err.get())) return FindError(coded->Cause(), depth + 1);
  return nullptr;
}

}  // namespace

ErrorCode ResolveCode(const lang::error& err) {
  const ConnectorError* found = FindError(err, 0);
  return found ? found->Code() : kCodeDefault;
}

namespace internal {

lang::Result<config::Config> ConnectorTree(const core::Connector* connector) {
  if (connector == nullptr) return lang::Fail(errors::New("invalid connector or datasource config"));
  // The tree is built from a copy of the settings, which leaves the connector's own map as it was.
  lang::Map settings(connector->Config.begin(), connector->Config.end());
  lang::Result<config::Config> tree = config::NewConfigFrom(lang::Value(std::move(settings)));
  if (!tree) return lang::Fail(errors::Wrapf(tree.error(), "Create config from connector [%s] failed", connector->Name));
  return tree;
}

lang::Result<config::Config> DatasourceTree(const core::Connector* connector, const core::DataSource* datasource) {
  // The connector is required although only the datasource's settings are read below.
  if (connector == nullptr || datasource == nullptr) {
    return lang::Fail(errors::New("invalid connector or datasource config"));
  }
  lang::Result<config::Config> tree = config::NewConfigFrom(datasource->Connector.Config);
  if (!tree) {
    return lang::Fail(errors::Wrapf(tree.error(), "Create config from datasource [%s] failed", datasource->Name));
  }
  return tree;
}

lang::error UnpackFailed(const lang::error& err, std::string_view what, const std::string& name) {
  // No error in means no error out, so the templates can pass the result of Unpack straight
  // through.
  if (!err) return nullptr;
  return errors::Wrapf(err, "Unpack config for %s [%s] failed", what, name);
}

}  // namespace internal

}  // namespace plugins::connectors
