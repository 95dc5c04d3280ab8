/*
 * Carries out first-run setup in two requests. The first, outside managed mode, creates the
 * account and fills the system cluster from template files; it then stores the server settings and
 * writes a marker key. isSetupDone reads that marker, and SetupMutex holds check and work together
 * so that a later request is refused. The second request checks up to three model slots, creates
 * or updates a provider record for each one sent, and stores the references as default models.
 * Index names come from setupIndexPrefix, which CheckIndexPrefix holds against the ORM's own
 * prefix.
 */
#include "modules/system/setup.h"

#include <algorithm>
#include <filesystem>
#include <map>
#include <mutex>
#include <system_error>

#include "framework/core/api/app_settings.h"
#include "framework/core/api/bind_method.h"
#include "framework/core/api/options.h"
#include "framework/core/api/readers.h"
#include "framework/core/api/registration.h"
#include "framework/core/api/writers.h"
#include "framework/core/elastic/config.h"
#include "framework/core/elastic/registry.h"
#include "framework/core/env/env.h"
#include "framework/core/errors/errors.h"
#include "framework/core/global/global.h"
#include "framework/core/kv/kv.h"
#include "framework/core/lang/format.h"
#include "framework/core/lang/json.h"
#include "framework/core/lang/log.h"
#include "framework/core/lang/panic.h"
#include "framework/core/orm/facade.h"
#include "framework/core/pipeline/context.h"
#include "framework/core/security/backends.h"
#include "framework/core/security/permission.h"
#include "framework/core/util/files.h"
#include "framework/core/util/url.h"
#include "framework/lib/briskhttp/request.h"
#include "framework/lib/briskhttp/response.h"
#include "framework/lib/placeholder/template.h"
#include "framework/modules/elastic/elastic_module.h"
#include "framework/modules/security/records.h"
#include "framework/plugins/replay/replay.h"
#include "modules/common/app_config.h"
#include "modules/common/common.h"
#include "modules/common/lookups.h"

