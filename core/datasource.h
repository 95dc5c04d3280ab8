// File: datasource.h
// DataSource (one configured source of documents) and Connector (one kind
// of source with the processor that fetches for it), with their parts.
//
//   DataSource ds;
//   ds.Connector.ID = "rss";
//   ds.Sync.Interval = "30s";
//
// Plain values owned by their holder; nothing here locks.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/document.h"
#include "core/encrypted_string.h"
#include "core/secret_settings.h"
#include "framework/core/pipeline/pipeline_config.h"

namespace core {

namespace pipeline = framework::core::pipeline;

struct ConnectorConfig {
  std::string ConnectorID;
  ConnectorSettings Config;  // the connector's own settings; secrets stored sealed
};
DECLARE_RECORD(ConnectorConfig);

struct SyncConfig {
  bool Enabled = false;
  std::string Strategy;
  std::string Interval;  // a duration text; empty: the dispatcher's default
  int PageSize = 0;
};
DECLARE_RECORD(SyncConfig);

struct WebhookConfig {
  bool Enabled = false;
  // What callers must present; stored sealed, read back masked by the
  // management routes.
  EncryptedString Secret;
};
DECLARE_RECORD(WebhookConfig);

struct ProcessingConfig {
  bool Enabled = false;
  std::string Pipeline;
};
DECLARE_RECORD(ProcessingConfig);

struct DataSource : CombinedFullText {
  std::string Type;
  std::string Name;
  std::string Description;
  std::string Icon;
  std::string Category;
  std::vector<std::string> Tags;
  ConnectorConfig Connector;
  SyncConfig Sync;
  bool Enabled = false;
  std::optional<pipeline::PipelineConfigV2> EnrichmentPipeline;
  WebhookConfig Webhook;
  ProcessingConfig DocumentProcessingConfig;
};
DECLARE_RECORD(DataSource);

struct ConnectorAssets {
  std::map<std::string, std::string> Icons;
};
DECLARE_RECORD(ConnectorAssets);

struct ConnectorProcessor {
  bool Enabled = false;
  std::string Name;
};
DECLARE_RECORD(ConnectorProcessor);

struct Connector : CombinedFullText {
  std::string Name;
  std::string Description;
  std::string Category;
  std::string Icon;
  std::vector<std::string> Tags;
  std::string URL;
  bool PathHierarchy = false;
  ConnectorAssets Assets;
  bool Builtin = false;
  JSONObject Config;
  bool OAuthConnectImplemented = false;
  ConnectorProcessor Processor;
};
DECLARE_RECORD(Connector);

}  // namespace core
