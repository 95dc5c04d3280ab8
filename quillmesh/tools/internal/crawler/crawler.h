// File: crawler.h
// A small web crawler over libcurl: visits addresses, runs a handler before
// each request (which may abort it) and handlers for the elements of each
// fetched HTML page that match a selector, in synchronous or asynchronous
// mode under a limit of requests in flight.
//
//   crawler::Collector c(ctx, {.Async = true, .UserAgent = "..."});
//   c.Limit({.DomainGlob = "*", .Parallelism = 2, .Delay = lang::Duration::Seconds(3)});
//   c.OnHTML("a[href]", [&](crawler::Element& e) { c.Visit(e.Request().AbsoluteURL(*e.Attr("href"))); });
//   c.Visit("https://example.com/");
//   c.Wait();
//
// Rules:
// - Only http and https; each connection's resolved address must pass
//   AddressAllowed (with Settings::AllowedNetworks), on every redirect too;
//   a refused address fails the visit with ErrAddressNotAllowed.
// - An address asked for before (also when that request was aborted or
//   failed) is refused with ErrAlreadyVisited. Every Visit starts at depth 1.
// - The limit rule gives Parallelism slots; a request holds one while it
//   runs and for Delay after it ends.
// - Bodies are read up to 10 MiB; element handlers see only pages whose
//   "Content-Type" mentions HTML; a status of 203 or above fails the visit
//   with its standard text ("Not Found").
// - Synchronous: Visit returns once the crawl it sets off is done, with the
//   error of its own fetch. Asynchronous: Visit queues and returns; up to
//   Parallelism worker threads run the requests and handlers.
// - When the context ends, transfers are aborted and queued requests
//   dropped; Wait (and the destructor) join every worker.
// Handlers may call Visit from any thread; the collector must outlive them.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "framework/core/lang/context.h"
#include "framework/core/lang/duration.h"
#include "framework/core/lang/error.h"
#include "framework/core/util/url.h"
#include "quillmesh/tools/internal/crawler/networks.h"
#include "quillmesh/tools/internal/htmlquery/document.h"

namespace quillmesh::tools::internal::crawler {

namespace util = framework::core::util;

// "URL already visited", "address not allowed".
const lang::error& ErrAlreadyVisited();
const lang::error& ErrAddressNotAllowed();

inline constexpr size_t kMaxBodySize = 10 << 20;

struct Settings {
  int MaxDepth = 0;  // 0: none
  bool Async = false;
  std::string UserAgent;  // empty: the crawler's own
  std::vector<Network> AllowedNetworks;
};

struct LimitRule {
  std::string DomainGlob;  // "*" for every host
  int Parallelism = 1;
  lang::Duration Delay;
};

class Request {
 public:
  Request(util::URL url, int depth) : url_(std::move(url)), depth_(depth) {}
  // The address (after redirects, once fetched).
  const util::URL& URL() const { return url_; }
  int Depth() const { return depth_; }
  // Called from the request handler: nothing is fetched, and it is no error.
  void Abort() { aborted_ = true; }
  bool Aborted() const { return aborted_; }
  // `href` resolved against the page (its "base" element counts), without
  // fragment; "" for a fragment-only href or one that does not parse.
  std::string AbsoluteURL(std::string_view href) const;

 private:
  friend class Collector;
  util::URL url_;
  std::optional<util::URL> base_;
  int depth_;
  bool aborted_ = false;
};

class Element {
 public:
  Element(const crawler::Request& request, htmlquery::Node node) : request_(request), node_(std::move(node)) {}
  const crawler::Request& Request() const { return request_; }
  std::optional<std::string> Attr(std::string_view name) const { return node_.Attr(name); }
  // The text of the matching elements below, joined.
  std::string ChildText(const htmlquery::Selector& selector) const;
  // The attribute of the first matching element below ("" when none).
  std::string ChildAttr(const htmlquery::Selector& selector, std::string_view name) const;
  void ForEach(const htmlquery::Selector& selector, const std::function<void(Element&)>& fn) const;
  const htmlquery::Node& DOM() const { return node_; }

 private:
  const crawler::Request& request_;
  htmlquery::Node node_;
};

class Collector {
 public:
  Collector(lang::Context ctx, Settings settings);
  ~Collector();
  Collector(const Collector&) = delete;
  Collector& operator=(const Collector&) = delete;

  // Sets the limit rule (an empty glob fails with "domain glob must not be empty").
  lang::error Limit(const LimitRule& rule);
  void OnRequest(std::function<void(Request&)> handler);
  void OnHTML(htmlquery::Selector selector, std::function<void(Element&)> handler);

  lang::error Visit(std::string_view address);
  // Returns when every request and handler of the crawl has finished.
  void Wait();

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace quillmesh::tools::internal::crawler