namespace modules::system {

DESCRIBE_RECORD(SetupConfig, NO_BASES,
  (Name,     R"(json:"name,omitempty")"),
  (Email,    R"(json:"email,omitempty")"),
  (Password, R"(json:"password,omitempty")"),
  (Language, R"(json:"language,omitempty")"));

// With an ID the stored record is looked up and the other fields here are ignored; without one
// they describe a provider to create.
DESCRIBE_RECORD(SetupModelProvider, NO_BASES,
  (ID,          R"(json:"id,omitempty")"),
  (Name,        R"(json:"name,omitempty")"),
  (Description, R"(json:"description,omitempty")"),
  (Icon,        R"(json:"icon,omitempty")"),
  (BaseURL,     R"(json:"base_url,omitempty")"),
  (APIType,     R"(json:"api_type,omitempty")"));

DESCRIBE_RECORD(SetupModelDef, NO_BASES,
  (ID,               R"(json:"id")"),
  (SupportReasoning, R"(json:"support_reasoning,omitempty")"));

// ModelID is only a reference to store, while Model also adds or changes an entry in the
// provider's model list; validateDefaultModelConfig insists on exactly one of them.
DESCRIBE_RECORD(SetupModelConfig, NO_BASES,
  (ModelProvider, R"(json:"model_provider")"),
  (ModelID,       R"(json:"model_id,omitempty")"),
  (Model,         R"(json:"model,omitempty")"),
  (APIToken,      R"(json:"api_token,omitempty")"));

DESCRIBE_RECORD(SetupDefaultModelConfig, NO_BASES,
  (LanguageModel,  R"(json:"language_model,omitempty")"),
  (VisionModel,    R"(json:"vision_model,omitempty")"),
  (EmbeddingModel, R"(json:"embedding_model,omitempty")"));

namespace {

namespace api = framework::core::api;
namespace env = framework::core::env;
namespace global = framework::core::global;
namespace kv = framework::core::kv;
namespace util = framework::core::util;
namespace core_elastic = framework::core::elastic;
namespace core_security = framework::core::security;
namespace brisk = framework::lib::briskhttp;
namespace httpserver = framework::lib::httpserver;
namespace fs = std::filesystem;
namespace router = framework::core::api::router;
using Params = api::router::Params;

constexpr size_t kMaxTemplateLine = size_t(10) << 20;

// One setup at a time, marker check included.
std::mutex& SetupMutex() {
  static std::mutex mu;
  return mu;
}

// The environment's setup switch is a plain flag: every change of it from
// here goes through this lock.
std::mutex& EnvSetupMutex() {
  static std::mutex mu;
  return mu;
}

// Optional so that a missing setting can be told from one set to empty text, which
// CheckIndexPrefix treats differently.
struct ORMIndexPrefix {
  std::optional<std::string> IndexPrefix;
};
DESCRIBE_RECORD(ORMIndexPrefix, NO_BASES, (IndexPrefix, R"(config:"index_prefix")"));

bool ManagedMode() {
  auto cfg = global::Env()->GetSystemConfig();
  return cfg && cfg->WebAppConfig.Security.Managed;
}

std::string SystemClusterID() {
  return global::MustLookupString(framework::modules::elastic::kSystemClusterIDKey);
}

// The JSON string form of `text` without its quotes.
std::string JSONEscaped(const std::string& text) {
  std::string out;
  (void)lang::json::Write(out, lang::Value(text));
  // The outer quotes go because the result stands between quotes that a template already has: a"b
  // becomes a\"b.
  return out.size() >= 2 ? out.substr(1, out.size() - 2) : out;
}

// The lines of `text`; a line longer than the limit ends the reading.
std::vector<std::string> TemplateLines(std::string_view text) {
  std::vector<std::string> lines;
  while (!text.empty()) {
    size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (line.size() > kMaxTemplateLine) {
      LOG_WARNF("template line longer than %d bytes, the rest of the template is skipped", kMaxTemplateLine);
      break;
    }
    // Both line endings are accepted and empty lines are kept: "a\r\n\nb" gives "a", "" and "b". A
    // newline at the very end adds no empty line after it.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.emplace_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

// Every ".tpl" file below `dir`, entries in path order, depth first.
lang::error WalkTemplates(const fs::path& dir, std::vector<std::string>& files) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return lang::Errorf("error accessing path %s: %v", dir.string(), ec.message());
  std::vector<fs::directory_entry> entries;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return lang::Errorf("error accessing path %s: %v", dir.string(), ec.message());
    entries.push_back(*it);
  }
  // Directory iteration has no defined order, so sorting fixes the order in which templates are
  // replayed. A folder is entered at its own place in it: "a/x.tpl" comes before "b.tpl".
  std::sort(entries.begin(), entries.end(),
            [](const fs::directory_entry& a, const fs::directory_entry& b) { return a.path() < b.path(); });
  for (const fs::directory_entry& e : entries) {
    if (e.is_directory(ec)) {
      if (lang::error err = WalkTemplates(e.path(), files)) return err;
      continue;
    }
    if (e.path().string().ends_with(".tpl")) files.push_back(e.path().string());
  }
  return nullptr;
}

void SetEnvSetup(bool allowed) {
  std::lock_guard lock(EnvSetupMutex());
  global::Env()->EnableSetup(allowed);
}

// Asks the system cluster to refresh every index of the setup prefix.
lang::error refreshSetupIndices() {
  // A refresh makes documents already written visible to searches. With the prefix "app_" the
  // pattern is "app_*".
  return core_elastic::GetClient(SystemClusterID())->Refresh(setupIndexPrefix() + "*");
}

// Asks the system cluster to refresh the model providers' index.
lang::error refreshModelProviderIndex() {
  return core_elastic::GetClient(SystemClusterID())
      ->Refresh(setupIndexPrefix() + "model-provider" + common::GetSchemaSuffix());
}

}  // namespace

void APIHandler::setupInitialize(httpserver::ResponseWriter& w, httpserver::Request& r, const router::Params&) {
  // Taken before the marker check and held to the end: a second request waits here, then finds the
  // marker and gets 409 instead of creating another account.
  std::lock_guard lock(SetupMutex());
  if (isSetupDone()) {
    throw lang::Panic(framework::core::errors::NewWithHTTPCode(409, "setup has already been completed"));
  }
  SetupConfig body;
  api::MustDecodeJSON(r, body);
  std::shared_ptr<const core::Config> current = common::AppConfig();
  core::Config next = *current;
  core::ServerInfo server = next.ServerInfo.value_or(core::ServerInfo{});
  if (!body.Name.empty()) {
    server.Name = lang::Sprintf("%s's Ruvo Server", body.Name);
  } else if (server.Name.empty()) {
    server.Name = "My Ruvo Server";
  }
  // In managed mode the endpoint, password, account and template steps are left out; the server
  // name, the refresh, the settings and the marker remain.
  if (!ManagedMode()) {
    if (server.Endpoint.empty()) {
      const std::string host = r.Host.empty() ? std::string(r.Header.Get("Host")) : r.Host;
      // The host comes from the request and ends up in the stored endpoint and the templates, so
      // its form is checked first. This and the password check stand before CreateUser, so a
      // refused request creates no account.
      if (!ValidHostHeader(host)) return api::WriteError(w, "invalid Host header", 400);
      server.Endpoint = lang::Sprintf("%s://%s", r.TLS ? "https" : "http", host);
    }
    if (body.Password.empty()) throw lang::Panic("password can't be empty");
    auto backend = core_security::MustGetAuthenticationProvider("default_native_auth_backend");
    auto account = backend->CreateUser(body.Name, body.Email, body.Password, true);
    if (!account) throw lang::Panic(account.error());
    if (!*account || (*account)->ID.empty()) throw lang::Panic("failed to init user");
    // The templates take the new account's ID as owner, so they can only run after CreateUser.
    if (lang::error err = initializeSetupTemplates((*account)->ID, server.Endpoint, body.Language)) {
      throw lang::Panic(err);
    }
  }
  next.ServerInfo = std::move(server);
  if (lang::error err = refreshSetupIndices()) throw lang::Panic(lang::Errorf("refresh setup indices: %w", err));
  common::SetAppConfig(next);
  const std::string doneAt = lang::FormatTime(lang::Now(), lang::kRFC3339);
  // The marker comes last, so a failure in an earlier step leaves setup open for another try.
  // isSetupDone looks only at whether the key exists, not at the time stored. It is called once
  // more afterwards for its side effect, which switches setup off in the environment.
  if (lang::error err = kv::AddValue(common::kDefaultSettingBucket, kSetupDoneKey, doneAt)) throw lang::Panic(err);
  (void)isSetupDone();
  api::WriteAckOKJSON(w);
}

void APIHandler::setupInitializeDefaultModel(httpserver::ResponseWriter& w, httpserver::Request& r,
                                             const router::Params&) {
  SetupDefaultModelConfig body;
  api::MustDecodeJSON(r, body);
  if (lang::error err = validateDefaultModelConfig(body)) return api::WriteError(w, err->Error(), 400);
  std::shared_ptr<const core::Config> current = common::AppConfig();
  auto ctx = orm::NewContextWithParent(r.Context());
  ctx->Refresh = std::string(orm::kWaitForRefresh);
  auto models = applySetupDefaultModels(ctx, body, *current);
  if (!models) throw lang::Panic(models.error());
  if (lang::error err = refreshModelProviderIndex()) {
    throw lang::Panic(lang::Errorf("refresh model-provider index: %w", err));
  }
  core::Config next = *current;
  next.DefaultModel = std::move(*models);
  common::SetAppConfig(next);
  api::WriteAckOKJSON(w);
}

namespace {

// The provider identifier and model name of one slot.
lang::Result<std::pair<std::string, std::string>> ensureSetupModelProvider(const orm::ContextRef& ctx,
                                                                           const SetupModelConfig& slot,
                                                                           const std::string& kind) {
  const std::string modelName = slot.Model ? slot.Model->ID : slot.ModelID;
  if (!slot.ModelProvider.ID.empty()) {
    core::ModelProvider provider;
    provider.ID = slot.ModelProvider.ID;
    auto found = orm::GetV2(ctx, &provider);
    if (!found) {
      // A missing record may arrive as an error or as a false result; both give the same message,
      // and other errors pass through unchanged.
      if (orm::IsRecordNotFound(found.error())) {
        return lang::Fail(lang::Errorf("model provider [%s] not found", slot.ModelProvider.ID));
      }
      return lang::Fail(found.error());
    }
    if (!*found) return lang::Fail(lang::Errorf("model provider [%s] not found", slot.ModelProvider.ID));
    // The request's token replaces the stored key. validateDefaultModelConfig has already refused
    // different tokens for one provider ID, so two slots sharing it write the same key.
    provider.APIKey = slot.APIToken;
    provider.Enabled = true;
    if (slot.Model) upsertProviderModel(provider, slot.Model->ID, slot.Model->SupportReasoning, kind);
    if (lang::error err = orm::Update(ctx, &provider)) return lang::Fail(err);
    common::ClearModelProviderCache(provider.ID);
    return std::pair{provider.ID, modelName};
  }
  core::ModelProvider provider;
  provider.Name = slot.ModelProvider.Name;
  provider.Description = slot.ModelProvider.Description;
  provider.Icon = slot.ModelProvider.Icon;
  provider.BaseURL = slot.ModelProvider.BaseURL;
  provider.APIType = slot.ModelProvider.APIType;
  provider.APIKey = slot.APIToken;
  provider.Enabled = true;
  provider.Builtin = false;
  provider.Models = {newProviderModel(modelName, slot.Model, kind)};
  // Reindex follows each addition to Models, here and in upsertProviderModel; the in-place change
  // there keeps the model's name and goes without it.
  provider.Models.Reindex();
  if (lang::error err = orm::Create(ctx, &provider)) return lang::Fail(err);
  return std::pair{provider.ID, modelName};
}

}  // namespace

bool isSetupDone() {
  auto exists = kv::ExistsKey(common::kDefaultSettingBucket, kSetupDoneKey);
  // A failed lookup counts as done, so setup stays closed while the store cannot be read.
  const bool done = !exists || *exists;
  // Each call brings the environment's switch in line with the marker, so merely asking has an
  // effect.
  SetEnvSetup(!done);
  return done;
}

std::string setupIndexPrefix() {
  ORMIndexPrefix cfg;
  auto present = env::ParseConfig("elastic.orm", &cfg);
  if (!present) {
    auto sys = global::Env()->GetSystemConfig();
    // A configuration that cannot be parsed throws only when PanicOnConfigError is set; otherwise
    // the default prefix is used, as it is for a missing or empty one.
    if (sys && sys->Configs.PanicOnConfigError) throw lang::Panic(present.error());
  } else if (*present && cfg.IndexPrefix && !cfg.IndexPrefix->empty()) {
    return *cfg.IndexPrefix;
  }
  return kDefaultIndexPrefix;
}

// Keeps the templates and the ORM from using differently named indexes. An empty prefix is refused
// because setupIndexPrefix would replace it with the default while the ORM would use none. With a
// prefix such as "app_" set, the ORM's default no longer matters; without one, the two defaults
// must agree.
lang::error CheckIndexPrefix() {
  ORMIndexPrefix cfg;
  auto present = env::ParseConfig("elastic.orm", &cfg);
  if (present && *present && cfg.IndexPrefix && cfg.IndexPrefix->empty()) {
    return lang::Errorf(
        "elastic.orm.index_prefix is empty: the indexes would have no prefix while the setup templates use "
        "[%s]; remove the setting (default [%s]) or give a prefix",
        kDefaultIndexPrefix, kDefaultIndexPrefix);
  }
  const std::string orm = framework::modules::elastic::DefaultIndexPrefix();
  if (!(present && *present && cfg.IndexPrefix) && orm != kDefaultIndexPrefix) {
    return lang::Errorf("the ORM's default index prefix [%s] differs from the setup templates' [%s]", orm,
                        kDefaultIndexPrefix);
  }
  return nullptr;
}

lang::error initializeSetupTemplates(const std::string& owner, const std::string& endpoint,
                                     const std::string& language) {
  // Only the exact tag "en-US" selects that folder; an empty language, "en" or another tag gives
  // "zh-CN".
  const std::string dir = language == "en-US" ? "en-US" : "zh-CN";
  const std::string root = util::JoinPath(global::Env()->GetConfigDir(), "setup", dir);
  const std::string prefix = setupIndexPrefix();
  core_elastic::Version version = core_elastic::GetClient(SystemClusterID())->GetVersion();
  // Elasticsearch before 7 lets an index name its mapping type, and later versions expect "_doc".
  // Major 6 gives "doc" and 7 gives "_doc", as do major 0 and another distribution at major 2.
  const std::string docType =
      version.Major >= 1 && version.Major <= 6 && version.Distribution == "elasticsearch" ? "doc" : "_doc";
  std::vector<std::string> files;
  // The paths are gathered before the first replay, so a folder that cannot be opened fails with
  // nothing replayed. After that the first failing template ends the run, and those before it stay
  // applied.
  if (lang::error err = WalkTemplates(root, files)) return err;
  for (const std::string& file : files) {
    if (lang::error err = initializeTemplate(owner, file, prefix, docType, endpoint)) return err;
  }
  return nullptr;
}

lang::error initializeTemplate(const std::string& owner, const std::string& path, const std::string& prefix,
                               const std::string& docType, const std::string& endpoint) {
  auto text = util::FileGetContent(path);
  if (!text) return text.error();
  if (text->empty()) return lang::Errorf("got empty template [%s]", path);
  auto tpl = framework::lib::placeholder::NewTemplate(*text, "$[[", "]]");
  if (!tpl) throw lang::Panic("invalid template file");
  // A tag such as $[[SETUP_DOC_TYPE]] becomes "_doc". The values are escaped because they land
  // inside JSON text, where a bare quote would end the string early.
  const std::string rendered = tpl->ExecuteStringStd(lang::Map{
      {"SETUP_OWNER_ID", lang::Value(JSONEscaped(owner))},
      {"SETUP_INDEX_PREFIX", lang::Value(JSONEscaped(prefix))},
      {"SETUP_DOC_TYPE", lang::Value(JSONEscaped(docType))},
      {"SETUP_SCHEMA_VER", lang::Value(JSONEscaped(common::GetSchemaSuffix()))},
      {"SETUP_SERVER_ENDPOINT", lang::Value(JSONEscaped(endpoint))},
  });
  std::vector<std::string> lines = TemplateLines(rendered);
  std::shared_ptr<core_elastic::ElasticsearchConfig> cfg = core_elastic::GetConfig(SystemClusterID());
  std::string address = cfg->Endpoint;
  if (address.empty() && !cfg->Endpoints.empty()) address = cfg->Endpoints.front();
  const size_t sep = address.find("://");
  // The address must hold "://" exactly once, so an empty one fails too. With the scheme https,
  // sep is 5 and the host, with its port, starts at 8.
  if (sep == std::string::npos || address.find("://", sep + 3) != std::string::npos) {
    return lang::Errorf("invalid elasticsearch endpoint [%s]", address);
  }
  const std::string scheme = address.substr(0, sep);
  const std::string host = address.substr(sep + 3);
  std::string user, password;
  if (cfg->BasicAuth) {
    user = cfg->BasicAuth->Username;
    password = cfg->BasicAuth->Password.Get();
  }
  auto ctx = framework::core::pipeline::AcquireContext(framework::core::pipeline::PipelineConfigV2{});
  brisk::Request req;
  brisk::Response resp;
  framework::plugins::replay::ReplayLines(&req, &resp, ctx.get(), lines, scheme, host, user, password);
  return nullptr;
}

lang::error validateDefaultModelConfig(const SetupDefaultModelConfig& cfg) {
  struct Seen {
    std::string role;
    std::string token;
  };
  // The first slot to use a provider ID records its token and role, so a later conflict can name
  // both slots.
  std::map<std::string, Seen> seen;
  const std::pair<const char*, const std::optional<SetupModelConfig>*> slots[] = {
      {"language_model", &cfg.LanguageModel}, {"vision_model", &cfg.VisionModel}, {"embedding_model", &cfg.EmbeddingModel}};
  for (const auto& [name, slot] : slots) {
    if (!*slot) continue;
    const SetupModelConfig& s = **slot;
    // True when both or neither are given: with both set it compares false with false, with
    // neither it compares true with true.
    if (s.ModelID.empty() == !s.Model.has_value()) {
      return lang::Errorf("%s: exactly one of model_id or model must be set", name);
    }
    if (s.Model) {
      if (s.Model->ID.empty()) return lang::Errorf("%s: model.id is required", name);
      if (s.Model->SupportReasoning && std::string_view(name) != "language_model") {
        return lang::Errorf("%s: support_reasoning is only valid for language models", name);
      }
    }
    // A custom provider has no stored models to refer to, so it needs a full definition. It has no
    // ID to share, so it skips the token check.
    if (s.ModelProvider.ID.empty()) {
      if (!s.ModelID.empty()) return lang::Errorf("%s: model_id cannot be used with a custom provider; use model instead", name);
      continue;
    }
    // If language_model sends token "t1" for a provider and vision_model sends "t2", try_emplace
    // keeps "t1" and reports no insertion, and the request is refused. Otherwise the second write
    // would replace the first key.
    auto [it, inserted] = seen.try_emplace(s.ModelProvider.ID, Seen{name, s.APIToken});
    if (!inserted && it->second.token != s.APIToken) {
      return lang::Errorf("conflicting api_token for the same model provider used by %s and %s", it->second.role, name);
    }
  }
  return nullptr;
}

lang::Result<core::DefaultModel> applySetupDefaultModels(const orm::ContextRef& ctx, const SetupDefaultModelConfig& cfg,
                                                         const core::Config& settings) {
  // Starting from the stored defaults keeps the slots this request does not send. The Slot entries
  // point into `out`, so it must stay in place until the loop ends.
  core::DefaultModel out = settings.DefaultModel.value_or(core::DefaultModel{});
  struct Slot {
    const char* name;
    const char* kind;
    const std::optional<SetupModelConfig>* in;
    std::optional<core::ModelId>* target;
  } slots[] = {
      {"language model", "language", &cfg.LanguageModel, &out.LanguageModel},
      {"vision model", "vision", &cfg.VisionModel, &out.VisionModel},
      {"embedding model", "embedding", &cfg.EmbeddingModel, &out.EmbeddingModel},
  };
  // The new providers of this request by what describes them, so that a
  // guide naming one provider for two models makes one record.
  std::map<std::string, std::string> created;
  for (const Slot& slot : slots) {
    if (!*slot.in) continue;
    SetupModelConfig in = **slot.in;
    std::string described;
    if (in.ModelProvider.ID.empty()) {
      // The model is left out of the identity, so slots that differ only in the model match. The
      // token is part of it, so a different token makes a separate provider.
      SetupModelConfig identity{in.ModelProvider, "", std::nullopt, in.APIToken};
      described = lang::json::Encode(identity).value_or(std::string());
      // Taking over the ID sends this slot down the existing-provider path: if language model "m1"
      // created the record, embedding model "m2" is added to it.
      if (auto it = created.find(described); it != created.end()) in.ModelProvider.ID = it->second;
    }
    auto made = ensureSetupModelProvider(ctx, in, slot.kind);
    if (!made) return lang::Fail(lang::Errorf("apply %s: %w", slot.name, made.error()));
    if (!described.empty()) created.emplace(described, made->first);
    *slot.target = core::ModelId{made->first, made->second};
  }
  return out;
}

core::Model newProviderModel(const std::string& name, const std::optional<SetupModelDef>& def,
                             const std::string& kind) {
  core::Model m;
  m.Name = name;
  m.Type = kind;
  m.SupportReasoning = def && def->SupportReasoning;
  return m;
}

void upsertProviderModel(core::ModelProvider& provider, const std::string& name, bool supportReasoning,
                         const std::string& kind) {
  // Models are matched by name, and only the type and the reasoning flag change, so the entry's
  // other settings survive and no second entry of that name appears.
  for (core::Model& m : provider.Models) {
    if (m.Name == name) {
      m.Type = kind;
      m.SupportReasoning = supportReasoning;
      return;
    }
  }
  SetupModelDef def{name, supportReasoning};
  provider.Models.push_back(newProviderModel(name, def, kind));
  provider.Models.Reindex();
}

// Checks the form of a host with an optional port and resolves nothing. For "web:8080" the name is
// "web" and the port "8080"; "web:" is refused, because a colon must be followed by a port.
bool ValidHostHeader(std::string_view host) {
  if (host.empty()) return false;
  std::string_view name = host;
  std::string_view port;
  if (name.front() == '[') {
    const size_t close = name.find(']');
    if (close == std::string_view::npos) return false;
    std::string_view rest = name.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return false;
      port = rest.substr(1);
      if (port.empty()) return false;
    }
    std::string_view inner = name.substr(1, close - 1);
    if (inner.empty()) return false;
    // Only the character set is checked, not whether the address is well formed.
    for (char c : inner) {
      if (!std::isxdigit(static_cast<unsigned char>(c)) && c != ':' && c != '.') return false;
    }
  } else {
    // The last colon splits off the port. In "a:b:80" the name is then "a:b", which the character
    // check refuses.
    const size_t colon = name.rfind(':');
    if (colon != std::string_view::npos) {
      port = name.substr(colon + 1);
      name = name.substr(0, colon);
      if (port.empty()) return false;
    }
    if (name.empty() || name.size() > 253) return false;
    for (char c : name) {
      if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '.') return false;
    }
    if (name.front() == '.' || name.front() == '-' || name.find("..") != std::string_view::npos) return false;
  }
  // At most five digits keeps the value within 99999, so the sum below cannot overflow an int.
  if (port.size() > 5) return false;
  int value = 0;
  for (char c : port) {
    if (!std::isdigit(static_cast<unsigned char>(c))) return false;
    value = value * 10 + (c - '0');
  }
  // A missing port is accepted; "0" and "65536" are refused, while "00080" counts as 80.
  return port.empty() || (value >= 1 && value <= 65535);
}

void RegisterSetupRoutes() {
  static std::once_flag once;
  std::call_once(once, [] {
    const std::string systemUpdate = core_security::GetSimplePermission("ruvo", "system", "update");
    const std::string providerUpdate = core_security::GetSimplePermission("ruvo", "model_provider", "update");
    core_security::GetOrInitPermissionKey(core_security::GetSimplePermission("ruvo", "system", "read"));
    core_security::GetOrInitPermissionKey(systemUpdate);
    core_security::GetOrInitPermissionKey(providerUpdate);
    // No login is asked for, since this request creates the first account; the marker check inside
    // the handler refuses later runs.
    api::HandleUIMethod(api::POST, "/setup/_initialize", api::BindMethod(&APIHandler::setupInitialize));
    api::HandleUIMethod(api::POST, "/setup/_initialize/default_model",
                        api::BindMethod(&APIHandler::setupInitializeDefaultModel), api::RequireLogin(),
                        api::RequirePermission(systemUpdate, providerUpdate));
    // Evaluated when the setting is read, which through isSetupDone also updates the environment's
    // switch.
    api::RegisterAppSetting("setup_required", [] { return lang::Value(!isSetupDone()); });
  });
}

}  // namespace modules::system
