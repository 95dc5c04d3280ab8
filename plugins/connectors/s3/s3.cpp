/*
 * Lists a bucket and turns the matching objects, and the folders implied by their keys, into
 * documents. Fetch checks the settings, builds a handler with the client options and collects file
 * documents while the listing runs. The callback also gathers parent folders in a set, so folder
 * documents can be made only after the listing ends. A shutdown stops both loops early and is not
 * reported as an error.
 */
#include "plugins/connectors/s3/s3.h"

#include <algorithm>

#include "framework/core/errors/errors.h"
#include "framework/core/global/global.h"
#include "framework/core/lang/format.h"
#include "framework/core/lang/log.h"
#include "framework/core/lang/panic.h"
#include "framework/core/lang/strings.h"
#include "framework/core/util/json.h"
#include "plugins/connectors/hierarchy.h"
#include "plugins/connectors/local_fs/local_fs.h"

namespace plugins::connectors::s3 {

namespace errors = framework::core::errors;
namespace global = framework::core::global;

DESCRIBE_RECORD(Config, NO_BASES, (AccessKeyID, R"(config:"access_key_id" json:"access_key_id")"),
                (SecretAccessKey, R"(config:"secret_access_key" json:"secret_access_key")"),
                (Bucket, R"(config:"bucket" json:"bucket")"), (Endpoint, R"(config:"endpoint" json:"endpoint")"),
                (UseSSL, R"(config:"use_ssl" json:"use_ssl")"), (Prefix, R"(config:"prefix" json:"prefix")"),
                (Extensions, R"(config:"extensions" json:"extensions")"));

std::string Config::Schema() const { return UseSSL ? "https" : "http"; }

// Used in log lines, so the secret key is left out.
std::string Config::String() const {
  return lang::Sprintf("Bucket: %s, Endpoint: %s, AccessKeyID: %s, UseSSL: %v", Bucket, Endpoint, AccessKeyID, UseSSL);
}

namespace {

// A bare host with an optional port: anything else would let the setting
// reshape the request URL.
lang::error CheckEndpoint(const std::string& endpoint) {
  if (endpoint.empty()) return errors::New("endpoint is empty");
  for (unsigned char ch : endpoint) {
    // The colon stays allowed for the port, as in "host:9000". Reading bytes as unsigned puts
    // non-ASCII ones above 0x7f, so they are refused too.
    if (ch <= ' ' || ch >= 0x7f || ch == '/' || ch == '\\' || ch == '?' || ch == '#' || ch == '@') {
      return errors::Errorf("endpoint [%s] is not a host with an optional port", endpoint);
    }
  }
  return nullptr;
}

}  // namespace

lang::Result<MinioHandler> NewMinioHandler(const Config& config) {
  if (lang::error err = CheckEndpoint(config.Endpoint)) {
    LOG_ERRORF("[s3 config] Failed to create minio client [%s]: %v", config.String(), err);
    return lang::Fail(err);
  }
  // The handler keeps its own copy of the config, so it does not depend on the caller's.
  MinioHandler handler{config, {}};
  handler.options.Endpoint = config.Schema() + "://" + config.Endpoint;
  handler.options.AccessKey = config.AccessKeyID;
  handler.options.SecretKey = config.SecretAccessKey.Get();
  handler.options.TimeoutSeconds = 120;
  return handler;
}

lang::error MinioHandler::ListObjects(const std::function<void(const s3client::ListedObject&)>& each) const {
  LOG_INFOF("[s3] Scanning bucket [%v]", config.Bucket);
  bool stopped = false;
  lang::error err = s3client::ListObjects(options, config.Bucket, config.Prefix, [&](const s3client::ListedObject& o) {
    if (global::ShuttingDown()) {
      LOG_INFO("[s3] Shutdown signal received, stopping list objects.");
      // Records that the stop was deliberate, so an error returned because of it is not logged as
      // a failed listing. Returning false ends the listing.
      stopped = true;
      return false;
    }
    each(o);
    return true;
  });
  if (err && !stopped) LOG_ERRORF("[s3] Failed to list objects for bucket [%s]: %v", config.Bucket, err);
  return err;
}

namespace internal {

// An empty set means no filter. Otherwise "docs/Report.PDF" is looked up as ".pdf", so entries
// need the leading dot and lower case to match. A key without a dot is refused.
bool MatchesKey(std::string_view key, const std::set<std::string>& extensions) {
  if (extensions.empty()) return true;
  const size_t dot = key.rfind('.');
  if (dot == std::string_view::npos) return false;
  return extensions.contains(lang::ToLowerASCII(key.substr(dot)));
}

// Trailing separators are dropped first, so "a/b/" gives "b" and not an empty name. A key made
// only of separators is returned unchanged, which also covers the empty key.
std::string LastElement(std::string_view key) {
  const size_t end = key.find_last_not_of("/\\");
  if (end == std::string_view::npos) return std::string(key);
  const std::string_view trimmed = key.substr(0, end + 1);
  const size_t sep = trimmed.find_last_of("/\\");
  return std::string(sep == std::string_view::npos ? trimmed : trimmed.substr(sep + 1));
}

core::Document FileDocument(const s3client::ListedObject& object, const Config& config,
                            const core::DataSource& datasource) {
  const std::string url =
      lang::Sprintf("%s://%s/%s/%s", config.Schema(), config.Endpoint, config.Bucket, object.Key);
  // The last argument joins bucket and key, so equal keys in two buckets stay distinct.
  // FolderDocument adds "-folder-" to keep folders apart from files.
  core::Document doc = CreateDocumentWithHierarchy(
      "file", "file", LastElement(object.Key), url, object.Size, BuildParentCategoryArray(object.Key), datasource,
      lang::Sprintf("%s-%s", config.Bucket, object.Key));
  // A header may have several values, so it is stored as a list even when there is just one.
  for (const auto& [name, values] : object.Headers) {
    lang::List list;
    for (const std::string& v : values) list.emplace_back(v);
    doc.Metadata[name] = lang::Value(std::move(list));
  }
  // Later writes win: on an equal name, user metadata replaces a header, a tag replaces both, and
  // the flag set below replaces them all.
  for (const auto& [name, value] : object.UserMetadata) doc.Metadata[name] = lang::Value(value);
  for (const auto& [name, value] : object.UserTags) doc.Metadata[name] = lang::Value(value);
  doc.Metadata["url_is_raw_content"] = lang::Value(true);
  doc.Owner = core::UserInfo{"", object.OwnerDisplayName, object.OwnerID};
  // The listing supplies only a modification time, so it serves for creation as well.
  doc.Created = object.LastModified;
  doc.Updated = object.LastModified;
  return doc;
}

core::Document FolderDocument(const std::string& folder, const Config& config, const core::DataSource& datasource) {
  const std::string url = lang::Sprintf("%s://%s.%s/%s/", config.Schema(), config.Bucket, config.Endpoint, folder);
  return CreateDocumentWithHierarchy("folder", kFolderIcon, LastElement(folder), url, 0,
                                     BuildParentCategoryArray(folder), datasource,
                                     lang::Sprintf("%s-folder-%s", config.Bucket, folder));
}

}  // namespace internal

lang::error Plugin::Fetch(pipeline::Context* ctx, const core::Connector& connector,
                          const core::DataSource& datasource) {
  Config cfg;
  MustParseConfig(datasource, &cfg);
  LOG_DEBUGF("[%s connector] handling datasource: %v", kName, cfg.String());
  // Checked before a handler is built, so missing settings give a clear error instead of a refused
  // request.
  if (cfg.Bucket.empty() || cfg.AccessKeyID.empty() || cfg.SecretAccessKey.Get().empty()) {
    return errors::Errorf(
        "missing required configuration for datasource [%s]: bucket, access_key_id, or secret_access_key",
        datasource.Name);
  }
  const std::set<std::string> extensions = local_fs::BuildExtensionSet(cfg.Extensions);
  lang::Result<MinioHandler> handler = NewMinioHandler(cfg);
  if (!handler) {
    return errors::Errorf("failed to init minio client for datasource [%s]: %v", datasource.Name, handler.error());
  }
  // A set, because many objects share parents and each folder should yield one document.
  std::set<std::string> folders;
  lang::error listErr = handler->ListObjects([&](const s3client::ListedObject& object) {
    // The filter runs before the folders are marked, so a folder holding only filtered-out objects
    // gets no document.
    if (!internal::MatchesKey(object.Key, extensions)) return;
    MarkParentFoldersAsValid(object.Key, folders);
    core::Document doc = internal::FileDocument(object, cfg, datasource);
    // The guard avoids serialising the document when debugging is off. It must stay above Collect,
    // which is given the document by move.
    if (lang::DebugMode()) {
      LOG_TRACEF("[%s connector] Queuing document: %s", kName, framework::core::util::MustToJSON(doc));
    }
    Collect(ctx, connector, datasource, std::move(doc));
  });
  // Runs even after a failed listing, so files collected before the error still get their folders.
  createFolderDocuments(ctx, connector, datasource, folders, cfg);
  // A refused listing (a wrong secret, a missing bucket) fails the run
  // rather than passing for an empty bucket.
  if (listErr && !global::ShuttingDown()) return listErr;
  LOG_INFOF("[%s connector] finished fetching datasource [%s]", kName, datasource.Name);
  return nullptr;
}

void Plugin::createFolderDocuments(pipeline::Context* ctx, const core::Connector& connector,
                                   const core::DataSource& datasource, const std::set<std::string>& folders,
                                   const Config& config) {
  std::vector<core::Document> docs;
  for (const std::string& folder : folders) {
    if (global::ShuttingDown()) {
      LOG_INFO("[s3 connector] Shutdown signal received, stopping folder creation.");
      // Leaves the loop but not the method: folders built so far are still sent below.
      break;
    }
    docs.push_back(internal::FolderDocument(folder, config, datasource));
  }
  if (!docs.empty()) BatchCollect(ctx, connector, datasource, std::move(docs));
}

lang::Result<pipeline::ProcessorPtr> New(const framework::core::config::Config& cfg) {
  auto plugin = std::make_shared<Plugin>();
  plugin->Init(cfg, plugin.get());
  return plugin;
}

void Register() { pipeline::RegisterProcessorPlugin(kName, New); }

}  // namespace plugins::connectors::s3
