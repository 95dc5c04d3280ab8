// connector_probe: runs a connector over its settings and prints what it
// collects.
//
//   connector_probe run --connector postgres --config JSON
//
// postgres: the SQL scanner over the PostgreSQL driver with PostgreSQL's
// clauses. JSON holds the datasource's connector settings (connection_uri,
// sql, pagination, page_size, field_mapping, last_modified_field). The
// documents go through the connector base to the output queue
// ("indexing_documents" unless the settings name another, kept in memory
// here); afterwards each message of that queue is printed as one JSON line,
// and "N messages in queue [NAME]" goes to stderr.
// A failure prints the error text and exits 1; a usage error exits 2. Logs
// go to stderr.
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "core/datasource.h"
#include "framework/core/config/config.h"
#include "framework/core/kv/kv.h"
#include "framework/core/lang/json.h"
#include "framework/core/locker/memory_store_test_support.h"
#include "framework/core/lang/log.h"
#include "framework/core/lang/panic.h"
#include "framework/core/pipeline/context.h"
#include "framework/core/queue/backend.h"
#include "framework/core/queue/fake_backend_test_support.h"
#include "plugins/connectors/common/processor_base.h"
#include "plugins/connectors/common/scanner.h"
#include "plugins/connectors/common/sql/postgres.h"
#include "plugins/connectors/common/sql/postgres_dialect.h"
#include "tests/probes/stderr_sink.h"

namespace common = plugins::connectors::common;
namespace config = framework::core::config;
namespace lang = framework::core::lang;
namespace pipeline = framework::core::pipeline;
namespace queue = framework::core::queue;
namespace sql = plugins::connectors::common::sql;

namespace {

int usage(const std::string& why) {
  std::cerr << "connector_probe: " << why << "\n"
            << "usage: connector_probe run --connector postgres --config JSON\n";
  return 2;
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

int Run(const std::string& connectorName, const std::string& json) {
  if (connectorName != "postgres") return usage("unknown connector " + connectorName);
  auto settings = lang::json::Parse(json);
  if (!settings || !settings->IsMapLike()) return usage("--config must be a JSON object");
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
  PostgresProbe processor;
  pipeline::Context ctx;
  try {
    processor.Init(*cfg, &processor);
    common::SetBasicInfo(&ctx, connector, datasource);
    if (lang::error err = processor.Process(&ctx)) {
      std::cout << err.Error() << "\n";
      return 1;
    }
  } catch (const lang::Panic& p) {
    std::cout << p.Text() << "\n";
    return 1;
  }
  const queue::QueueConfigPtr& out = processor.BaseConfig().Queue;
  int count = 0;
  for (;;) {
    queue::PopTimeoutResult msg = queue::PopTimeout(out, lang::Duration::Milliseconds(1));
    if (msg.TimedOut || msg.Err) break;
    std::cout << msg.Data << "\n";
    ++count;
  }
  std::cerr << count << " messages in queue [" << out->Name << "]\n";
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  lang::log::SetSink(std::make_shared<probes::StderrSink>());
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.empty() || args[0] != "run") return usage("missing command");
  std::string connectorName, json;
  for (size_t i = 1; i < args.size(); ++i) {
    if (args[i] == "--connector" && i + 1 < args.size()) {
      connectorName = args[++i];
    } else if (args[i] == "--config" && i + 1 < args.size()) {
      json = args[++i];
    } else {
      return usage("unknown argument " + args[i]);
    }
  }
  if (connectorName.empty() || json.empty()) return usage("--connector and --config are required");
  return Run(connectorName, json);
}
