// File: settings.h
// The server's settings tree Config (section "ruvo" of the main
// configuration file, overlaid by stored settings) and the small shared
// record Link. The JSON and configuration keys are the same, except that
// ChatStartPageConfig's display_assistants is "displayassistants" in the
// file.
//
// Plain values; readers of the shared settings treat them as read-only.
#pragma once

#include <optional>
#include <string>

#include "core/integration.h"
#include "core/model_provider.h"

namespace core {

struct Version {
  std::string Number;
};
DECLARE_RECORD(Version);

struct SSO {
  std::string URL;
};
DECLARE_RECORD(SSO);

struct AuthProvider {
  core::SSO SSO;
};
DECLARE_RECORD(AuthProvider);

struct Provider {
  std::string Name;
  std::string Icon;
  std::string Website;
  std::string EULA;
  std::string PrivacyPolicy;
  std::string Banner;
  std::string Description;
};
DECLARE_RECORD(Provider);

struct StoreConfig {
  std::string Endpoint;
  bool Enabled = false;  // this server is itself the extension catalogue
};
DECLARE_RECORD(StoreConfig);

struct ServerInfo {
  std::string Name;
  std::string Endpoint;
  core::Provider Provider;
  core::Version Version;
  core::Version MinimalClientVersion;
  lang::Time Updated;
  bool Public = false;
  core::AuthProvider AuthProvider;
  bool Managed = false;
  bool EncodeIconToBase64 = false;
  core::StoreConfig Store;
};
DECLARE_RECORD(ServerInfo);

struct ChatConfig {
  std::optional<ChatStartPageConfig> StartPage;
};
DECLARE_RECORD(ChatConfig);

struct AppSettings {
  std::optional<ChatConfig> Chat;
};
DECLARE_RECORD(AppSettings);

struct SearchSettings {
  bool Enabled = false;
  std::string Integration;
};
DECLARE_RECORD(SearchSettings);

struct DefaultModel {
  std::optional<ModelId> LanguageModel;
  std::optional<ModelId> VisionModel;
  std::optional<ModelId> EmbeddingModel;
  std::optional<ModelId> IntentAnalysisModel;
  std::optional<ModelId> PickingDocModel;
  std::optional<ModelId> PickingToolModel;
  std::optional<ModelId> AnsweringModel;
};
DECLARE_RECORD(DefaultModel);

struct DocumentProcessing {
  std::string DefaultPipelineForAttachment;
  std::string DefaultPipelineForDocument;
  std::string LLMGenerationLanguage;
};
DECLARE_RECORD(DocumentProcessing);

struct Config {
  std::optional<core::ServerInfo> ServerInfo;
  std::optional<core::AppSettings> AppSettings;
  std::optional<core::SearchSettings> SearchSettings;
  std::optional<core::DefaultModel> DefaultModel;
  std::optional<core::DocumentProcessing> DocumentProcessing;
};
DECLARE_RECORD(Config);

struct Link {
  std::string Icon;
  std::string Name;
  std::string Description;
  std::string URL;
};
DECLARE_RECORD(Link);

}  // namespace core
