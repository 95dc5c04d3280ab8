/*
 * Turns feed URLs into documents. A run reads its datasource's settings, downloads the URLs one at
 * a time, parses the XML into feed items and hands Collect a document for each item. The RSS and
 * Atom readers fill the same item structure, so nothing after parsing depends on the format. Dates
 * go through one parser that yields a UTC time or nothing. A feed that fails is logged and the
 * loop moves on to the next.
 */
#include "plugins/connectors/rss/rss.h"

#include <libxml/parser.h>
#include <libxml/tree.h>

#include <array>
#include <cctype>
#include <chrono>
#include <memory>
#include <mutex>

#include "core/connector_document.h"
#include "framework/core/global/global.h"
#include "framework/core/lang/format.h"
#include "framework/core/lang/log.h"
#include "framework/core/lang/strings.h"
#include "framework/core/util/cert/crypto.h"
#include "framework/core/util/http/request.h"
#include "plugins/connectors/common/outbound_addresses.h"

namespace plugins::connectors::rss {

namespace global = framework::core::global;
namespace http = framework::core::util::http;
namespace cert = framework::core::util::cert;

DESCRIBE_RECORD(Config, NO_BASES, (Urls, R"(config:"urls" json:"urls")"));

namespace {

// Returns a view into the argument, so the caller's buffer must outlive it. For " ab " the start
// is 1 and the last kept index is 2, giving a length of 2 - 1 + 1 = 2. Blank input returns early
// because it has no start to count from.
std::string_view Trim(std::string_view s) {
  const size_t start = s.find_first_not_of(" \t\r\n");
  if (start == std::string_view::npos) return {};
  return s.substr(start, s.find_last_not_of(" \t\r\n") - start + 1);
}

// libxml2 stores a name without its declared prefix, so "creator" also finds dc:creator. The type
// test skips the text nodes that lie between elements.
bool Is(const xmlNode* node, std::string_view name) {
  return node->type == XML_ELEMENT_NODE && node->name != nullptr &&
         name == reinterpret_cast<const char*>(node->name);
}

bool InNamespace(const xmlNode* node, std::string_view href) {
  return node->ns != nullptr && node->ns->href != nullptr && href == reinterpret_cast<const char*>(node->ns->href);
}

std::string Text(const xmlNode* node) {
  // This is a newly allocated string holding the text of the node and its descendants. It is
  // copied into out before xmlFree releases it.
  xmlChar* content = xmlNodeGetContent(node);
  if (content == nullptr) return {};
  std::string out(Trim(reinterpret_cast<const char*>(content)));
  xmlFree(content);
  return out;
}

// A missing attribute and a blank one both come back empty, so callers need only test for
// emptiness.
std::string Attribute(const xmlNode* node, const char* name) {
  xmlChar* value = xmlGetProp(node, reinterpret_cast<const xmlChar*>(name));
  if (value == nullptr) return {};
  std::string out(Trim(reinterpret_cast<const char*>(value)));
  xmlFree(value);
  return out;
}

constexpr std::string_view kContentNS = "http://purl.org/rss/1.0/modules/content/";

// Makes one pass over the item's direct children. A repeated title, description or guid replaces
// the earlier value, while authors and categories pile up and blank ones are dropped.
FeedItem RSSItem(const xmlNode* item) {
  FeedItem out;
  for (const xmlNode* c = item->children; c != nullptr; c = c->next) {
    if (Is(c, "title")) {
      out.Title = Text(c);
    } else if (Is(c, "description")) {
      out.Description = Text(c);
    } else if (Is(c, "encoded") && InNamespace(c, kContentNS)) {
      // The namespace test keeps an "encoded" element of another vocabulary from being taken for
      // the full text.
      out.Content = Text(c);
    } else if (Is(c, "link") && out.Link.empty()) {
      out.Link = Text(c);
      // An Atom-style link inside an RSS item has no text and keeps its target in href. If that is
      // empty too, Link stays empty and a later link element gets its turn.
      if (out.Link.empty()) out.Link = Attribute(c, "href");
    } else if (Is(c, "guid")) {
      out.GUID = Text(c);
    } else if (Is(c, "pubDate") || (Is(c, "date") && !out.Published)) {
      // A pubDate replaces whatever time is there; a date element counts only while none is known.
      // After an unreadable pubDate, Published is empty again and a later date element can still
      // fill it.
      out.Published = ParseFeedTime(Text(c));
    } else if (Is(c, "author") || Is(c, "creator")) {
      if (std::string name = Text(c); !name.empty()) out.Authors.push_back(std::move(name));
    } else if (Is(c, "category")) {
      if (std::string name = Text(c); !name.empty()) out.Categories.push_back(std::move(name));
    }
  }
  return out;
}

FeedItem AtomEntry(const xmlNode* entry) {
  FeedItem out;
  std::string firstLink;
  for (const xmlNode* c = entry->children; c != nullptr; c = c->next) {
    if (Is(c, "title")) {
      out.Title = Text(c);
    } else if (Is(c, "summary")) {
      out.Description = Text(c);
    } else if (Is(c, "content")) {
      out.Content = Text(c);
    } else if (Is(c, "link")) {
      const std::string rel = Attribute(c, "rel");
      const std::string href = Attribute(c, "href");
      // Remembers the first target of whatever relation, as a fallback for entries that have no
      // alternate link.
      if (firstLink.empty()) firstLink = href;
      // Atom treats a link without rel as alternate. With rel="edit" first and a plain link
      // second, firstLink holds the edit address but Link gets the plain one.
      if (out.Link.empty() && (rel.empty() || rel == "alternate")) out.Link = href;
    } else if (Is(c, "id")) {
      out.GUID = Text(c);
    } else if (Is(c, "published")) {
      out.Published = ParseFeedTime(Text(c));
    } else if (Is(c, "updated")) {
      out.Updated = ParseFeedTime(Text(c));
    } else if (Is(c, "author")) {
      // An Atom author is a container that may also hold an email or uri, so only its name
      // children are read; the text of the whole element would run them together.
      for (const xmlNode* a = c->children; a != nullptr; a = a->next) {
        if (Is(a, "name")) {
          if (std::string name = Text(a); !name.empty()) out.Authors.push_back(std::move(name));
        }
      }
    } else if (Is(c, "category")) {
      if (std::string term = Attribute(c, "term"); !term.empty()) out.Categories.push_back(std::move(term));
    }
  }
  if (out.Link.empty()) out.Link = firstLink;
  return out;
}

// The read function chosen by the caller fixes the format. Items are appended in document order,
// so several channels in one document add up in the same feed.
void ItemsOf(const xmlNode* parent, std::string_view name, FeedItem (*read)(const xmlNode*), Feed& feed) {
  for (const xmlNode* c = parent->children; c != nullptr; c = c->next) {
    if (Is(c, name)) feed.Items.push_back(read(c));
  }
}

// Lets the unique_ptr in ParseFeed free the tree on its error returns as well as on success.
struct DocFree {
  void operator()(xmlDoc* doc) const { xmlFreeDoc(doc); }
};

// Fixed digits at s[pos..pos+n).
bool Digits(std::string_view s, size_t pos, size_t n, int& out) {
  // Checking the length first lets callers ask for digits in text that may be too short. The value
  // has no overflow check; callers ask for at most four digits.
  if (pos + n > s.size()) return false;
  out = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    // The cast is needed because isdigit is undefined for negative values, which a plain char can
    // hold for non-ASCII bytes.
    if (!std::isdigit(static_cast<unsigned char>(s[i]))) return false;
    out = out * 10 + (s[i] - '0');
  }
  return true;
}

// Splits on blanks.
std::vector<std::string_view> Fields(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && s[i] == ' ') ++i;
    size_t j = i;
    while (j < s.size() && s[j] != ' ') ++j;
    // Runs of blanks and a trailing blank produce no field, so callers can rely on fields being
    // non-empty.
    if (j > i) out.push_back(s.substr(i, j - i));
    i = j;
  }
  return out;
}

