// connector_probe: the connector framework's text-driven rules.
//
//   connector_probe dedup PATH...                           the paths the local folder connector scans, one a line
//   connector_probe due --last TEXT|none --interval TEXT --now RFC3339
//                                                           "due" or "not due" by the dispatcher's rule
//   connector_probe hierarchy PATH ROOT                     the categories JSON and the category of PATH below ROOT
//   connector_probe run --connector postgres --config JSON  each message the connector sends, one a line
//   connector_probe run --connector NAME --config JSON      the same for a registered connector ("s3",
//                                                            "network_drive", "mongodb", "milvus", "github",
//                                                            "gitlab", "gitea", "neo4j",
//                                                            "feishu", "lark", "rss",
//                                                            "hugo_site", "salesforce", "jira",
//                                                            "confluence", "notion", "yuque")
//       [--state FILE]                                      the cursor connectors' sync state, read before
//                                                            the run and written back after it
//       [--rewrite HOST=URL]...                              requests for HOST go to URL (scheme://host:port)
//                                                            instead: how services with a fixed public host
//                                                            meet a stand-in
//
// The JSON also stands for the connector record's own settings (the
// salesforce connector's domain, client_id and client_secret).
//
// With RUVO_PROBE_DEBUG=1 in the environment a run logs in debug mode (the
// neo4j connector's query lines, for one).
//
//   connector_probe run --engine URL [--runs N] TYPE DATASOURCE_JSON
//                                                           N runs (default 1) of the connector TYPE
//
// run --engine: the registered connector TYPE syncs the datasource
// DATASOURCE_JSON (a DataSource record; its `connector.config` carries the
// connector settings and becomes the processor's settings, as the sync
// dispatcher does it) N times, with the documents kept in the search engine
// at URL (index prefix ".ruvo_probe_"). After each run the documents it
// pushed to its output queue are indexed (refresh "wait_for"), so the next
// run sees them. Prints
//   {"runs":[{"error":null|"text","documents":[...]}]}
// one entry per run, the documents as pushed.
//
// run postgres: the SQL scanner over the PostgreSQL driver with PostgreSQL's
// clauses. JSON holds the datasource's connector settings (connection_uri,
// sql, pagination, page_size, field_mapping, last_modified_field). The
// documents go through the connector base to the output queue
// ("indexing_documents" unless the settings name another, kept in memory
// here); afterwards each message of that queue is printed as one JSON line,
// and "N messages in queue [NAME]" goes to stderr; logs go to stderr too.
//
// The sync state lives in memory for the run; with --state FILE it is read
// from FILE first (when the file exists) and written back as the stored
// SyncState JSON afterwards, also after a failed run, so successive runs go
// on from each other's cursor.
//
// A failure prints its text and exits 1; a usage error exits 2.
#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "core/datasource.h"
#include "framework/core/api/httpclient/http_client.h"
#include "framework/core/config/config.h"
#include "framework/core/elastic/api.h"
#include "framework/core/elastic/config.h"
#include "framework/core/global/global.h"
#include "framework/core/kv/kv.h"
#include "framework/core/lang/duration.h"
#include "framework/core/lang/json.h"
#include "framework/core/lang/log.h"
#include "framework/core/lang/panic.h"
#include "framework/core/lang/value.h"
#include "framework/core/locker/memory_store_test_support.h"
#include "framework/core/orm/context.h"
#include "framework/core/orm/facade.h"
#include "framework/core/orm/memory_backend_test.h"
#include "framework/core/pipeline/context.h"
#include "framework/core/pipeline/processor.h"
#include "framework/core/queue/backend.h"
#include "framework/core/queue/fake_backend_test_support.h"
#include "framework/modules/elastic/adapter/construction.h"
#include "framework/modules/elastic/orm/elastic_orm.h"
#include "framework/modules/elastic/orm/orm_config.h"
#include "modules/common/common.h"
#include "modules/common/hierarchy.h"
#include "plugins/connectors/common/processor_base.h"
#include "plugins/connectors/common/rest/rest.h"
#include "plugins/connectors/common/scanner.h"
#include "plugins/connectors/common/sql/postgres.h"
#include "plugins/connectors/common/sql/postgres_dialect.h"
#include "plugins/connectors/common/sync_state.h"
#include "plugins/connectors/confluence/confluence.h"
#include "plugins/connectors/feishu/feishu.h"
#include "plugins/connectors/gitea/gitea.h"
#include "plugins/connectors/github/github.h"
#include "plugins/connectors/gitlab/gitlab.h"
#include "plugins/connectors/hugo_site/hugo_site.h"
#include "plugins/connectors/jira/jira.h"
#include "plugins/connectors/local_fs/local_fs.h"
#include "plugins/connectors/milvus/milvus.h"
#include "plugins/connectors/mongodb/mongodb.h"
#include "plugins/connectors/neo4j/neo4j.h"
#include "plugins/connectors/network_drive/network_drive.h"
#include "plugins/connectors/notion/notion.h"
#include "plugins/connectors/rss/rss.h"
#include "plugins/connectors/s3/s3.h"
#include "plugins/connectors/salesforce/salesforce.h"
#include "plugins/connectors/sql/sql.h"
#include "plugins/connectors/yuque/yuque.h"
#include "plugins/processors/dispatcher/dispatcher.h"
#include "tests/probes/probe_help.h"
#include "tests/probes/stderr_sink.h"

