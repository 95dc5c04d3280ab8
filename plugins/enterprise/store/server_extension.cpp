// Server-extension templates: gathering them from the template folder and
// unpacking a template's payload; and the search shared by both indexes.
#include <algorithm>
#include <filesystem>
#include <system_error>

#include "framework/core/lang/base64.h"
#include "framework/core/lang/clock.h"
#include "framework/core/lang/log.h"
#include "framework/core/orm/context.h"
#include "framework/core/orm/facade.h"
#include "framework/core/util/cert/crypto.h"
#include "framework/core/util/files.h"
#include "framework/core/util/mime_sniff.h"
#include "framework/core/util/random.h"
#include "framework/lib/httpserver/request.h"
#include "framework/modules/security/search.h"
#include "plugins/enterprise/store/package.h"
#include "plugins/enterprise/store/store_internal.h"

namespace plugins::enterprise::store {

namespace {

namespace fs = std::filesystem;
namespace orm = framework::core::orm;
namespace util = framework::core::util;

// Sorted because directory iteration has no defined order, which keeps rebuilds repeatable. If the
// folder cannot be opened or read to its end, ec is set and the list may be partial, so callers
// test ec first. An entry whose kind cannot be determined is left out without setting ec.
std::vector<fs::path> SortedFolders(const fs::path& dir, std::error_code& ec) {
  std::vector<fs::path> folders;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code typeEc;
    if (it->is_directory(typeEc)) folders.push_back(it->path());
  }
  std::sort(folders.begin(), folders.end());
  return folders;
}

// Turns screenshots from the template's own assets folder into data URIs, so the stored record
// needs no file to show them. Other addresses stay as they are, and so does one whose file cannot
// be used, with a warning.
void EmbedScreenshots(const fs::path& folder, ServerExtension& ext) {
  for (Screenshot& shot : ext.Screenshots) {
    if (!shot.URL.starts_with("/assets/")) continue;
    // The leading "/" has to go: joining an absolute path with the / operator would discard the
    // folder. "/assets/a.png" becomes assets/a.png below it.
    const std::string file = (folder / shot.URL.substr(1)).string();
    // Checked before reading, since "/assets/../../x" passes the prefix test yet leads out of the
    // folder.
    if (!ResolvesInside(folder.string(), file)) {
      LOG_WARNF("failed to read screenshot file %s: %v", file, "path is outside the extension folder");
      continue;
    }
    lang::Result<std::string> bytes = util::FileGetContent(file);
    if (!bytes) {
      LOG_WARNF("failed to read screenshot file %s: %v", file, bytes.error());
      continue;
    }
    // The type comes from the file's bytes, not its extension; a PNG gives
    // "data:image/png;base64," followed by the encoded content.
    std::string url = "data:" + util::DetectContentType(*bytes) + ";base64,";
    lang::AppendBase64(url, *bytes);
    shot.URL = std::move(url);
  }
}

}  // namespace

// The values set after decoding replace whatever the file holds for them, so the order matters.
// The ID is a digest of name and type, for example of "Docs_connector", which lets a rebuild write
// to the same document again.
lang::error detectItemFromJSON(std::string_view bytes, ServerExtension& ext) {
  if (lang::error err = lang::json::Decode(bytes, ext)) return lang::Errorf("failed to unmarshal plugin.json: %w", err);
  ext.ID = util::cert::MD5digest(ext.Name + "_" + ext.Type);
  const lang::Time now = lang::Now();
  ext.Created = now;
  ext.Updated = now;
  ext.Enabled = true;
  ext.Visible = true;
  return nullptr;
}

