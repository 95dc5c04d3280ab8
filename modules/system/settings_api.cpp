/*
 * Serves the server's identity, its settings and its icon list over HTTP. Handlers read settings
 * from a shared snapshot through common::AppConfig; an update merges into a copy and hands it to
 * SetAppConfig once every section has succeeded. MergeSection pairs the decoded record with the
 * request's own JSON, and MergeSectionJSON uses the second to pick keys from the first. The icon
 * list joins image files found by WalkIcons with glyphs that transformIconfont derives from the
 * font description, a process-wide value guarded by iconfontMu.
 */
#include "modules/system/settings_api.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>

#include "core/assistant.h"
#include "core/settings.h"
#include "framework/core/api/app_settings.h"
#include "framework/core/api/options.h"
#include "framework/core/api/readers.h"
#include "framework/core/api/registration.h"
#include "framework/core/api/writers.h"
#include "framework/core/env/env.h"
#include "framework/core/global/global.h"
#include "framework/core/lang/executable.h"
#include "framework/core/lang/format.h"
#include "framework/core/lang/log.h"
#include "framework/core/lang/panic.h"
#include "framework/core/lang/strings.h"
#include "framework/core/security/login_methods.h"
#include "framework/core/security/permission.h"
#include "modules/common/app_config.h"
#include "modules/common/common.h"
#include "modules/common/lookups.h"
#include "modules/common/record_routes.h"

