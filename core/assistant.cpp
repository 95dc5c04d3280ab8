#include "core/assistant.h"

#include "framework/core/errors/errors.h"
#include "framework/core/lang/duration.h"
#include "framework/core/lang/format.h"

namespace core {

namespace errors = framework::core::errors;

namespace {

bool OneOf(std::string_view value, const std::vector<std::string>& allowed) {
  for (const std::string& a : allowed) {
    if (a == value) return true;
  }
  return false;
}

const std::vector<std::string> kSearchEngines = {"duckduckgo", "wikipedia", "tavily"};
const std::vector<std::string> kResearchDepths = {"basic", "comprehensive", "exhaustive"};
const std::vector<std::string> kReportFormats = {"markdown", "html", "pdf"};

}  // namespace

std::shared_ptr<DeepResearchConfig> MergeDeepResearchConfig(std::shared_ptr<DeepResearchConfig> config) {
  if (config == nullptr) config = std::make_shared<DeepResearchConfig>();
  for (int* count : {&config->MaxSteps, &config->MaxResearcherIterations, &config->MaxConcurrentResearchUnits,
                     &config->MaxResults}) {
    if (*count == 0) *count = 5;
  }
  if (config->ResearchDepth.empty()) config->ResearchDepth = "basic";
  if (config->ReportFormat.empty()) config->ReportFormat = "markdown";
  if (config->ExternalSearch.Engine.empty()) config->ExternalSearch.Engine = "duckduckgo";
  return config;
}

lang::error DeepResearchConfig::Validate() const {
  if (!ReportLang.empty()) {
    if (lang::error err = ParseLanguageTag(ReportLang)) {
      return errors::New(lang::Sprintf("report_lang is invalid: [%s]", err->Error()));
    }
  }
  if (MaxSteps <= 0) return errors::New("max_steps must be positive");
  if (MaxResults <= 0) return errors::New("max_results must be positive");
  if (!ExternalSearch.Engine.empty()) {
    if (!OneOf(ExternalSearch.Engine, kSearchEngines)) {
      return errors::New(lang::Sprintf("external_search.engine must be one of: %v", kSearchEngines));
    }
    if (ExternalSearch.Engine == "tavily" && ExternalSearch.APIKey.empty()) {
      return errors::New(R"(external_search.api_key is required when engine is "tavily")");
    }
  }
  if (!OneOf(ResearchDepth, kResearchDepths)) {
    return errors::New(lang::Sprintf("research_depth must be one of: %v", kResearchDepths));
  }
  if (!OneOf(ReportFormat, kReportFormats)) {
    return errors::New(lang::Sprintf("report_format must be one of: %v", kReportFormats));
  }
  if (!Timeout.empty()) {
    auto parsed = lang::Duration::Parse(Timeout);
    if (!parsed) return errors::New(lang::Sprintf("timeout is invalid: %s", parsed.error()->Error()));
  }
  return nullptr;
}

DESCRIBE_RECORD(ModelSettings, NO_BASES,
  (Reasoning,        R"(json:"reasoning" config:"reasoning")"),
  (Temperature,      R"(json:"temperature" config:"temperature")"),
  (TopP,             R"(json:"top_p" config:"top_p")"),
  (PresencePenalty,  R"(json:"presence_penalty" config:"presence_penalty")"),
  (FrequencyPenalty, R"(json:"frequency_penalty" config:"frequency_penalty")"),
  (MaxTokens,        R"(json:"max_tokens" config:"max_tokens")"),
  (MaxLength,        R"(json:"max_length" config:"max_length")"));

DESCRIBE_RECORD(PromptConfig, NO_BASES,
  (PromptTemplate, R"(json:"template" config:"template")"),
  (InputVars,      R"(json:"input_vars" config:"input_vars")"));

DESCRIBE_RECORD(ModelConfig, NO_BASES,
  (ProviderID, R"(json:"provider_id" config:"provider_id")"),
  (Name,       R"(json:"name" config:"name")"),
  (Settings,   R"(json:"settings" config:"settings")"),
  (Prompt,     R"(json:"prompt,omitempty" config:"prompt")"),
  (Keepalive,  R"(json:"keepalive" config:"keepalive")"));

DESCRIBE_RECORD(DatasourceConfig, NO_BASES,
  (Enabled,          R"(json:"enabled" config:"enabled")"),
  (IDs,              R"(json:"ids,omitempty" config:"ids")"),
  (ResolvedIDs,      R"(json:"-")"),
  (Visible,          R"(json:"visible" config:"visible")"),
  (Filter,           R"(json:"filter,omitempty" config:"filter")"),
  (EnabledByDefault, R"(json:"enabled_by_default" config:"enabled_by_default")"));

DESCRIBE_RECORD(MCPConfig, NO_BASES,
  (Enabled,          R"(json:"enabled" config:"enabled")"),
  (IDs,              R"(json:"ids,omitempty" config:"ids")"),
  (ResolvedIDs,      R"(json:"-")"),
  (Visible,          R"(json:"visible" config:"visible")"),
  (Model,            R"(json:"model" config:"model")"),
  (MaxIterations,    R"(json:"max_iterations" config:"max_iterations")"),
  (EnabledByDefault, R"(json:"enabled_by_default" config:"enabled_by_default")"));

DESCRIBE_RECORD(BuiltinToolsConfig, NO_BASES,
  (Calculator, R"(json:"calculator" config:"calculator")"),
  (Wikipedia,  R"(json:"wikipedia" config:"wikipedia")"),
  (Duckduckgo, R"(json:"duckduckgo" config:"duckduckgo")"),
  (Scraper,    R"(json:"scraper" config:"scraper")"));

DESCRIBE_RECORD(ToolsConfig, NO_BASES,
  (Enabled,      R"(json:"enabled" config:"enabled")"),
  (BuiltinTools, R"(json:"builtin" config:"builtin")"));

DESCRIBE_RECORD(SuggestedQuestions, NO_BASES,
  (Enabled,   R"(json:"enabled" config:"enabled")"),
  (Questions, R"(json:"questions" config:"questions")"));

DESCRIBE_RECORD(HistoryMessageConfig, NO_BASES,
  (Number,               R"(json:"number" config:"number")"),
  (CompressionThreshold, R"(json:"compression_threshold" config:"compression_threshold")"),
  (Summary,              R"(json:"summary" config:"summary")"));

DESCRIBE_RECORD(ChatSettings, NO_BASES,
  (GreetingMessage,         R"(json:"greeting_message" config:"greeting_message")"),
  (Suggested,               R"(json:"suggested" config:"suggested")"),
  (InputPreprocessTemplate, R"(json:"input_preprocess_tpl" config:"input_preprocess_tpl")"),
  (Placeholder,             R"(json:"placeholder" config:"placeholder")"),
  (HistoryMessage,          R"(json:"history_message" config:"history_message")"));

DESCRIBE_RECORD(UploadConfig, NO_BASES,
  (Enabled,               R"(json:"enabled" config:"enabled")"),
  (AllowedFileExtensions, R"(json:"allowed_file_extensions" config:"allowed_file_extensions")"),
  (MaxFileSizeInBytes,    R"(json:"max_file_size_in_bytes" config:"max_file_size_in_bytes")"),
  (MaxFileCount,          R"(json:"max_file_count" config:"max_file_count")"));

DESCRIBE_RECORD(DeepThinkConfig, NO_BASES,
  (IntentAnalysisModel,     R"(json:"intent_analysis_model" config:"intent_analysis_model")"),
  (PickingDocModel,         R"(json:"picking_doc_model" config:"picking_doc_model")"),
  (PickDatasource,          R"(json:"pick_datasource" config:"pick_datasource")"),
  (PickTools,               R"(json:"pick_tools" config:"pick_tools")"),
  (ToolsPromisedResultSize, R"(json:"tools_promised_result_size" config:"tools_promised_result_size")"),
  (Visible,                 R"(json:"visible" config:"visible")"));

DESCRIBE_RECORD(DeepResearchInternalSearchConfig, NO_BASES,
  (DatasourceIDs, R"(json:"datasource_ids,omitempty" config:"datasource_ids")"));

DESCRIBE_RECORD(DeepResearchExternalSearchConfig, NO_BASES,
  (Engine, R"(json:"engine" config:"engine")"),
  (APIKey, R"(json:"api_key,omitempty" config:"api_key")"));

DESCRIBE_RECORD(DeepResearchConfig, NO_BASES,
  (PlanningModel,              R"(json:"planning_model" config:"planning_model")"),
  (ResearchModel,              R"(json:"research_model" config:"research_model")"),
  (SynthesisModel,             R"(json:"synthesis_model" config:"synthesis_model")"),
  (ReportModel,                R"(json:"report_model" config:"report_model")"),
  (MaxSteps,                   R"(json:"max_steps" config:"max_steps")"),
  (MaxResearcherIterations,    R"(json:"max_researcher_iterations" config:"max_researcher_iterations")"),
  (MaxConcurrentResearchUnits, R"(json:"max_concurrent_research_units" config:"max_concurrent_research_units")"),
  (MaxResults,                 R"(json:"max_results" config:"max_results")"),
  (Timeout,                    R"(json:"timeout" config:"timeout")"),
  (ResearchDepth,              R"(json:"research_depth" config:"research_depth")"),
  (ReportFormat,               R"(json:"report_format" config:"report_format")"),
  (ReportLang,                 R"(json:"report_lang" config:"report_lang")"),
  (InternalSearch,             R"(json:"internal_search" config:"internal_search")"),
  (ExternalSearch,             R"(json:"external_search" config:"external_search")"));

DESCRIBE_RECORD(Assistant, BASES(CombinedFullText),
  (Name,            R"(json:"name" elastic_mapping:"name: { type: keyword, copy_to: combined_fulltext, fields: { text: { type: text }, pinyin: { type: text, analyzer: pinyin_analyzer } } }")"),
  (Description,     R"(json:"description" elastic_mapping:"description: { type: text, copy_to: combined_fulltext }")"),
  (Icon,            R"(json:"icon" elastic_mapping:"icon: { type: object, enabled: false }")"),
  (Type,            R"(json:"type" elastic_mapping:"type: { type: keyword }")"),
  (Category,        R"(json:"category,omitempty" elastic_mapping:"category: { type: keyword }")"),
  (Tags,            R"(json:"tags,omitempty" elastic_mapping:"tags: { type: keyword }")"),
  (Keepalive,       R"(json:"keepalive" elastic_mapping:"keepalive: { type: keyword }")"),
  (Enabled,         R"(json:"enabled" elastic_mapping:"enabled: { type: boolean }")"),
  (Builtin,         R"(json:"builtin" elastic_mapping:"builtin: { type: boolean }")"),
  (Upload,          R"(json:"upload" elastic_mapping:"upload: { type: object, enabled: false }")"),
  (Config,          R"(json:"config,omitempty" elastic_mapping:"config: { type: object, enabled: false }")"),
  (AnsweringModel,  R"(json:"answering_model" elastic_mapping:"answering_model: { type: object, enabled: false }")"),
  (Datasource,      R"(json:"datasource" elastic_mapping:"datasource: { type: object, enabled: false }")"),
  (Tools,           R"(json:"tools" elastic_mapping:"tools: { type: object, enabled: false }")"),
  (MCPServers,      R"(json:"mcp_servers" elastic_mapping:"mcp_servers: { type: object, enabled: false }")"),
  (ChatSettings,    R"(json:"chat_settings" elastic_mapping:"chat_settings: { type: object, enabled: false }")"),
  (RolePrompt,      R"(json:"role_prompt" elastic_mapping:"role_prompt: { type: object, enabled: false }")"),
  (DeepThinkCfg,    R"(json:"-")"),
  (DeepResearchCfg, R"(json:"-")"));

}  // namespace core
