/*
 * Runs a keyword search over the internal documents as the context's user and turns the hits into
 * numbered text blocks. Call takes the user first, then queries, then renders. A missing user or a
 * failed search leaves by exception and not through the returned result, so callers have to be
 * ready for both.
 */
#include "modules/assistant/tools/enterprise_search_tool.h"

#include "framework/core/lang/format.h"
#include "framework/core/lang/json.h"
#include "framework/core/lang/log.h"
#include "framework/core/lang/panic.h"
#include "framework/core/orm/query_builder.h"
#include "framework/core/security/session_user.h"
#include "framework/core/util/strings.h"
#include "modules/document/search.h"

namespace modules::assistant::tools {

namespace {

namespace security = framework::core::security;
namespace orm = framework::core::orm;

// Logs the end of a call on every way out, a raised failure included.
struct EndOfCall {
  // A view, not a copy: the text must outlive this guard, which holds for the parameter of Call.
  std::string_view query;
  ~EndOfCall() { LOG_TRACE("end call EnterpriseSearchTool:", query); }
};

}  // namespace

std::string EnterpriseSearchTool::Name() const { return "enterprise_search"; }

std::string EnterpriseSearchTool::Description() const {
  return "Search the organization's internal documents (the indexed datasources) for the given query.";
}

lang::Result<std::string> EnterpriseSearchTool::Call(const lang::Context& ctx, std::string_view query) {
  LOG_TRACE("start call EnterpriseSearchTool:", query);
  // Declared ahead of the first step that can throw, so the closing trace is written even then.
  EndOfCall end{query};
  security::UserPtr user = security::MustGetUserFromContext(&ctx);
  const std::string& userID = user->MustGetUserID();
  LOG_INFO("hit enterprise_search_tool, user: ", userID, ", query:", query);

  orm::QueryBuilder builder;
  std::vector<core::Document> docs;
  // An empty DatasourceIDs joins to an empty string, which sets no datasource restriction.
  auto found = document::QueryDocuments(ctx, builder, std::string(query),
                                        framework::core::util::JoinArray(DatasourceIDs, ","), "", "", "", "",
                                        std::string(document::kSearchTypeKeyword), 3, &docs);
  if (!found) throw lang::Panic(found.error());

  std::vector<std::string> items;
  for (size_t i = 0; i < docs.size(); i++) {
    LOG_INFO("result[", i, "]:", docs[i].Title);
    // Numbering starts at 1, and the block ends in a line break, so the separator below leaves a
    // blank line before its dashes.
    items.push_back(lang::Sprintf("[Result %d]\nTitle: %s\nID: %s\nURL: %s\nContent: %s\n", i + 1, docs[i].Title,
                                  docs[i].ID, docs[i].URL, docs[i].Content));
  }
  if (lang::DebugMode()) {
    lang::List list;
    for (const std::string& item : items) list.push_back(lang::Value(item));
    std::string json;
    if (!lang::json::Write(json, lang::Value(std::move(list)))) LOG_TRACE(json);
  }
  // No hits join to an empty string, which is a normal result.
  return framework::core::util::JoinArray(items, "\n---\n");
}

}  // namespace modules::assistant::tools