// The zone of RFC 822 (numeric or one of its names) in seconds east of UTC.
std::optional<int> ZoneOffset(std::string_view zone) {
  // For "-0530" hh is 5 and mm is 30, so the offset is 19800 seconds and the result is -19800.
  if (zone.size() == 5 && (zone[0] == '+' || zone[0] == '-')) {
    int hh = 0, mm = 0;
    if (!Digits(zone, 1, 2, hh) || !Digits(zone, 3, 2, mm) || mm > 59) return std::nullopt;
    const int offset = hh * 3600 + mm * 60;
    return zone[0] == '+' ? offset : -offset;
  }
  static constexpr std::pair<std::string_view, int> kNames[] = {
      {"UT", 0},       {"UTC", 0},      {"GMT", 0},      {"Z", 0},        {"EST", -5 * 3600}, {"EDT", -4 * 3600},
      {"CST", -6 * 3600}, {"CDT", -5 * 3600}, {"MST", -7 * 3600}, {"MDT", -6 * 3600}, {"PST", -8 * 3600},
      {"PDT", -7 * 3600}};
  for (const auto& [name, offset] : kNames) {
    // Names match in any letter case. An unlisted name gives no offset, and the caller then
    // rejects the whole date instead of assuming UTC.
    if (lang::EqualFoldASCII(zone, name)) return offset;
  }
  return std::nullopt;
}

