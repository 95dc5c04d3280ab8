// File: search.h
// What the search routes of the realm and of API tokens share: the ORM query
// of a request's URL arguments and body, and the reply that hands the
// engine's search answer on as it came.
#pragma once

#include <string>
#include <vector>

#include "framework/core/lang/error.h"
#include "framework/core/orm/orm.h"
#include "framework/core/orm/query_builder.h"
#include "framework/lib/httpserver/request.h"
#include "framework/lib/httpserver/response_writer.h"

namespace framework::modules::security {

namespace lang = framework::core::lang;
namespace orm = framework::core::orm;
namespace httpserver = framework::lib::httpserver;

// orm::NewQueryBuilderFromRequest over the request.
lang::Result<orm::QueryBuilder> QueryFromRequest(httpserver::Request& r, const std::vector<std::string>& defaultFields);
// The engine's answer with status 200.
void WriteSearchPayload(httpserver::ResponseWriter& w, const orm::SearchResult& result);

// A lower-case hexadecimal SHA-256 of the text.
std::string Fingerprint(std::string_view text);

}  // namespace framework::modules::security
