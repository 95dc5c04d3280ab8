// File: assistant.h
// Assistant and its settings records: model choices, datasource and MCP
// choices (with identifier lists the assistant service resolves), tools,
// chat behaviour, uploads, and the deep-think and deep-research configs
// with their defaults and validation.
//
//   DeepResearchConfig merged = MergeDeepResearchConfig(parsed);   // defaults filled
//   if (lang::error err = merged.Validate()) return err;          // first failure
//
// Plain values owned by their holder; an assistant read from a cache is
// shared and must not be changed by its readers.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/document.h"
#include "core/encrypted_string.h"
#include "core/secret_settings.h"
#include "framework/core/lang/error.h"

namespace core {

struct ModelSettings {
  bool Reasoning = false;
  double Temperature = 0;
  double TopP = 0;
  double PresencePenalty = 0;
  double FrequencyPenalty = 0;
  int MaxTokens = 0;
  int MaxLength = 0;
};
DECLARE_RECORD(ModelSettings);

struct PromptConfig {
  std::string PromptTemplate;
  std::vector<std::string> InputVars;
};
DECLARE_RECORD(PromptConfig);

struct ModelConfig {
  std::string ProviderID;
  std::string Name;
  ModelSettings Settings;
  std::optional<core::PromptConfig> Prompt;
  std::string Keepalive;
};
DECLARE_RECORD(ModelConfig);

struct DatasourceConfig {
  bool Enabled = false;
  std::vector<std::string> IDs;  // "*" stands for every enabled datasource
  // Resolved identifiers, in memory only.
  std::optional<std::vector<std::string>> ResolvedIDs;
  bool Visible = false;
  lang::Value Filter;
  bool EnabledByDefault = false;

  // Stores the resolved list; std::nullopt makes GetIDs fall back to IDs.
  void SetIDs(std::optional<std::vector<std::string>> ids) { ResolvedIDs = std::move(ids); }
  // The resolved list when one is stored (even an empty one), else IDs.
  const std::vector<std::string>& GetIDs() const { return ResolvedIDs ? *ResolvedIDs : IDs; }
};
DECLARE_RECORD(DatasourceConfig);

struct MCPConfig {
  bool Enabled = false;
  std::vector<std::string> IDs;
  std::optional<std::vector<std::string>> ResolvedIDs;
  bool Visible = false;
  std::optional<ModelConfig> Model;
  int MaxIterations = 0;
  bool EnabledByDefault = false;

  void SetIDs(std::optional<std::vector<std::string>> ids) { ResolvedIDs = std::move(ids); }
  const std::vector<std::string>& GetIDs() const { return ResolvedIDs ? *ResolvedIDs : IDs; }
};
DECLARE_RECORD(MCPConfig);

struct BuiltinToolsConfig {
  bool Calculator = false;
  bool Wikipedia = false;
  bool Duckduckgo = false;
  bool Scraper = false;
};
DECLARE_RECORD(BuiltinToolsConfig);

struct ToolsConfig {
  bool Enabled = false;
  BuiltinToolsConfig BuiltinTools;
};
DECLARE_RECORD(ToolsConfig);

struct SuggestedQuestions {
  bool Enabled = false;
  std::vector<std::string> Questions;
};
DECLARE_RECORD(SuggestedQuestions);

struct HistoryMessageConfig {
  int Number = 0;
  int CompressionThreshold = 0;
  bool Summary = false;
};
DECLARE_RECORD(HistoryMessageConfig);

struct ChatSettings {
  std::string GreetingMessage;
  SuggestedQuestions Suggested;
  std::string InputPreprocessTemplate;
  std::string Placeholder;
  HistoryMessageConfig HistoryMessage;
};
DECLARE_RECORD(ChatSettings);

struct UploadConfig {
  bool Enabled = false;
  std::vector<std::string> AllowedFileExtensions;
  int64_t MaxFileSizeInBytes = 0;
  int MaxFileCount = 0;
};
DECLARE_RECORD(UploadConfig);

struct DeepThinkConfig {
  ModelConfig IntentAnalysisModel;
  ModelConfig PickingDocModel;
  bool PickDatasource = false;
  bool PickTools = false;
  int ToolsPromisedResultSize = 0;
  bool Visible = false;
};
DECLARE_RECORD(DeepThinkConfig);

struct DeepResearchInternalSearchConfig {
  std::vector<std::string> DatasourceIDs;
};
DECLARE_RECORD(DeepResearchInternalSearchConfig);

struct DeepResearchExternalSearchConfig {
  std::string Engine;  // "duckduckgo", "wikipedia" or "tavily"
  EncryptedString APIKey;
};
DECLARE_RECORD(DeepResearchExternalSearchConfig);

struct DeepResearchConfig {
  ModelConfig PlanningModel;
  ModelConfig ResearchModel;
  ModelConfig SynthesisModel;
  ModelConfig ReportModel;
  int MaxSteps = 0;
  int MaxResearcherIterations = 0;
  int MaxConcurrentResearchUnits = 0;
  int MaxResults = 0;
  std::string Timeout;
  std::string ResearchDepth;
  std::string ReportFormat;
  std::string ReportLang;
  DeepResearchInternalSearchConfig InternalSearch;
  DeepResearchExternalSearchConfig ExternalSearch;

  // The first failing test (report_lang, max_steps, max_results, engine and
  // its key, research_depth, report_format, timeout), or null.
  lang::error Validate() const;
};
DECLARE_RECORD(DeepResearchConfig);

// The defaults (5 for the four counts when 0, "basic", "markdown",
// "duckduckgo" when empty; never the key) filled into `config` itself and
// `config` returned; for null, a new config holding only the defaults.
std::shared_ptr<DeepResearchConfig> MergeDeepResearchConfig(std::shared_ptr<DeepResearchConfig> config);

struct Assistant : CombinedFullText {
  std::string Name;
  std::string Description;
  std::string Icon;
  std::string Type;  // "deep_think", "deep_research" or a plain assistant
  std::string Category;
  std::vector<std::string> Tags;
  std::string Keepalive;
  bool Enabled = false;
  bool Builtin = false;
  UploadConfig Upload;
  ConnectorSettings Config;  // the type's settings; secrets stored sealed
  ModelConfig AnsweringModel;
  DatasourceConfig Datasource;
  ToolsConfig Tools;
  MCPConfig MCPServers;
  core::ChatSettings ChatSettings;
  std::string RolePrompt;
  // Parsed from Config by the assistant service; never serialised.
  std::optional<DeepThinkConfig> DeepThinkCfg;
  std::optional<DeepResearchConfig> DeepResearchCfg;
};
DECLARE_RECORD(Assistant);

// Whether `tag` is a well-formed BCP 47 language tag (ICU, whole text
// consumed); the error text is "language: tag is not well-formed".
lang::error ParseLanguageTag(std::string_view tag);

}  // namespace core
