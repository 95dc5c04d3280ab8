/*
 * Turns JSON page indexes into documents, one index at a time. Fetch downloads an index, decodes
 * it into HugoDocument entries, gives each entry's link to getFullURL and the result to
 * MakeDocument, then passes the whole list on in one BatchCollect call. The full URL has to be
 * known first because it is part of the document id. Nothing is kept between runs: the settings
 * are read from the datasource at each Fetch.
 */
#include "plugins/connectors/hugo_site/hugo_site.h"

#include <memory>

#include "core/connector_document.h"
#include "framework/core/global/global.h"
#include "framework/core/lang/format.h"
#include "framework/core/lang/json.h"
#include "framework/core/lang/strings.h"
#include "framework/core/lang/log.h"
#include "framework/core/util/cert/crypto.h"
#include "framework/core/util/http/request.h"
#include "plugins/connectors/common/outbound_addresses.h"
#include "framework/core/util/url.h"

namespace plugins::connectors::hugo_site {

namespace global = framework::core::global;
namespace http = framework::core::util::http;
namespace cert = framework::core::util::cert;
namespace util = framework::core::util;

DESCRIBE_RECORD(Config, NO_BASES, (Urls, R"(config:"urls" json:"urls")"));
DESCRIBE_RECORD(HugoDocument, NO_BASES, (Category, R"(json:"category")"), (Content, R"(json:"content")"),
                (Subcategory, R"(json:"subcategory")"), (Summary, R"(json:"summary")"), (Tags, R"(json:"tags")"),
                (Title, R"(json:"title")"), (URL, R"(json:"url")"), (Created, R"(json:"created")"),
                (Updated, R"(json:"updated")"), (Lang, R"(json:"lang")"));

namespace {

}  // namespace

// A text that does not parse gives no time instead of an error, so one bad date costs a page its
// date and not its document.
std::optional<lang::Time> ParseTimestamp(std::string_view text) {
  lang::Result<lang::Time> t = lang::ParseTime(lang::kRFC3339, text);
  if (!t) return std::nullopt;
  return *t;
}

lang::Result<std::string> getFullURL(std::string_view seedURL, std::string_view pageURL) {
  lang::Result<util::URL> seed = util::ParseURL(seedURL);
  if (!seed) return lang::Fail(lang::Errorf("invalid seed URL: %w", seed.error()));
  // Pages are fetched from the seed's site: a seed without scheme and host
  // names none.
  if (!seed->IsAbs() || seed->Host.empty()) {
    return lang::Fail(lang::Errorf("invalid seed URL: %w", lang::Errorf("%q is not an absolute URL", seedURL)));
  }
  const std::string_view page = lang::TrimSpaceASCII(pageURL);
  if (page.empty()) return std::string();
  lang::Result<util::URL> ref = util::ParseURL(page);
  if (!ref) return lang::Fail(lang::Errorf("invalid document URL %q: %w", page, ref.error()));
  // Only a reference with its own scheme is absolute. "//cdn.example/p" has none, so it goes on to
  // the resolving step and takes over the seed's scheme.
  if (ref->IsAbs()) return ref->String();
  // A relative reference hangs from the site root, whatever the seed's path.
  util::URL root;
  // Only scheme and host (with its port) are copied, so user info, query and fragment of the seed
  // do not reach the page URL.
  root.Scheme = seed->Scheme;
  root.Host = seed->Host;
  root.Path = "/";
  return root.ResolveReference(*ref).String();
}

core::Document MakeDocument(const HugoDocument& entry, const std::string& fullURL, const core::Connector& connector,
                            const core::DataSource& datasource) {
  core::Document doc = core::NewConnectorDocument(datasource);
  // For connector "c" and datasource "d" the hashed text is "c-d-<full URL>". Changing its order
  // or separators gives every page a new id on the next run.
  doc.ID = cert::MD5digest(lang::Sprintf("%v-%v-%v", connector.ID, datasource.ID, fullURL));
  doc.Type = "web_page";
  doc.Icon = "web";
  doc.Title = entry.Title;
  doc.Content = entry.Content;
  doc.Summary = entry.Summary;
  doc.Category = entry.Category;
  doc.Subcategory = entry.Subcategory;
  doc.Tags = entry.Tags;
  doc.Lang = entry.Lang;
  doc.URL = fullURL;
  doc.Created = ParseTimestamp(entry.Created);
  doc.Updated = ParseTimestamp(entry.Updated);
  return doc;
}

lang::error Processor::Fetch(pipeline::Context* ctx, const core::Connector& connector,
                             const core::DataSource& datasource) {
  Config cfg;
  MustParseConfig(datasource, &cfg);
  for (const std::string& seed : cfg.Urls) {
    // A shutdown ends the run without an error; the indexes already handed on stay as they are.
    if (global::ShuttingDown()) return nullptr;
    LOG_DEBUGF("connect to hugo site: %v", seed);
    http::Request req = http::NewGetRequest(seed);
    req.Context = ctx->CancelContext();
    req.AllowAddress = common::OutboundAddressRule(datasource);
    http::Response res = http::ExecuteRequest(req);
    if (res.err) return res.err;
    if (!res.result) continue;
    std::vector<HugoDocument> entries;
    // An empty body is not parsed. It leaves `entries` empty, so the seed sends no batch and the
    // next one follows.
    if (!res.result->Body.empty()) {
      if (lang::error err = lang::json::Decode(res.result->Body, entries)) {
        LOG_ERRORF("Failed to parse JSON: %v", err);
        return lang::Errorf("Failed to parse JSON: %v", err);
      }
    }
    std::vector<core::Document> docs;
    for (size_t i = 0; i < entries.size(); ++i) {
      // Leaves only the entry loop: pages built so far are still sent below, and the check at the
      // top of the seed loop then ends the run.
      if (global::ShuttingDown()) break;
      lang::Result<std::string> full = getFullURL(seed, entries[i].URL);
      // Returns before this index has sent anything, so the entries already converted from it are
      // dropped with it.
      if (!full) return full.error();
      LOG_DEBUGF("save document: %d: %+v %v", i + 1, entries[i].Title, *full);
      docs.push_back(MakeDocument(entries[i], *full, connector, datasource));
    }
    if (!docs.empty()) {
      lang::List messages;
      for (const core::Document& doc : docs) {
        // Each message holds its own copy of the document, because `docs` itself is moved into
        // BatchCollect below. The list must therefore be filled before that call.
        messages.push_back(lang::Value::RecordOf(std::make_shared<core::Document>(doc), &lang::RecordOf<core::Document>()));
      }
      ctx->Set(common::kDefaultMessageField.data(), lang::Value(std::move(messages)));
      BatchCollect(ctx, connector, datasource, std::move(docs));
    }
    LOG_INFOF("fetched %v docs from hugo site: %v", entries.size(), seed);
  }
  return nullptr;
}

lang::Result<pipeline::ProcessorPtr> New(const framework::core::config::Config& cfg) {
  // Unpacked only to reject a malformed configuration at creation. The values are not used
  // afterwards: Init receives `cfg` itself, and Fetch reads the URLs from the datasource.
  Config check;
  if (lang::error err = cfg.Unpack(&check)) {
    return lang::Fail(lang::Errorf("failed to unpack the configuration of processor [%v], err: %s", kName, err));
  }
  auto processor = std::make_shared<Processor>();
  processor->Init(cfg, processor.get());
  return processor;
}

void Register() { pipeline::RegisterProcessorPlugin(kName, New); }

}  // namespace plugins::connectors::hugo_site
