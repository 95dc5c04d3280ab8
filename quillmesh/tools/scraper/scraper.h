// File: scraper.h
// The web scraper tool: reads the page an address names and returns its
// title, description and body as Markdown, and within the limits the pages
// on the same host that it links to, ending with the list of pages read.
//
//   auto s = scraper::New({scraper::WithMaxPages(1), scraper::WithAsync(false)});
//   auto text = s.Call(ctx, "https://example.com/");
//
// The scraper fetches what a model writes, so it never connects to the
// server's own networks (loopback, private, link-local, unspecified,
// multicast) unless WithAllowedNetworks admits them. Each Call makes its
// own crawler and state and joins every thread it started before it
// returns; the Scraper is not changed by calls.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "quillmesh/tools/internal/crawler/networks.h"
#include "quillmesh/tools/tool.h"

namespace quillmesh::tools::scraper {

// "scraper could not read URL, or scraping is not allowed for provided URL".
const lang::error& ErrScrapingFailed();

class Scraper : public tools::Tool {
 public:
  int MaxDepth = 1;
  int Parallels = 2;
  int64_t Delay = 3;  // seconds a request slot stays taken after its request
  std::vector<std::string> Blacklist = {"login", "signup", "signin", "register", "logout", "download", "redirect"};
  bool Async = true;
  int MaxPages = 0;  // 0 or less: no limit
  std::string ContentSelector;
  std::string UserAgent;
  std::vector<internal::crawler::Network> AllowedNetworks;

  lang::Result<std::string> Call(const lang::Context& ctx, std::string_view input) override;
  std::string Description() const override;
  std::string Name() const override { return "Web Scraper"; }
};

using Option = std::function<void(Scraper&)>;

Option WithMaxDepth(int depth);
Option WithDelay(int64_t seconds);
Option WithAsync(bool async);
Option WithMaxPages(int pages);
Option WithUserAgent(std::string user_agent);
// Networks the scraper may reach although they are the server's own (parse
// them with internal::crawler::ParseCIDR, "127.0.0.0/8").
Option WithAllowedNetworks(std::vector<internal::crawler::Network> networks);

// The address the scraper reads from an input: trimmed text; a JSON object
// of texts gives its "url", "URL" or "Url"; other text starting with "{" is
// searched for "https://" (then "http://") up to the first of '"', ' ', '}'
// and ',' that occurs.
std::string ExtractURL(std::string_view input);

// A scraper with the defaults, the options applied in order. Cannot fail.
Scraper New(const std::vector<Option>& options = {});

}  // namespace quillmesh::tools::scraper