// What the probe prints on a usage error and for --help.
constexpr const char* kProbeUsage =
    "usage: connector_probe dedup PATH... | due --last TEXT|none --interval TEXT --now RFC3339 | "
    "hierarchy PATH ROOT | run --connector postgres|NAME --config JSON [--state FILE] "
    "[--rewrite HOST=URL]... |\n"
    "       run --engine URL [--runs N] TYPE DATASOURCE_JSON\n";

namespace {

namespace common = plugins::connectors::common;
namespace config = framework::core::config;
namespace lang = framework::core::lang;
namespace local_fs = plugins::connectors::local_fs;
namespace dispatcher = plugins::processors::dispatcher;
namespace pipeline = framework::core::pipeline;
namespace queue = framework::core::queue;
namespace sql = plugins::connectors::common::sql;
namespace orm = framework::core::orm;

// Hands each message the run left in `out` to `take`. The drain goes by the
// queue's depth: a short pop timeout alone ends it early whenever a read from
// disk is slow.
template <typename Take>
void DrainQueue(const queue::QueueConfigPtr& out, Take take) {
  while (queue::Depth(out) > 0) {
    queue::PopTimeoutResult msg = queue::PopTimeout(out, lang::Duration::Seconds(10));
    if (msg.TimedOut || msg.Err) return;
    take(msg.Data);
  }
}

int Usage() {
  std::cerr << kProbeUsage;
  return 2;
}

int Due(const std::vector<std::string>& args) {
  std::string last, interval, now;
  bool haveLast = false, haveInterval = false, haveNow = false;
  for (size_t i = 0; i + 1 < args.size(); i += 2) {
    if (args[i] == "--last") {
      last = args[i + 1] == "none" ? "" : args[i + 1];
      haveLast = true;
    } else if (args[i] == "--interval") {
      interval = args[i + 1];
      haveInterval = true;
    } else if (args[i] == "--now") {
      now = args[i + 1];
      haveNow = true;
    } else {
      return Usage();
    }
  }
  if (args.size() % 2 != 0 || !haveLast || !haveInterval || !haveNow) return Usage();
  lang::Result<lang::Time> at = lang::ParseTime(lang::kRFC3339, now);
  if (!at) {
    std::cout << at.error().Error() << "\n";
    return 1;
  }
  std::cout << (dispatcher::CheckDue(last, interval, *at).Due ? "due" : "not due") << "\n";
  return 0;
}

int Hierarchy(const std::string& path, const std::string& root) {
  std::vector<std::string> categories = local_fs::buildParentCategoryArray(path, root);
  lang::List list;
  for (const std::string& c : categories) list.emplace_back(c);
  std::string json;
  if (lang::error err = lang::json::Write(json, lang::Value(std::move(list)))) {
    std::cout << err.Error() << "\n";
    return 1;
  }
  std::cout << json << "\n"
            << (categories.empty() ? local_fs::internal::DirName(path)
                                   : modules::common::GetFullPathForCategories(categories))
            << "\n";
  return 0;
}

// Logs go to stderr, in debug mode with RUVO_PROBE_DEBUG=1.
void UseProbeLogging() {
  lang::log::SetSink(std::make_shared<probes::StderrSink>());
  if (const char* debug = std::getenv("RUVO_PROBE_DEBUG"); debug != nullptr && std::string(debug) == "1") {
    lang::SetDebugMode(true);
    lang::log::SetLevel(lang::log::Level::Debug);
  }
}

// The connectors the runs may name, and the default outbound HTTP client as
// the program's start-up makes it.
void RegisterConnectors() {
  local_fs::Register();
  plugins::connectors::s3::Register();
  plugins::connectors::network_drive::Register();
  plugins::connectors::mongodb::Register();
  plugins::connectors::milvus::Register();
  plugins::connectors::github::Register();
  plugins::connectors::gitlab::Register();
  plugins::connectors::gitea::Register();
  plugins::connectors::confluence::Register();
  plugins::connectors::jira::Register();
  plugins::connectors::notion::Register();
  plugins::connectors::yuque::Register();
  plugins::connectors::neo4j::Register();
  plugins::connectors::sql::Register();
  plugins::connectors::feishu::Register();
  plugins::connectors::rss::Register();
  plugins::connectors::hugo_site::Register();
  plugins::connectors::salesforce::Register();
  const size_t callbacks = framework::core::global::GetInitCallback().size();
  framework::core::api::httpclient::RegisterDefaultClient();
  const auto registered_callbacks = framework::core::global::GetInitCallback();
  for (size_t i = callbacks; i < registered_callbacks.size(); ++i) registered_callbacks[i]();
}

// The SQL connector of PostgreSQL as the scanner drives it.
class PostgresProbe final : public common::ConnectorProcessorBase, public common::ConnectorAPI {
 public:
  std::string Name() const override { return "postgresql"; }
  lang::error Fetch(pipeline::Context* ctx, const core::Connector& connector,
                    const core::DataSource& datasource) override {
    common::Scanner s;
    s.ConnectorName = Name();
    s.DriverName = "postgres";
    s.ConnectorRecord = &connector;
    s.DatasourceRecord = &datasource;
    s.CollectFunc = [&](core::Document doc) -> lang::error {
      Collect(ctx, connector, datasource, std::move(doc));
      return nullptr;
    };
    s.IncrementalQueryBuilder = sql::PostgresIncrementalQuery;
    s.PaginationQueryBuilder = sql::PostgresPaginationQuery;
    if (lang::error err = s.Scan(ctx->CancelContext())) return lang::Errorf("failed to scan datasource: %w", err);
    return nullptr;
  }
};

// The cursor connectors' state: an in-memory store, seeded from and saved to
// a file when one is named.
class SyncStateFile {
 public:
  SyncStateFile(std::string path, std::string id)
      : path_(std::move(path)),
        id_(std::move(id)),
        store_(std::make_shared<framework::core::orm::testing::MemoryORM>()) {
    framework::core::orm::Register("memory", store_);
    if (path_.empty()) return;
    std::ifstream in(path_);
    std::stringstream text;
    text << in.rdbuf();
    if (!text.str().empty()) store_->Put(kIndex, id_, text.str());
  }
  ~SyncStateFile() {
    const std::string stored = store_->Stored(kIndex, id_);
    if (path_.empty() || stored.empty()) return;
    std::ofstream(path_) << stored;
  }