namespace modules::system {

DESCRIBE_RECORD(IconInfo, NO_BASES,
  (Name,     R"(json:"name")"),
  (Path,     R"(json:"path")"),
  (Category, R"(json:"category")"),
  (Source,   R"(json:"source")"));

DESCRIBE_RECORD(Glyph, NO_BASES,
  (IconID,         R"(json:"icon_id")"),
  (Name,           R"(json:"name")"),
  (FontClass,      R"(json:"font_class")"),
  (Unicode,        R"(json:"unicode")"),
  (UnicodeDecimal, R"(json:"unicode_decimal")"));

DESCRIBE_RECORD(IconfontAsset, NO_BASES,
  (ID,            R"(json:"id")"),
  (Name,          R"(json:"name")"),
  (FontFamily,    R"(json:"font_family")"),
  (CSSPrefixText, R"(json:"css_prefix_text")"),
  (Description,   R"(json:"description")"),
  (Glyphs,        R"(json:"glyphs")"));

namespace {

namespace api = framework::core::api;
namespace env = framework::core::env;
namespace fs = std::filesystem;
namespace global = framework::core::global;
namespace httpserver = framework::lib::httpserver;
namespace core_security = framework::core::security;
using Params = api::router::Params;

// ---- the icon-font description ----

std::mutex iconfontMu;
// Starts as the built-in description on first use. The reference exposes the shared pointer
// itself, so a caller must hold iconfontMu while it reads or replaces it.
std::shared_ptr<const std::string>& CurrentIconfont() {
  static std::shared_ptr<const std::string> current = std::make_shared<const std::string>(EmbeddedIconfont());
  return current;
}

bool IsIconFile(const fs::path& p) {
  static const char* kExtensions[] = {".png", ".jpg", ".jpeg", ".svg", ".gif"};
  const std::string ext = lang::ToLowerASCII(p.extension().string());
  return std::any_of(std::begin(kExtensions), std::end(kExtensions), [&](const char* e) { return ext == e; });
}

// Calls itself for each folder. `root` stays the same through the recursion because relative paths
// are measured from it, while `dir` moves down.
lang::error WalkIcons(const fs::path& root, const fs::path& dir, const std::string& prefix, std::vector<IconInfo>& out) {
  std::error_code ec;
  std::vector<fs::directory_entry> entries;
  // A failed open or a failed step ends the loop with `ec` set, so the one check after it reports
  // both.
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) entries.push_back(*it);
  if (ec) return lang::NewError(lang::Sprintf("error accessing path %s: %v", dir.string(), ec.message()));
  // Directory iteration has no defined order; sorting by name makes the answer the same on each
  // run.
  std::sort(entries.begin(), entries.end(),
            [](const auto& a, const auto& b) { return a.path().filename().string() < b.path().filename().string(); });
  for (const fs::directory_entry& entry : entries) {
    const fs::path& p = entry.path();
    // Links are not followed, so a link back up the tree cannot loop the walk.
    if (entry.symlink_status(ec).type() == fs::file_type::directory) {
      if (lang::error err = WalkIcons(root, p, prefix, out)) return err;
      continue;
    }
    const std::string name = p.filename().string();
    // Folders were handled above, so the dot rule applies to file names only: ".hidden.png" is
    // skipped, while a folder named ".hidden_dir" is entered.
    if (name.starts_with(".") || !IsIconFile(p)) continue;
    fs::path rel = fs::relative(p, root, ec);
    if (ec) return lang::NewError(lang::Sprintf("error getting relative path for %s: %v", p.string(), ec.message()));
    IconInfo icon;
    const std::string lowerExt = lang::ToLowerASCII(p.extension().string());
    // The suffix is cut only when the name carries it in lower case: "top.svg" becomes "top",
    // while "Logo.PNG" does not end with ".png" and keeps its full name.
    icon.Name = name.ends_with(lowerExt) ? name.substr(0, name.size() - lowerExt.size()) : name;
    icon.Category = p.parent_path().filename().string();
    icon.Path = prefix + "/" + rel.generic_string();
    icon.Source = "icons";
    out.push_back(std::move(icon));
  }
  return nullptr;
}

// ---- handlers ----

void ProviderInfo(httpserver::ResponseWriter& w, httpserver::Request& r, const Params&) {
  std::shared_ptr<const core::Config> cfg = common::AppConfig();
  lang::Value info = cfg->ServerInfo ? common::RecordJSON(*cfg->ServerInfo) : lang::Value(lang::Map{});
  lang::Map health{{"status", lang::Value(env::ToString(env::GetOverallHealth()))}};
  const std::map<std::string, std::string> services = env::GetServicesHealth();
  if (!services.empty()) {
    lang::Map byService;
    for (const auto& [name, state] : services) byService.emplace(name, lang::Value(state));
    health.emplace("services", lang::Value(std::move(byService)));
  }
  lang::Map stats;
  // A missing or failed login is not an error here; it leaves "stats" an empty object. For a
  // logged-in caller a failed count throws.
  if (auto user = core_security::ValidateLogin(w, r); user && *user) {
    lang::Result<int64_t> count = common::CountAssistants();
    if (!count) throw lang::Panic(count.error());
    stats.emplace("assistant_count", lang::Value(static_cast<long long>(*count)));
  }
  auto& map = info.MutableMap();
  map["health"] = lang::Value(std::move(health));
  map["stats"] = lang::Value(std::move(stats));
  api::WriteJSON(w, info, 200);
}

void GetServerSettings(httpserver::ResponseWriter& w, httpserver::Request&, const Params&) {
  api::WriteJSON(w, *common::AppConfig(), 200);
}

// Merges the body's section `key` into `target` when the body sends one.
template <class T>
lang::error MergeSection(const lang::Value& body, std::string_view key, const std::optional<T>& incoming,
                         std::optional<T>& target) {
  const lang::Value* section = body.Find(key);
  // A section that is absent, null or not an object leaves `target` as it was and is not an error.
  if (!incoming || section == nullptr || !section->IsMapLike()) return nullptr;
  // The raw section says which keys were sent, and the record supplies their decoded values. If
  // {"name":"a","public":true} is stored and {"name":"b"} arrives, only "name" is taken and
  // "public" stays true.
  lang::Value current = target ? common::RecordJSON(*target) : lang::Value();
  lang::Result<std::string> merged = MergeSectionJSON(current, common::RecordJSON(*incoming), *section);
  if (!merged) return merged.error();
  // Decoding goes into a fresh record and `target` is assigned only on success, so a failed merge
  // leaves the old section whole.
  T result{};
  if (lang::error err = lang::json::Decode(*merged, result)) return err;
  target = std::move(result);
  return nullptr;
}

void UpdateServerSettings(httpserver::ResponseWriter& w, httpserver::Request& r, const Params&) {
  lang::Result<std::string> raw = api::ReadWholeBody(r);
  if (!raw) return api::WriteError(w, raw.error().Error(), 400);
  core::Config incoming;
  lang::Value body(lang::Map{});
  // An empty or blank body counts as an empty object: no section is merged, and the unchanged
  // settings are stored and acknowledged.
  if (raw->find_first_not_of(" \t\r\n") != std::string::npos) {
    // The body is read twice, into the typed record and as a plain value that keeps track of the
    // keys sent. The checks run in this order because `parsed` may be dereferenced only when it
    // holds a value.
    lang::error err = lang::json::Decode(*raw, incoming);
    lang::Result<lang::Value> parsed = lang::json::Parse(*raw);
    if (!err && !parsed) err = parsed.error();
    if (!err && !parsed->IsMapLike()) err = lang::NewError("settings must be a JSON object");
    if (err) {
      LOG_ERROR("failed to decode settings:", err);
      return api::WriteError(w, err.Error(), 400);
    }
    body = std::move(*parsed);
  }
  core::Config next = *common::AppConfig();
  auto fail = [&](const lang::error& err) {
    LOG_ERROR(err);
    api::WriteError(w, err.Error(), 400);
  };
  if (lang::error err = MergeSection(body, "server", incoming.ServerInfo, next.ServerInfo)) return fail(err);
  if (lang::error err = MergeSection(body, "app_settings", incoming.AppSettings, next.AppSettings)) return fail(err);
  if (lang::error err = MergeSection(body, "search_settings", incoming.SearchSettings, next.SearchSettings)) {
    return fail(err);
  }
  // The models are checked before the merge, on the references as sent, so a stored reference that
  // the request does not touch is not checked again.
  if (incoming.DefaultModel && body.Find("default_model")) {
    const core::DefaultModel& dm = *incoming.DefaultModel;
    for (const auto& [slot, ref] : {std::pair{"answering_model", &dm.AnsweringModel},
                                    std::pair{"picking_tool_model", &dm.PickingToolModel},
                                    std::pair{"picking_doc_model", &dm.PickingDocModel},
                                    std::pair{"intent_analysis_model", &dm.IntentAnalysisModel}}) {
      if (lang::error err = validateLanguageModelType(*ref, slot)) return api::WriteError(w, err.Error(), 400);
    }
  }
  if (lang::error err = MergeSection(body, "default_model", incoming.DefaultModel, next.DefaultModel)) {
    return fail(err);
  }
  if (incoming.DocumentProcessing && body.Find("document_processing")) {
    const std::string& language = incoming.DocumentProcessing->LLMGenerationLanguage;
    if (!language.empty()) {
      if (lang::error err = core::ParseLanguageTag(language)) {
        return api::WriteError(w, lang::Sprintf("invalid llm_generation_language %q: %v", language, err.Error()), 400);
      }
    }
  }
  if (lang::error err = MergeSection(body, "document_processing", incoming.DocumentProcessing, next.DocumentProcessing)) {
    return fail(err);
  }
  common::SetAppConfig(next);
  api::WriteAckOKJSON(w);
}

void GetIcons(httpserver::ResponseWriter& w, httpserver::Request&, const Params&) {
  auto sys = global::Env()->GetSystemConfig();
  std::string base = sys ? sys->WebAppConfig.UI.LocalPath : std::string(".public");
  if (!fs::path(base).is_absolute()) {
    lang::Result<std::string> exeDir = GetExecutablePath();
    if (!exeDir) throw lang::Panic(exeDir.error());
    base = (fs::path(*exeDir).parent_path() / base).string();
  }
  std::vector<IconInfo> icons;
  const std::string folder = base + "/assets/icons";
  std::error_code ec;
  if (fs::exists(folder, ec)) {
    lang::Result<std::vector<IconInfo>> files = readIcons(folder, "/assets/icons");
    if (!files) throw lang::Panic(files.error());
    icons = std::move(*files);
  }
  std::vector<IconInfo> glyphs = transformIconfont(getIconfontAsset());
  icons.insert(icons.end(), glyphs.begin(), glyphs.end());
  // An empty list is answered as JSON null rather than [], so clients have to accept both null and
  // an array.
  if (icons.empty()) return api::WriteJSONBytes(w, "null", 200);
  api::WriteJSON(w, icons, 200);
}

std::string Key(std::string_view action) { return core_security::GetSimplePermission("ruvo", "system", action); }

void Register() {
  core_security::GetOrInitPermissionKeys({Key("read"), Key("update")});
  api::HandleUIMethod(api::GET, "/provider/_info", ProviderInfo, api::AllowPublicAccess());
  api::HandleUIMethod(api::OPTIONS, "/settings", GetServerSettings, api::RequirePermission(Key("read")),
                      api::Feature("feature_cors"));
  api::HandleUIMethod(api::GET, "/settings", GetServerSettings, api::RequirePermission(Key("read")),
                      api::Feature("feature_cors"), api::Feature("feature_sensitive_fields"),
                      api::Feature("feature_sensitive_fields_remove_sensitive_field"));
  api::HandleUIMethod(api::PUT, "/settings", UpdateServerSettings, api::RequirePermission(Key("update")));
  api::HandleUIMethod(api::GET, "/icons/list", GetIcons, api::AllowPublicAccess());
  // The lambda reads the snapshot when it is called, not at registration, so it follows later
  // updates; without a search section it gives null.
  api::RegisterAppSetting("search_settings", [] {
    std::shared_ptr<const core::Config> cfg = common::AppConfig();
    return cfg->SearchSettings ? common::RecordJSON(*cfg->SearchSettings) : lang::Value();
  });
}

}  // namespace

