/*
 * Binds the fields of the settings structs to their keys, once for JSON and once for
 * configuration, with the same key in both. Config is the root: its sections nest further records,
 * so a value's full key is the chain of tags from there down. Link stands beside that tree and is
 * held by other records. A field added to a struct in the header needs its entry here too.
 */
#include "core/settings.h"

namespace core {

DESCRIBE_RECORD(Version, NO_BASES, (Number, R"(json:"number" config:"number")"));

// A nested value is reached through each record's tag in turn: Config's ServerInfo, AuthProvider,
// SSO and URL give server.auth_provider.sso.url.
DESCRIBE_RECORD(SSO, NO_BASES, (URL, R"(json:"url" config:"url")"));

DESCRIBE_RECORD(AuthProvider, NO_BASES, (SSO, R"(json:"sso" config:"sso")"));

DESCRIBE_RECORD(Provider, NO_BASES,
  (Name,          R"(json:"name" config:"name")"),
  (Icon,          R"(json:"icon" config:"icon")"),
  (Website,       R"(json:"website" config:"website")"),
  (EULA,          R"(json:"eula" config:"eula")"),
  (PrivacyPolicy, R"(json:"privacy_policy" config:"privacy_policy")"),
  (Banner,        R"(json:"banner" config:"banner")"),
  (Description,   R"(json:"description" config:"description")"));

DESCRIBE_RECORD(StoreConfig, NO_BASES,
  (Endpoint, R"(json:"endpoint" config:"endpoint")"),
  (Enabled,  R"(json:"enabled" config:"enabled")"));

// The three flags Public, Managed and EncodeIconToBase64 carry omitempty, so false leaves the key
// out and a missing key keeps the struct's default of false. Endpoint here is server.endpoint,
// apart from StoreConfig's server.store.endpoint.
DESCRIBE_RECORD(ServerInfo, NO_BASES,
  (Name,                 R"(json:"name" config:"name")"),
  (Endpoint,             R"(json:"endpoint" config:"endpoint")"),
  (Provider,             R"(json:"provider" config:"provider")"),
  (Version,              R"(json:"version" config:"version")"),
  (MinimalClientVersion, R"(json:"minimal_client_version" config:"minimal_client_version")"),
  (Updated,              R"(json:"updated" config:"updated")"),
  (Public,               R"(json:"public,omitempty" config:"public")"),
  (AuthProvider,         R"(json:"auth_provider" config:"auth_provider")"),
  (Managed,              R"(json:"managed,omitempty" config:"managed")"),
  (EncodeIconToBase64,   R"(json:"encode_icon_to_base64,omitempty" config:"encode_icon_to_base64")"),
  (Store,                R"(json:"store" config:"store")"));

DESCRIBE_RECORD(ChatConfig, NO_BASES, (StartPage, R"(json:"start_page,omitempty" config:"start_page")"));

DESCRIBE_RECORD(AppSettings, NO_BASES, (Chat, R"(json:"chat,omitempty" config:"chat")"));

// Enabled has no omitempty, so a section that is switched off still says so, unlike a section that
// was never set.
DESCRIBE_RECORD(SearchSettings, NO_BASES,
  (Enabled,     R"(json:"enabled" config:"enabled")"),
  (Integration, R"(json:"integration" config:"integration")"));

// Each field is an optional ModelId, so an unset one has no key in the JSON; code reading it must
// check for a value first.
DESCRIBE_RECORD(DefaultModel, NO_BASES,
  (LanguageModel,       R"(json:"language_model,omitempty" config:"language_model")"),
  (VisionModel,         R"(json:"vision_model,omitempty" config:"vision_model")"),
  (EmbeddingModel,      R"(json:"embedding_model,omitempty" config:"embedding_model")"),
  (IntentAnalysisModel, R"(json:"intent_analysis_model,omitempty" config:"intent_analysis_model")"),
  (PickingDocModel,     R"(json:"picking_doc_model,omitempty" config:"picking_doc_model")"),
  (PickingToolModel,    R"(json:"picking_tool_model,omitempty" config:"picking_tool_model")"),
  (AnsweringModel,      R"(json:"answering_model,omitempty" config:"answering_model")"));

DESCRIBE_RECORD(DocumentProcessing, NO_BASES,
  (DefaultPipelineForAttachment, R"(json:"default_pipeline_for_attachment,omitempty" config:"default_pipeline_for_attachment")"),
  (DefaultPipelineForDocument,   R"(json:"default_pipeline_for_document,omitempty" config:"default_pipeline_for_document")"),
  (LLMGenerationLanguage,        R"(json:"llm_generation_language,omitempty" config:"llm_generation_language")"));

// ServerInfo goes under "server", not "server_info"; the other sections follow their field names.
// Each section is optional, so test it before use.
DESCRIBE_RECORD(Config, NO_BASES,
  (ServerInfo,         R"(json:"server,omitempty" config:"server")"),
  (AppSettings,        R"(json:"app_settings,omitempty" config:"app_settings")"),
  (SearchSettings,     R"(json:"search_settings,omitempty" config:"search_settings")"),
  (DefaultModel,       R"(json:"default_model,omitempty" config:"default_model")"),
  (DocumentProcessing, R"(json:"document_processing,omitempty" config:"document_processing")"));

DESCRIBE_RECORD(Link, NO_BASES,
  (Icon,        R"(json:"icon,omitempty" config:"icon")"),
  (Name,        R"(json:"name,omitempty" config:"name")"),
  (Description, R"(json:"description,omitempty" config:"description")"),
  (URL,         R"(json:"url,omitempty" config:"url")"));

}  // namespace core
