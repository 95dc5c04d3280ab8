/*
 * Runs one search per call and reports its course to an optional callbacks handler. A search that
 * finds nothing is turned into ordinary output text, so a caller sees a failed result just for the
 * client's other errors. A new tool gets its client first, and the options then change that client
 * through client().
 */
#include "quillmesh/tools/duckduckgo/duckduckgo.h"

namespace quillmesh::tools::duckduckgo {

lang::Result<std::string> Tool::Call(const lang::Context& ctx, std::string_view input) {
  if (CallbacksHandler) CallbacksHandler->HandleToolStart(ctx, input);
  auto text = client_.Search(ctx, input);
  if (!text) {
    // Tested before HandleToolError is reached, so an empty search raises neither the error nor
    // the end event: the handler sees the start alone.
    if (lang::Is(text.error(), internal::ErrNoGoodResult())) return "No good DuckDuckGo Search Results was found";
    if (CallbacksHandler) CallbacksHandler->HandleToolError(ctx, text.error());
    return lang::Fail(text.error());
  }
  if (CallbacksHandler) CallbacksHandler->HandleToolEnd(ctx, *text);
  return *text;
}

std::string Tool::Description() const {
  return "A wrapper around DuckDuckGo Search. A free search alternative to Google.\n"
         "Useful for when you need to answer questions about current events or find specific web pages.\n"
         "Input should be a plain-text search query string (not JSON), e.g. latest Go release notes.\n"
         "Returns results as plain text, each formatted as:\n"
         "  Title: <page title>\n"
         "  Description: <short snippet>\n"
         "  URL: <link>";
}

Option WithBaseURL(std::string url) {
  return [url = std::move(url)](Tool& t) { t.client().SetBaseURL(url); };
}

std::shared_ptr<Tool> New(int max_results, std::string user_agent, const std::vector<Option>& options) {
  auto tool = std::make_shared<Tool>(internal::New(max_results, std::move(user_agent)));
  for (const Option& o : options) o(*tool);
  return tool;
}

}  // namespace quillmesh::tools::duckduckgo
