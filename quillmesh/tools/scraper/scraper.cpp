/*
 * Crawls a site from a start address and returns one text report: a block per page, then the
 * sorted list of visited URLs. Call pulls the address out of the input, checks it, and sets up a
 * collector whose handlers do the work: one caps requests, one turns each page into a block, one
 * follows links on the same host. The handlers share the output, the visited set and the request
 * count, each under its own mutex, and capture them by reference, so the collector must be waited
 * for before Call returns.
 */
#include "quillmesh/tools/scraper/scraper.h"

#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>

#include "framework/core/lang/format.h"
#include "framework/core/lang/json.h"
#include "framework/core/lang/strings.h"
#include "framework/core/util/strings.h"
#include "framework/core/util/url.h"
#include "quillmesh/tools/internal/crawler/crawler.h"
#include "quillmesh/tools/internal/htmlquery/document.h"
#include "quillmesh/tools/internal/markdown/markdown.h"

namespace quillmesh::tools::scraper {

namespace util = framework::core::util;
namespace json = framework::core::lang::json;
namespace crawler = internal::crawler;
namespace htmlquery = internal::htmlquery;

namespace {

// The general scraping error goes in as plain text, while %w makes the cause the wrapped error, so
// callers can match on the cause.
lang::error Wrapped(const lang::error& cause) { return lang::Errorf("%s: %w", ErrScrapingFailed().Error(), cause); }

// Go's url.ParseRequestURI: an absolute address or an absolute path.
lang::Result<util::URL> ParseRequestURI(std::string_view text) {
  // Without a scheme (letters, then letters, digits, "+-." up to ":") only an
  // absolute path will do; this is decided before anything else is parsed.
  bool scheme = false;
  // For "example.com/page" the scan stops at "/" with no scheme found, and the text is refused.
  // "localhost:8080" stops at the colon, counts as having a scheme, and goes on to ParseURL. A
  // leading digit or colon, or empty text, leaves scheme false.
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (letter || (i > 0 && ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.'))) continue;
    scheme = c == ':' && i > 0;
    break;
  }
  if (!scheme && !text.starts_with("/")) {
    return lang::Fail(lang::Errorf("parse %q: invalid URI for request", std::string(text)));
  }
  return util::ParseURL(text);
}

bool Blank(std::string_view s) { return util::TrimSpaces(s).empty(); }

// Whether the start address names a host the crawler must not reach, as far
// as can be told without resolving it (a name is checked when it connects).
bool RefusedLiteralHost(const util::URL& u, const std::vector<crawler::Network>& allowed) {
  std::string host = u.Hostname();
  // An absolute path such as "/x" passes ParseRequestURI without a host; it is not refused here.
  if (host.empty()) return false;
  const std::string lower = lang::ToLowerASCII(host);
  // These names are judged as the loopback address without resolving them, so they pass only if
  // the allowed networks admit it.
  if (lower == "localhost" || lower.ends_with(".localhost")) {
    return !crawler::AddressAllowed("127.0.0.1", allowed);
  }
  // A host that does not parse is taken for a name and let through here.
  auto net = crawler::ParseCIDR(host);
  return net && !crawler::AddressAllowed(host, allowed);
}

}  // namespace

// The function-local static is built once, on first use, even with concurrent callers.
const lang::error& ErrScrapingFailed() {
  static const lang::error e = lang::NewError("scraper could not read URL, or scraping is not allowed for provided URL");
  return e;
}

// Text that does not begin with "{" is returned trimmed. Otherwise the url keys are tried in
// order, skipping empty values, and then the raw text is searched, which also serves malformed
// JSON and other key names.
std::string ExtractURL(std::string_view input) {
  std::string text = util::TrimSpaces(input);
  if (!text.starts_with("{")) return text;
  std::map<std::string, std::string> members;
  if (!json::Decode(text, members)) {
    for (const char* key : {"url", "URL", "Url"}) {
      auto it = members.find(key);
      if (it != members.end() && !it->second.empty()) return util::TrimSpaces(it->second);
    }
  }
  size_t at = text.find("https://");
  if (at == std::string::npos) at = text.find("http://");
  if (at == std::string::npos) return text;
  std::string rest = text.substr(at);
  for (char delimiter : {'"', ' ', '}', ','}) {
    size_t cut = rest.find(delimiter);
    if (cut != std::string::npos) return rest.substr(0, cut);
  }
  return rest;
}

lang::Result<std::string> Scraper::Call(const lang::Context& ctx, std::string_view input) {
  // The handlers read this copy, so later changes to the scraper's settings do not affect a crawl
  // under way.
  const Scraper s = *this;
  const std::string address = ExtractURL(input);
  auto start = ParseRequestURI(address);
  if (!start) return lang::Fail(Wrapped(start.error()));
  if (RefusedLiteralHost(*start, s.AllowedNetworks)) return lang::Fail(Wrapped(crawler::ErrAddressNotAllowed()));

  crawler::Settings settings;
  settings.MaxDepth = s.MaxDepth;
  settings.Async = s.Async;
  settings.UserAgent = s.UserAgent;
  settings.AllowedNetworks = s.AllowedNetworks;
  crawler::Collector collector(ctx, settings);
  if (lang::error e = collector.Limit({"*", s.Parallels, lang::Duration::Seconds(s.Delay)})) {
    return lang::Fail(Wrapped(e));
  }

  std::mutex output_mu;
  std::string output;
  std::shared_mutex visited_mu;
  std::set<std::string> visited;
  std::set<std::string> listed;  // touched only by the start page's handler
  std::mutex count_mu;
  int count = 0;

  collector.OnRequest([&](crawler::Request& r) {
    if (ctx.Done()) {
      r.Abort();
      return;
    }
    // Zero or less means no cap. The count is of requests let through, not pages reported: with
    // MaxPages 2 the third request is aborted, and one that fails to load has still used its
    // place.
    if (s.MaxPages > 0) {
      std::lock_guard l(count_mu);
      if (count < s.MaxPages) {
        ++count;
      } else {
        r.Abort();
      }
    }
  });

  static const htmlquery::Selector kTitle = htmlquery::MustCompile("title");
  static const htmlquery::Selector kDescription = htmlquery::MustCompile("meta[name=description]");
  static const htmlquery::Selector kBody = htmlquery::MustCompile("body");
  static const htmlquery::Selector kHeadings = htmlquery::MustCompile("h1, h2, h3, h4, h5, h6");
  static const htmlquery::Selector kParagraphs = htmlquery::MustCompile("p");
  static const htmlquery::Selector kLinks = htmlquery::MustCompile("a");
  std::optional<htmlquery::Selector> content_selector;
  if (!s.ContentSelector.empty()) {
    // A selector that does not compile is dropped without an error, and pages then use their body.
    if (auto sel = htmlquery::Compile(s.ContentSelector)) content_selector = std::move(*sel);
  }

  collector.OnHTML(htmlquery::MustCompile("html"), [&](crawler::Element& e) {
    const util::URL& url = e.Request().URL();
    std::string page = url.String();
    {
      std::unique_lock l(visited_mu);
      // Testing and marking in one locked step means two responses with the same URL yield one
      // block.
      if (!visited.insert(page).second) return;
    }
    std::string block = "Page URL: " + page;
    if (std::string title = e.ChildText(kTitle); !title.empty()) block += "\nPage Title: " + title;
    if (std::string desc = e.ChildAttr(kDescription, "content"); !desc.empty()) block += "\nPage Description: " + desc;

    std::string content;
    bool chosen = false;
    if (content_selector) {
      if (htmlquery::Node n = e.DOM().SelectFirst(*content_selector); n.valid()) {
        content = n.InnerHTML();
        chosen = !Blank(content);
      }
    }
    // Reached when there is no content selector, it matches nothing, or its match is blank.
    if (!chosen) {
      htmlquery::Node body = e.DOM().SelectFirst(kBody);
      content = body.valid() ? body.InnerHTML() : e.DOM().InnerHTML();
    }
    auto md = internal::markdown::Convert(content, url.Scheme + "://" + url.Host);
    // When conversion fails or gives blank text, headings and paragraphs are taken from the whole
    // document, all headings first, so their relative order is lost.
    if (!md || Blank(*md)) {
      block += "\nHeaders:";
      for (const htmlquery::Node& h : e.DOM().Select(kHeadings)) block += "\n" + h.Text();
      block += "\nContent:";
      for (const htmlquery::Node& p : e.DOM().Select(kParagraphs)) block += "\n" + p.Text();
    } else {
      block += "\n\nPage Content (Markdown):\n" + *md;
    }
    // The page's URL must equal the extracted address character for character. Each href is listed
    // once, as written in the page, including links that are not followed.
    if (page == address) {
      for (const htmlquery::Node& a : e.DOM().Select(kLinks)) {
        std::string href = a.Attr("href").value_or("");
        if (href.empty() || !listed.insert(href).second) continue;
        block += "\nLink: " + href;
      }
    }
    // The block is built without this lock and appended in one go, so concurrent pages cannot
    // interleave their lines.
    std::lock_guard l(output_mu);
    if (!output.empty()) output += "\n\n";
    output += block;
  });

  collector.OnHTML(htmlquery::MustCompile("a[href]"), [&](crawler::Element& e) {
    std::string href = e.Attr("href").value_or("");
    std::string abs = e.Request().AbsoluteURL(href);
    if (abs.empty()) return;
    auto link = util::ParseURL(abs);
    if (!link || link->Hostname() != e.Request().URL().Hostname()) return;
    for (const std::string& b : s.Blacklist) {
      // Entries match anywhere in the path: "/login" also stops "/login-help", and an empty entry
      // stops every link.
      if (link->Path.find(b) != std::string::npos) return;
    }
    // Folds the spellings of the root page into one, so it is not fetched again under another
    // name. "/docs/index.html" is left alone.
    if (link->Path.empty() || link->Path == "/index.html") link->Path = "/";
    std::string text = link->String();
    {
      // Pages are marked when handled, not when requested, so this is an early skip; the insert in
      // the page handler decides. The lock ends before Visit, since a page handler running inside
      // that call needs it exclusively.
      std::shared_lock l(visited_mu);
      if (visited.contains(text)) return;
    }
    if (lang::error err = collector.Visit(text)) {
      std::lock_guard l(output_mu);
      output += lang::Sprintf("\nError following link %s: %v", href, err);
    }
  });

  lang::error err = collector.Visit(start->String());
  if (err && !ctx.Done()) {
    // Requests may still be running, and their handlers use this function's locals.
    collector.Wait();
    return lang::Fail(Wrapped(err));
  }
  collector.Wait();
  // Cancellation discards the partial output and returns the context's own error, unwrapped.
  if (ctx.Done()) return lang::Fail(ctx.Err());
  output += "\n\nScraped Links:";
  // No handler runs after Wait, so both are used without locks. The set yields the URLs in sorted
  // order.
  for (const std::string& v : visited) output += "\n" + v;
  return output;
}

// Asks for a plain URL, though ExtractURL also copes with JSON input.
std::string Scraper::Description() const {
  return "Web Scraper will scan a URL and return the content of the web page as Markdown.\n"
         "Useful for when you need to read the full text of a specific web page, including headings, lists, links, "
         "and tables.\n"
         "Input should be a plain-text HTTP(S) URL string (not JSON), e.g. https://example.com/page.\n"
         "Returns the page title, meta description, and the full page body converted to Markdown.";
}

Option WithMaxDepth(int depth) {
  return [depth](Scraper& s) { s.MaxDepth = depth; };
}
Option WithDelay(int64_t seconds) {
  return [seconds](Scraper& s) { s.Delay = seconds; };
}
Option WithAsync(bool async) {
  return [async](Scraper& s) { s.Async = async; };
}
Option WithMaxPages(int pages) {
  return [pages](Scraper& s) { s.MaxPages = pages; };
}
// The string is moved into the option but copied into the scraper, so one option can be applied to
// several scrapers.
Option WithUserAgent(std::string user_agent) {
  return [user_agent = std::move(user_agent)](Scraper& s) { s.UserAgent = user_agent; };
}
Option WithAllowedNetworks(std::vector<crawler::Network> networks) {
  return [networks = std::move(networks)](Scraper& s) { s.AllowedNetworks = networks; };
}

// Options run in the given order, so a later one overrides an earlier one for the same field.
Scraper New(const std::vector<Option>& options) {
  Scraper s;
  for (const Option& o : options) o(s);
  return s;
}

}  // namespace quillmesh::tools::scraper