 private:
  static constexpr const char* kIndex = "syncstate";
  std::string path_;
  std::string id_;
  std::shared_ptr<framework::core::orm::testing::MemoryORM> store_;
};

int Run(const std::string& connectorName, const std::string& json, const std::string& statePath) {
  RegisterConnectors();
  SyncStateFile state(statePath, common::SyncStateID(connectorName, "probe"));
  pipeline::ProcessorConstructor registered =
      connectorName == "postgres" ? nullptr : pipeline::GlobalNamespace().FindProcessor(connectorName);
  if (connectorName != "postgres" && !registered) return Usage();
  auto settings = lang::json::Parse(json);
  if (!settings || !settings->IsMapLike()) return Usage();
  sql::RegisterPostgresDriver();
  // The queue registry and the output queue, in memory.
  framework::core::kv::Register("memory", std::make_shared<framework::core::locker::testing::MemoryStore>());
  auto backend = std::make_shared<queue::testing::FakeBackend>("memory");
  queue::RegisterDefaultHandler(backend);

  auto connector = std::make_shared<core::Connector>();
  connector->ID = "postgresql";
  connector->Name = "PostgreSQL";
  auto datasource = std::make_shared<core::DataSource>();
  datasource->ID = "probe";
  datasource->Name = "probe";
  datasource->Connector.ConnectorID = connector->ID;
  datasource->Connector.Config = *settings;

  auto cfg = config::NewConfigFrom(*settings);
  if (!cfg) {
    std::cout << cfg.error().Error() << "\n";
    return 1;
  }
  std::shared_ptr<pipeline::Processor> processor;
  queue::QueueConfigPtr out;
  pipeline::Context ctx;
  try {
    if (registered) {
      connector->ID = connectorName;
      connector->Name = connectorName;
      datasource->Connector.ConnectorID = connectorName;
      // Connector-level settings (the Salesforce credentials) come from the same JSON.
      for (const auto& [key, value] : settings->AsMap()) connector->Config[key] = value;
      lang::Result<pipeline::ProcessorPtr> made = registered(*cfg);
      if (!made) {
        std::cout << made.error().Error() << "\n";
        return 1;
      }
      processor = *made;
      if (auto* base = dynamic_cast<common::ConnectorProcessorBase*>(processor.get())) out = base->BaseConfig().Queue;
    } else {
      auto postgres = std::make_shared<PostgresProbe>();
      postgres->Init(*cfg, postgres.get());
      out = postgres->BaseConfig().Queue;
      processor = postgres;
    }
    common::SetBasicInfo(&ctx, connector, datasource);
    if (lang::error err = processor->Process(&ctx)) {
      std::cout << err.Error() << "\n";
      return 1;
    }
  } catch (const lang::Panic& p) {
    std::cout << p.Text() << "\n";
    return 1;
  }
  if (!out) return 0;
  int count = 0;
  DrainQueue(out, [&](const std::string& data) {
    std::cout << data << "\n";
    ++count;
  });
  std::cerr << count << " messages in queue [" << out->Name << "]\n";
  return 0;
}

std::shared_ptr<framework::core::elastic::API> g_engine;
std::string g_document_index;

// Documents are kept in the search engine at `url`.
lang::error UseEngine(const std::string& url) {
  framework::core::elastic::ElasticsearchConfig cfg;
  cfg.ID = "connector_probe";
  cfg.Name = "connector_probe";
  cfg.Enabled = true;
  cfg.Endpoint = url;
  cfg.Version = "auto";
  auto built = framework::modules::elastic::adapter::InitElasticInstanceWithoutMetadata(cfg);
  if (built.err) return built.err;
  framework::modules::elastic::orm::ORMConfig config;
  config.Enabled = true;
  config.IndexPrefix = ".ruvo_probe_";
  auto backend = std::make_shared<framework::modules::elastic::orm::ElasticORM>(built.value, config);
  orm::Register("elastic", backend);
  core::Document doc;
  if (lang::error err = orm::RegisterSchemaWithIndexName(doc, "document" + modules::common::GetSchemaSuffix())) {
    return err;
  }
  g_engine = built.value;
  g_document_index = backend->GetIndexName(orm::RecordRef(&doc));
  // Identifiers as keywords and times as dates, as the program's own
  // template has them (the newest-document search filters and sorts on
  // them); the rest mapped as the engine likes. A later run finds it made.
  auto exists = g_engine->IndexExists(g_document_index);
  if (exists.err) return exists.err;
  if (exists.value) return nullptr;
  auto keyword = [] { return lang::Value(lang::Map{{"type", lang::Value("keyword")}}); };
  auto date = [] { return lang::Value(lang::Map{{"type", lang::Value("date")}}); };
  const lang::Map properties{
      {"id", keyword()},
      {"created", date()},
      {"updated", date()},
      {"source", lang::Value(lang::Map{{"properties", lang::Value(lang::Map{{"id", keyword()}})}})},
  };
  return g_engine->CreateIndex(g_document_index,
                               lang::Map{{"mappings", lang::Value(lang::Map{{"properties", lang::Value(properties)}})}});
}

// The message as it is (the ORM would stamp its own `updated`), as the
// indexing pipeline writes it.
lang::error IndexDocument(const std::string& json) {
  auto parsed = lang::json::Parse(json);
  if (!parsed) return parsed.error();
  const lang::Value* id = parsed->Find("id");
  auto answer = g_engine->Index(g_document_index, "", id != nullptr ? *id : lang::Value(""), lang::Value::Bytes(json),
                                std::string(orm::kWaitForRefresh));
  return answer.err;
}

// One run of the connector: the error text (null for none) and the documents it pushed.
lang::Value RunOnce(const pipeline::ProcessorConstructor& make, const config::Config& settings,
                    const std::shared_ptr<core::Connector>& connector,
                    const std::shared_ptr<core::DataSource>& datasource) {
  lang::Value error;
  queue::QueueConfigPtr out;
  try {
    lang::Result<pipeline::ProcessorPtr> made = make(settings);
    if (!made) {
      error = lang::Value(made.error().Error());
    } else {
      if (auto* base = dynamic_cast<common::ConnectorProcessorBase*>(made->get())) out = base->BaseConfig().Queue;
      pipeline::Context ctx;
      common::SetBasicInfo(&ctx, connector, datasource);
      if (lang::error err = (*made)->Process(&ctx)) error = lang::Value(err.Error());
    }
  } catch (const lang::Panic& p) {
    error = lang::Value(p.Text());
  }
  lang::List documents;
  if (out) DrainQueue(out, [&](const std::string& data) {
    auto parsed = lang::json::Parse(data);
    documents.push_back(parsed ? *parsed : lang::Value(data));
    if (lang::error err = IndexDocument(data)) {
      LOG_ERRORF("indexing a pushed document failed: %v", err);
      if (error.IsNull()) error = lang::Value("indexing a pushed document failed: " + err.Error());
    }
  });
  return lang::Value(lang::Map{{"error", std::move(error)}, {"documents", lang::Value(std::move(documents))}});
}

// run --engine URL [--runs N] TYPE DATASOURCE_JSON
int RunEngine(const std::vector<std::string>& args) {
  std::string url, type, json;
  int runs = 1;
  std::vector<std::string> positional;
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--engine" && i + 1 < args.size()) {
      url = args[++i];
    } else if (args[i] == "--runs" && i + 1 < args.size()) {
      const std::string& n = args[++i];
      if (n.empty() || n.size() > 4 || n.find_first_not_of("0123456789") != std::string::npos) return Usage();
      runs = std::stoi(n);
    } else {
      positional.push_back(args[i]);
    }
  }
  if (url.empty() || positional.size() != 2 || runs < 1) return Usage();
  type = positional[0];
  json = positional[1];
  UseProbeLogging();
  RegisterConnectors();
  pipeline::ProcessorConstructor make = pipeline::GlobalNamespace().FindProcessor(type);
  if (!make) return Usage();
  auto datasource = std::make_shared<core::DataSource>();
  if (lang::error err = lang::json::Decode(json, *datasource)) {
    std::cout << err.Error() << "\n";
    return 1;
  }
  datasource->Connector.ConnectorID = type;
  auto connector = std::make_shared<core::Connector>();
  connector->ID = type;
  connector->Name = type;
  auto settings = config::NewConfigFrom(datasource->Connector.Config.IsNull() ? lang::Value::NewMap()
                                                                               : datasource->Connector.Config);
  if (!settings) {
    std::cout << settings.error().Error() << "\n";
    return 1;
  }
  framework::core::kv::Register("memory", std::make_shared<framework::core::locker::testing::MemoryStore>());
  queue::RegisterDefaultHandler(std::make_shared<queue::testing::FakeBackend>("memory"));
  if (lang::error err = UseEngine(url)) {
    std::cout << err.Error() << "\n";
    return 1;
  }
  lang::List results;
  for (int i = 0; i < runs; ++i) results.push_back(RunOnce(make, *settings, connector, datasource));
  std::string out;
  if (lang::error err = lang::json::Write(out, lang::Value(lang::Map{{"runs", lang::Value(std::move(results))}}))) {
    std::cout << err.Error() << "\n";
    return 1;
  }
  std::cout << out << "\n";
  return 0;
}