lang::Result<std::string> MergeSectionJSON(const lang::Value& current, const lang::Value& incoming,
                                           const lang::Value& body) {
  lang::Map merged = current.IsMapLike() ? current.AsMap() : lang::Map{};
  if (body.IsMapLike()) {
    // The loop follows the keys the request sent, because `incoming` may hold fields the request
    // never mentioned. Nested objects are replaced whole: sending {"provider":{"name":"q"}} does
    // not keep the stored "website" inside it.
    for (const auto& [key, unused] : body.AsMap()) {
      (void)unused;
      if (const lang::Value* value = incoming.Find(key)) {
        merged[key] = *value;
      } else {
        // A key that was sent but is missing from `incoming` was empty when re-encoded. Erasing it
        // is what lets a request clear a value, as with "llm_generation_language" set to "".
        merged.erase(key);
      }
    }
  }
  std::string out;
  if (lang::error err = lang::json::Write(out, lang::Value(std::move(merged)))) return lang::Fail(err);
  return out;
}

lang::error validateLanguageModelType(const std::optional<core::ModelId>& ref, std::string_view slot) {
  if (!ref || ref->ProviderID.empty() || ref->ID.empty()) return nullptr;
  auto provider = common::GetModelProvider(ref->ProviderID);
  if (!provider) return lang::NewError(lang::Sprintf("%s: provider %q not found", slot, ref->ProviderID));
  const core::Model* model = (*provider)->GetModel(ref->ID);
  // Only a known, different type is refused: a model of type "embedding" sent for
  // "answering_model" fails with both names in the message.
  if (model && !model->Type.empty() && model->Type != "language") {
    return lang::NewError(lang::Sprintf("%s: model %q must be a language model, got %q", slot, ref->ID, model->Type));
  }
  return nullptr;
}