// Walks type, developer and extension folders, three levels deep, for plugin.json. The type
// folder's name serves only for logging; the type itself comes from the JSON. An unreadable top
// folder or an undecodable file sets err and ends the walk, whereas unreadable lower folders and
// files are logged and skipped. When err is set, the list may already hold earlier templates.
GeneratedExtensions GenerateServerExts(const std::string& folder) {
  GeneratedExtensions out;
  std::error_code ec;
  std::vector<fs::path> types = SortedFolders(folder, ec);
  if (ec) {
    out.err = lang::Errorf("failed to read extensions dir: %v", lang::Errorf("open %s: %s", folder, ec.message()));
    return out;
  }
  for (const fs::path& type : types) {
    std::vector<fs::path> developers = SortedFolders(type, ec);
    if (ec) {
      LOG_ERRORF("failed to read extension type dir %s: %v", type.filename().string(), ec.message());
      ec.clear();
      continue;
    }
    for (const fs::path& developer : developers) {
      std::vector<fs::path> extensions = SortedFolders(developer, ec);
      if (ec) {
        LOG_ERRORF("failed to read developer dir %s: %v", developer.filename().string(), ec.message());
        ec.clear();
        continue;
      }
      for (const fs::path& extension : extensions) {
        const fs::path file = extension / "plugin.json";
        std::error_code existsEc;
        // A folder without the file is passed over silently, as it is not taken for a template.
        if (!fs::exists(file, existsEc)) continue;
        lang::Result<std::string> bytes = util::FileGetContent(file.string());
        if (!bytes) {
          LOG_ERRORF("failed to read %s: %v", file.string(), bytes.error());
          continue;
        }
        ServerExtension ext;
        if (lang::error err = detectItemFromJSON(*bytes, ext)) {
          out.err = lang::Errorf("failed to detect extension from file %s: %v", file.string(), err);
          return out;
        }
        EmbedScreenshots(extension, ext);
        out.extensions.push_back(std::move(ext));
      }
    }
  }
  return out;
}

// Returns the payload as JSON text for a new record. It is marked as not built in, and a textual
// name gets a random suffix, so "Docs" becomes "Docs-" plus six characters and repeated
// installations can be told apart. A payload that does not come back as a map yields just the
// builtin flag.
lang::Result<std::string> UnpackedPayload(const ServerExtension& ext) {
  lang::Map payload;
  // A deep copy through JSON: the template's own payload stays as stored.
  std::string text;
  if (lang::error err = lang::json::Write(text, lang::Value(lang::Map(ext.Payload.begin(), ext.Payload.end())))) return lang::Fail(err);
  lang::Result<lang::Value> copy = lang::json::Parse(text);
  if (!copy) return lang::Fail(copy.error());
  if (copy->IsMapLike()) payload = copy->AsMap();
  payload["builtin"] = lang::Value(false);
  if (auto it = payload.find("name"); it != payload.end() && it->second.IsString()) {
    it->second = lang::Value(it->second.AsString() + "-" + util::GenerateRandomString(6));
  }
  std::string out;
  if (lang::error err = lang::json::Write(out, lang::Value(std::move(payload)))) return lang::Fail(err);
  return out;
}

namespace internal {

// The model selects the index to search, so one function serves every record kind passed in. Reads
// are direct because the search routes admit anonymous callers, who have no rights of their own to
// check.
lang::Result<std::string> SearchStore(framework::lib::httpserver::Request& r, const lang::Value& model) {
  lang::Result<orm::QueryBuilder> qb =
      framework::modules::security::QueryFromRequest(r, {"name", "combined_fulltext"});
  if (!qb) return lang::Fail(qb.error());
  qb->Fuzziness(4);
  auto ctx = orm::WithModel(orm::NewContextWithParent(r.Context()), model);
  ctx->DirectReadAccess().PermissionScope(1);
  lang::Result<orm::SearchResult> result = orm::SearchV2(ctx, &*qb);
  if (!result) return lang::Fail(result.error());
  // Errors come in two layers: the call itself can fail, or it can succeed with a reply that
  // reports an error. Both must be tested before the payload is used.
  if (result->IsError()) return lang::Fail(result->Error);
  return result->Payload.IsNull() ? std::string() : std::string(result->Payload.AsString());
}

}  // namespace internal

}  // namespace plugins::enterprise::store
