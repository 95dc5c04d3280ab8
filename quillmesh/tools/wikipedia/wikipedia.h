// File: wikipedia.h
// The Wikipedia tool: searches the MediaWiki Action API of a language
// edition and returns the extracts of the top pages, concatenated.
//
//   auto wiki = wikipedia::New("my-agent/1.0");
//   auto text = wiki.Call(ctx, "Ada Lovelace");
//
// The tool keeps no mutable state; one value may serve several threads.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "quillmesh/callbacks/handler.h"
#include "quillmesh/httputil/http.h"
#include "quillmesh/tools/tool.h"

namespace quillmesh::tools::wikipedia {

inline constexpr std::string_view kDefaultURLPattern = "https://%s.wikipedia.org";

// "unexpected result from wikipedia api".
const lang::error& ErrUnexpectedAPIResult();

class Tool : public tools::Tool {
 public:
  std::shared_ptr<callbacks::Handler> CallbacksHandler;
  int TopK = 2;            // pages asked of the search
  int DocMaxChars = 2000;  // longest extract taken per page, in bytes
  std::string LanguageCode = "en";
  std::string UserAgent;
  std::shared_ptr<httputil::Doer> httpClient;  // null: the toolkit's default client
  // The API host: "%s" stands for LanguageCode; a pattern without it is taken as it is.
  std::string URLPattern = std::string(kDefaultURLPattern);

  // HandleToolStart; the search; HandleToolError with a failure, else
  // HandleToolEnd with the text. No hit gives "no wikipedia pages found".
  // Each extract is cut to DocMaxChars bytes at a character boundary.
  lang::Result<std::string> Call(const lang::Context& ctx, std::string_view input) override;
  std::string Description() const override;
  std::string Name() const override { return "Wikipedia"; }
};

using Option = std::function<void(Tool&)>;

// The API host pattern (default "https://%s.wikipedia.org").
Option WithURLPattern(std::string pattern);
Option WithHTTPClient(std::shared_ptr<httputil::Doer> client);

// A tool with the defaults and `user_agent`, the options applied in order.
Tool New(std::string user_agent, const std::vector<Option>& options = {});

}  // namespace quillmesh::tools::wikipedia