// run --connector NAME --config JSON
int RunArgs(const std::vector<std::string>& args) {
  if (std::find(args.begin(), args.end(), "--engine") != args.end()) return RunEngine(args);
  std::string connectorName, json, statePath;
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--connector" && i + 1 < args.size()) {
      connectorName = args[++i];
    } else if (args[i] == "--config" && i + 1 < args.size()) {
      json = args[++i];
    } else if (args[i] == "--state" && i + 1 < args.size()) {
      statePath = args[++i];
    } else if (args[i] == "--rewrite" && i + 1 < args.size()) {
      const std::string& rule = args[++i];
      const size_t eq = rule.find('=');
      if (eq == std::string::npos || eq == 0 || eq + 1 == rule.size()) return Usage();
      plugins::connectors::common::rest::SetHostRewriteForTest(rule.substr(0, eq), rule.substr(eq + 1));
    } else {
      return Usage();
    }
  }
  if (connectorName.empty() || json.empty()) return Usage();
  UseProbeLogging();
  return Run(connectorName, json, statePath);
}

}  // namespace

int main(int argc, char** argv) {
  if (probes::HelpAsked(argc, argv)) return probes::PrintHelp(kProbeUsage);
  if (argc < 2) return Usage();
  const std::string cmd = argv[1];
  std::vector<std::string> args(argv + 2, argv + argc);
  if (cmd == "dedup") {
    for (const std::string& p : local_fs::deduplicatePaths(args)) std::cout << p << "\n";
    return 0;
  }
  if (cmd == "due") return Due(args);
  if (cmd == "hierarchy" && args.size() == 2) return Hierarchy(args[0], args[1]);
  if (cmd == "run") return RunArgs(args);
  return Usage();
}