std::optional<lang::Time> ParseRFC822(std::string_view text) {
  // Drops an optional weekday such as "Mon," without checking that it agrees with the date.
  if (size_t comma = text.find(','); comma != std::string_view::npos) text = text.substr(comma + 1);
  std::vector<std::string_view> f = Fields(text);
  // The fields are day, month, year, clock and an optional zone.
  if (f.size() < 4 || f.size() > 5) return std::nullopt;
  int day = 0, year = 0;
  if (f[0].size() > 2 || !Digits(f[0], 0, f[0].size(), day)) return std::nullopt;
  static constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                               "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  unsigned month = 0;
  for (unsigned m = 0; m < kMonths.size(); ++m) {
    // Only the first three letters are compared, so "January" passes as "Jan". The month stays 0
    // when nothing matches.
    if (lang::EqualFoldASCII(f[1].substr(0, 3), kMonths[m]) && f[1].size() >= 3) month = m + 1;
  }
  if (month == 0) return std::nullopt;
  if (f[2].size() == 4) {
    if (!Digits(f[2], 0, 4, year)) return std::nullopt;
  } else if (f[2].size() == 2) {
    if (!Digits(f[2], 0, 2, year)) return std::nullopt;
    // Two-digit years pivot at 50: 49 becomes 2049 and 50 becomes 1950.
    year += year < 50 ? 2000 : 1900;
  } else {
    return std::nullopt;
  }
  int hh = 0, mm = 0, ss = 0;
  const std::string_view clock = f[3];
  // The order matters: the size test has to come before clock[2] is read. Only hh:mm and hh:mm:ss
  // get through, by their lengths 5 and 8.
  if (!Digits(clock, 0, 2, hh) || clock.size() < 5 || clock[2] != ':' || !Digits(clock, 3, 2, mm)) {
    return std::nullopt;
  }
  if (clock.size() == 8) {
    if (clock[5] != ':' || !Digits(clock, 6, 2, ss)) return std::nullopt;
  } else if (clock.size() != 5) {
    return std::nullopt;
  }
  // Second 60 is let through for leap seconds; the sum below carries it into the next minute.
  if (hh > 23 || mm > 59 || ss > 60) return std::nullopt;
  // A date without a zone is read as UTC.
  int offset = 0;
  if (f.size() == 5) {
    std::optional<int> zone = ZoneOffset(f[4]);
    if (!zone) return std::nullopt;
    offset = *zone;
  }
  const std::chrono::year_month_day date{std::chrono::year(year), std::chrono::month(month),
                                         std::chrono::day(static_cast<unsigned>(day))};
  // Catches days the calendar lacks, such as 31 Feb or day 0, which the digit checks let through.
  if (!date.ok()) return std::nullopt;
  // Subtracting the offset turns local time into UTC: 15:04 EST has offset -18000 and becomes
  // 20:04.
  return std::chrono::time_point_cast<lang::Time::duration>(
      std::chrono::sys_days(date) + std::chrono::hours(hh) + std::chrono::minutes(mm) + std::chrono::seconds(ss) -
      std::chrono::seconds(offset));
}

}  // namespace

std::optional<lang::Time> ParseFeedTime(std::string_view text) {
  text = Trim(text);
  if (text.empty()) return std::nullopt;
  // RFC 3339 goes first; text it refuses falls through to the RFC 822 reader, whose answer is
  // final.
  if (lang::Result<lang::Time> t = lang::ParseTime(lang::kRFC3339, text)) return *t;
  return ParseRFC822(text);
}

