/*
 * Serves the logging settings over HTTP. A read answers with a copy of the settings in force, and
 * a write decodes the body into a new record and hands it to the logger. The two meet only in the
 * logger's current record, since the handler holds nothing itself.
 */
#include <memory>

#include "framework/core/global/global.h"
#include "framework/core/lang/json.h"
#include "framework/core/lang/log.h"
#include "framework/core/lang/panic.h"
#include "framework/core/logging/logger/format.h"
#include "framework/core/logging/logger/setup.h"
#include "framework/core/util/mapstr.h"
#include "framework/modules/api/api_module.h"

namespace framework::modules::api {

namespace {
namespace global = framework::core::global;
namespace logger = framework::core::logging::logger;
namespace util = framework::core::util;
}  // namespace

// A method other than GET, PUT or POST falls through to the end and leaves the reply untouched.
void LoggingSettingAction(httpserver::ResponseWriter& w, httpserver::Request& r) {
  const std::string& method = r.Method;
  if (method == "GET") {
    std::shared_ptr<logger::LoggingConfig> current = logger::GetLoggingConfig();
    if (!current) return coreapi::WriteError(w, "config not available", 500);
    // The record keeps an empty format; the line format in force is the
    // built-in one then, and that is what is shown.
    logger::LoggingConfig shown = *current;
    // Filled in on the copy, since `current` points to the record in force and writing through it
    // would change the live settings.
    if (shown.LogFormat.empty()) shown.LogFormat = std::string(logger::kDefaultFormat);
    return coreapi::WriteJSON(w, shown, 200);
  }
  if (method == "PUT" || method == "POST") {
    lang::Result<std::string> body = coreapi::GetRawBody(r);
    if (!body) throw lang::Panic(body.error());
    // Decoding into a new record gives every field the body omits its default. It also keeps a
    // body that fails to decode away from the settings in force.
    auto next = std::make_shared<logger::LoggingConfig>();
    if (lang::error err = lang::json::Decode(*body, *next)) throw lang::Panic(err);
    LOG_DEBUG("receive new settings:", *body);
    auto e = global::Env();
    logger::SetLogging(next, e->GetAppLowercaseName(), e->GetLogDir());
    return coreapi::WriteJSON(w, util::MapStr{{"success", true}}, 200);
  }
}

}  // namespace framework::modules::api