lang::Result<std::vector<IconInfo>> readIcons(const std::string& folder, const std::string& prefix) {
  std::vector<IconInfo> icons;
  if (lang::error err = WalkIcons(folder, folder, prefix, icons)) return lang::Fail(err);
  return icons;
}

std::vector<IconInfo> transformIconfont(std::string_view bytes) {
  std::vector<IconInfo> out;
  if (bytes.empty()) return out;
  IconfontAsset asset;
  if (lang::error err = lang::json::Decode(bytes, asset)) {
    LOG_ERRORF("invalid iconfont description: %v, %s", err, bytes);
    throw lang::Panic(err);
  }
  for (const Glyph& glyph : asset.Glyphs) {
    IconInfo icon;
    // A glyph has no file, so its path repeats its name: prefix "font_" and class "ruvo" give
    // "font_ruvo" for both. Category stays empty.
    icon.Name = asset.CSSPrefixText + glyph.FontClass;
    icon.Path = icon.Name;
    icon.Source = "fonts";
    out.push_back(std::move(icon));
  }
  return out;
}

// Returns a copy, so the caller can parse it after the lock is released. The text is stored
// unparsed; malformed JSON shows up in transformIconfont, not here.
std::string getIconfontAsset() {
  const fs::path file = fs::path(global::Env()->GetConfigDir()) / "iconfont.json";
  std::error_code ec;
  if (fs::exists(file, ec)) {
    LOG_INFOF("loading iconfont file from %s", file.string());
    std::ifstream in(file, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    // A file that exists but cannot be opened or read leaves the stored description untouched. An
    // empty file is read without error, so the description becomes empty and yields no glyphs.
    if (in.bad() || !in.is_open()) {
      LOG_WARNF("load iconfont file failed, use embedded config, err: %v", "cannot read " + file.string());
    } else {
      // The file is read before the lock is taken, which keeps disk access out of it. This guard
      // must end with its block: std::mutex is not recursive, and it is locked again below.
      std::lock_guard lock(iconfontMu);
      CurrentIconfont() = std::make_shared<const std::string>(text.str());
    }
  }
  std::lock_guard lock(iconfontMu);
  return *CurrentIconfont();
}

lang::Result<std::string> GetExecutablePath() { return lang::ExecutableDir(); }

void RegisterSystemRoutes() {
  static std::once_flag once;
  // If Register throws, std::call_once leaves the flag unset and the next call runs it again from
  // the start.
  std::call_once(once, Register);
}

}  // namespace modules::system