lang::Result<Feed> ParseFeed(std::string_view body) {
  // Parser setup is global to the process, so call_once keeps runs on different threads from
  // racing through it.
  static std::once_flag init;
  std::call_once(init, [] { xmlInitParser(); });
  // No network, no entity substitution, no DTD loading: a feed cannot reach
  // out or blow up through its own declarations.
  const int options = XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING | XML_PARSE_NOCDATA;
  std::unique_ptr<xmlDoc, DocFree> doc(
      xmlReadMemory(body.data(), static_cast<int>(body.size()), nullptr, nullptr, options));
  if (!doc) {
    // The parser prints nothing itself under these options, so its last error is fetched here for
    // the returned message.
    const xmlError* last = xmlGetLastError();
    return lang::Fail(lang::Errorf("failed to parse feed: %s",
                                   last != nullptr && last->message != nullptr ? std::string(Trim(last->message))
                                                                               : std::string("invalid XML")));
  }
  const xmlNode* root = xmlDocGetRootElement(doc.get());
  Feed feed;
  if (root != nullptr && Is(root, "rss")) {
    for (const xmlNode* c = root->children; c != nullptr; c = c->next) {
      if (Is(c, "channel")) ItemsOf(c, "item", RSSItem, feed);
    }
  } else if (root != nullptr && Is(root, "RDF")) {
    // In RSS 1.0 the items are siblings of the channel under the root, not children of it.
    ItemsOf(root, "item", RSSItem, feed);
  } else if (root != nullptr && Is(root, "feed")) {
    ItemsOf(root, "entry", AtomEntry, feed);
  } else {
    return lang::Fail(lang::Errorf("unknown feed type"));
  }
  // Items hold copied strings and times, so the feed stays valid once the tree is freed.
  return feed;
}

core::Document MakeDocument(const FeedItem& item, const core::Connector& connector,
                            const core::DataSource& datasource) {
  core::Document doc = core::NewConnectorDocument(datasource);
  // The ID is a digest of fixed inputs, which keeps it stable between runs. The datasource ID is
  // part of it, so one feed used by two datasources gives separate documents.
  doc.ID = cert::MD5digest(
      lang::Sprintf("%s-%s-%s", connector.ID, datasource.ID, item.GUID.empty() ? item.Link : item.GUID));
  doc.Type = "rss";
  doc.Icon = "default";
  doc.Title = item.Title;
  doc.Summary = item.Description;
  doc.Content = item.Content;
  doc.URL = item.Link;
  doc.Tags = item.Categories;
  doc.Created = item.Published;
  // RSS items carry no update time here, so the publication time stands in.
  doc.Updated = item.Updated ? item.Updated : item.Published;
  if (!item.Authors.empty()) doc.Owner = core::UserInfo{"", item.Authors.front(), ""};
  return doc;
}

namespace {

lang::Result<Feed> FetchFeed(const lang::Context& ctx, const core::DataSource& datasource, const std::string& url) {
  http::Request req = http::NewGetRequest(url);
  req.Context = ctx;
  // The address rule must be set before the request is executed, since it decides which addresses
  // this datasource may reach.
  req.AllowAddress = common::OutboundAddressRule(datasource);
  http::Response res = http::ExecuteRequest(req);
  if (res.err) return lang::Fail(res.err);
  if (!res.result) return lang::Fail(lang::Errorf("no response"));
  if (res.result->StatusCode < 200 || res.result->StatusCode > 299) {
    return lang::Fail(lang::Errorf("http error: %d", res.result->StatusCode));
  }
  return ParseFeed(res.result->Body);
}

}  // namespace

lang::error Plugin::Fetch(pipeline::Context* ctx, const core::Connector& connector,
                          const core::DataSource& datasource) {
  Config cfg;
  MustParseConfig(datasource, &cfg);
  LOG_DEBUGF("[%v connector] Handling datasource: %v", kName, cfg.Urls);
  for (const std::string& url : cfg.Urls) {
    // Shutdown ends the run without an error; items already collected stay collected.
    if (global::ShuttingDown()) return nullptr;
    LOG_DEBUGF("[%v connector] Connecting to RSS feed: %v", kName, url);
    lang::Result<Feed> feed = FetchFeed(ctx->CancelContext(), datasource, url);
    if (!feed) {
      LOG_ERRORF("[%v connector] Failed to parse RSS feed from URL [%s]: %v", kName, url, feed.error());
      continue;
    }
    for (const FeedItem& item : feed->Items) {
      if (global::ShuttingDown()) break;
      Collect(ctx, connector, datasource, MakeDocument(item, connector, datasource));
    }
    LOG_INFOF("[%v connector] Fetched %d items from RSS feed: %s", kName, feed->Items.size(), url);
  }
  return nullptr;
}

lang::Result<pipeline::ProcessorPtr> New(const framework::core::config::Config& cfg) {
  // The unpacked base is not used afterwards; it serves to reject a malformed configuration before
  // a plugin is built.
  common::ConnectorProcessorConfigBase base;
  if (lang::error err = cfg.Unpack(&base)) {
    return lang::Fail(lang::Errorf("failed to unpack the configuration of processor %v, error: %s", kName, err));
  }
  auto plugin = std::make_shared<Plugin>();
  plugin->Init(cfg, plugin.get());
  return plugin;
}

void Register() { pipeline::RegisterProcessorPlugin(kName, New); }

}  // namespace plugins::connectors::rss
