#include "plugins/connectors/hugo_site/hugo_site.h"

#include <curl/curl.h>

#include <memory>

#include "core/connector_document.h"
#include "framework/core/global/global.h"
#include "framework/core/lang/format.h"
#include "framework/core/lang/json.h"
#include "framework/core/lang/log.h"
#include "framework/core/util/cert/crypto.h"
#include "framework/core/util/http/request.h"

namespace plugins::connectors::hugo_site {

namespace global = framework::core::global;
namespace http = framework::core::util::http;
namespace cert = framework::core::util::cert;

DESCRIBE_RECORD(Config, NO_BASES, (Urls, R"(config:"urls" json:"urls")"));
DESCRIBE_RECORD(HugoDocument, NO_BASES, (Category, R"(json:"category")"), (Content, R"(json:"content")"),
                (Subcategory, R"(json:"subcategory")"), (Summary, R"(json:"summary")"), (Tags, R"(json:"tags")"),
                (Title, R"(json:"title")"), (URL, R"(json:"url")"), (Created, R"(json:"created")"),
                (Updated, R"(json:"updated")"), (Lang, R"(json:"lang")"));

namespace {

struct URLHandle {
  CURLU* u = curl_url();
  URLHandle() = default;
  URLHandle(const URLHandle&) = delete;
  URLHandle& operator=(const URLHandle&) = delete;
  ~URLHandle() { curl_url_cleanup(u); }
};

lang::error URLError(CURLUcode code) { return lang::Errorf("%s", curl_url_strerror(code)); }

lang::Result<std::string> Serialise(CURLU* u) {
  char* text = nullptr;
  if (CURLUcode rc = curl_url_get(u, CURLUPART_URL, &text, 0); rc != CURLUE_OK) return lang::Fail(URLError(rc));
  std::string out(text);
  curl_free(text);
  return out;
}

std::string_view TrimBlanks(std::string_view s) {
  const size_t start = s.find_first_not_of(" \t\r\n\v\f");
  if (start == std::string_view::npos) return {};
  return s.substr(start, s.find_last_not_of(" \t\r\n\v\f") - start + 1);
}

}  // namespace

std::optional<lang::Time> ParseTimestamp(std::string_view text) {
  lang::Result<lang::Time> t = lang::ParseTime(lang::kRFC3339, text);
  if (!t) return std::nullopt;
  return *t;
}

lang::Result<std::string> getFullURL(std::string_view seedURL, std::string_view pageURL) {
  constexpr unsigned kFlags = CURLU_NON_SUPPORT_SCHEME;
  URLHandle seed;
  if (CURLUcode rc = curl_url_set(seed.u, CURLUPART_URL, std::string(seedURL).c_str(), kFlags); rc != CURLUE_OK) {
    return lang::Fail(lang::Errorf("invalid seed URL: %w", URLError(rc)));
  }
  const std::string page(TrimBlanks(pageURL));
  if (page.empty()) return std::string();
  URLHandle absolute;
  if (curl_url_set(absolute.u, CURLUPART_URL, page.c_str(), kFlags) == CURLUE_OK) return Serialise(absolute.u);
  // A relative reference hangs from the site root, whatever the seed's path.
  curl_url_set(seed.u, CURLUPART_USER, nullptr, 0);
  curl_url_set(seed.u, CURLUPART_PASSWORD, nullptr, 0);
  curl_url_set(seed.u, CURLUPART_QUERY, nullptr, 0);
  curl_url_set(seed.u, CURLUPART_FRAGMENT, nullptr, 0);
  curl_url_set(seed.u, CURLUPART_PATH, "/", 0);
  if (CURLUcode rc = curl_url_set(seed.u, CURLUPART_URL, page.c_str(), kFlags); rc != CURLUE_OK) {
    return lang::Fail(lang::Errorf("invalid document URL %q: %w", page, URLError(rc)));
  }
  return Serialise(seed.u);
}

core::Document MakeDocument(const HugoDocument& entry, const std::string& fullURL, const core::Connector& connector,
                            const core::DataSource& datasource) {
  core::Document doc = core::NewConnectorDocument(datasource);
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
    if (global::ShuttingDown()) return nullptr;
    LOG_DEBUGF("connect to hugo site: %v", seed);
    http::Request req = http::NewGetRequest(seed);
    req.Context = ctx->CancelContext();
    http::Response res = http::ExecuteRequest(req);
    if (res.err) return res.err;
    if (!res.result) continue;
    std::vector<HugoDocument> entries;
    if (!res.result->Body.empty()) {
      if (lang::error err = lang::json::Decode(res.result->Body, entries)) {
        LOG_ERRORF("Failed to parse JSON: %v", err);
        return lang::Errorf("Failed to parse JSON: %v", err);
      }
    }
    std::vector<core::Document> docs;
    for (size_t i = 0; i < entries.size(); ++i) {
      if (global::ShuttingDown()) break;
      lang::Result<std::string> full = getFullURL(seed, entries[i].URL);
      if (!full) return full.error();
      LOG_DEBUGF("save document: %d: %+v %v", i + 1, entries[i].Title, *full);
      docs.push_back(MakeDocument(entries[i], *full, connector, datasource));
    }
    if (!docs.empty()) {
      lang::List messages;
      for (const core::Document& doc : docs) {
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
