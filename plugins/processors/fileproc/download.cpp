/*
 * Brings a document's file onto the local disk, by a road chosen from the connector id: an S3
 * download with the settings of the datasource's connector, or a copy of a local file whose path
 * was first resolved inside the datasource's folders. DownloadToTempDir puts either road into a
 * fresh working directory, and SaveToTempDir does the same for bytes already in memory.
 * ReadLocalPlainText avoids the copy for local plain-text files. A returned LocalFile owns its
 * directory, so its path is good only while that object lives.
 */
#include "plugins/processors/fileproc/download.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <system_error>

#include "framework/core/global/global.h"
#include "framework/core/lang/format.h"
#include "framework/core/lang/log.h"
#include "framework/core/util/files.h"
#include "framework/lib/s3client/s3client.h"
#include "modules/common/local_folders.h"
#include "plugins/processors/fileproc/file_names.h"
#include "plugins/processors/fileproc/plain_text.h"
#include "plugins/processors/lookups.h"

namespace plugins::processors::fileproc {

// downloadFromS3Connector reads the same keys one by one from the connector's settings, so a
// renamed key has to change in both places.
DESCRIBE_RECORD(S3Config, NO_BASES,
                (Endpoint, R"(json:"endpoint")"),
                (AccessKeyID, R"(json:"access_key_id")"),
                (SecretAccessKey, R"(json:"secret_access_key")"),
                (Bucket, R"(json:"bucket")"),
                (UseSSL, R"(json:"use_ssl")"));

namespace {

namespace s3client = framework::lib::s3client;

// The resolved file of a local_fs document, refused outside the folders
// that its datasource may read now.
lang::Result<std::string> ResolveLocalSource(const core::Document& doc) {
  auto ds = GetDatasource(doc);
  if (!ds) return lang::Fail(lang::Errorf("failed to get datasource: %w", ds.error()));
  std::optional<std::string> resolved = modules::common::ContainedLocalPath(doc.URL, modules::common::ReadableLocalFolders(*ds));
  if (!resolved) return lang::Fail(lang::NewError("path outside the datasource roots"));
  // Hands on the resolved path and not the url, so that callers open the very path that was
  // checked.
  return std::move(*resolved);
}

lang::error downloadFromS3(const S3Config& cfg, const std::string& key, const std::string& dst) {
  s3client::Options o;
  // The scheme is put in front here, so the configured endpoint must not carry one.
  o.Endpoint = (cfg.UseSSL ? "https://" : "http://") + cfg.Endpoint;
  o.AccessKey = cfg.AccessKeyID;
  o.SecretKey = cfg.SecretAccessKey;
  auto client = s3client::New(std::move(o));
  if (!client) return lang::Errorf("failed to create S3 client: %w", lang::NewError("no client"));
  std::error_code ec;
  std::filesystem::create_directories(std::filesystem::path(dst).parent_path(), ec);
  // Only the error code counts: create_directories also returns false when the directory already
  // exists, which is no failure.
  if (ec) return lang::Errorf("failed to create directory for download: %w", lang::NewError(ec.message()));
  auto ok = client->SyncDownload(dst, "", cfg.Bucket, key);
  if (!ok) return lang::Errorf("failed to download object [%s] from bucket [%s]: %w", key, cfg.Bucket, ok.error());
  LOG_DEBUGF("successfully downloaded [%s/%s] to [%s]", cfg.Bucket, key, dst);
  return nullptr;
}

lang::error downloadFromS3Connector(const core::Document& doc, const std::string& dst) {
  auto ds = GetDatasource(doc);
  if (!ds) return lang::Errorf("failed to get datasource: %w", ds.error());
  const lang::Value& m = ds->Connector.Config;
  // Tested first because the getters below answer a non-map with empty values, and the error would
  // then speak of an incomplete configuration.
  if (!m.IsMapLike()) return lang::NewError("invalid connector config type");
  S3Config cfg;
  cfg.Endpoint = getStringFromMap(m, "endpoint");
  cfg.AccessKeyID = getStringFromMap(m, "access_key_id");
  cfg.SecretAccessKey = getStringFromMap(m, "secret_access_key");
  cfg.Bucket = getStringFromMap(m, "bucket");
  cfg.UseSSL = getBoolFromMap(m, "use_ssl");
  // UseSSL is not part of the test, since false is a valid setting and also what a missing one
  // gives.
  if (cfg.Endpoint.empty() || cfg.AccessKeyID.empty() || cfg.SecretAccessKey.empty() || cfg.Bucket.empty()) {
    // The secret key appears only as "***" or as an empty string, enough to tell whether it was
    // set.
    return lang::Errorf(
        "incomplete S3 configuration for datasource [%s]: endpoint=%q, access_key_id=%q, secret_access_key=%q, "
        "bucket=%q, use_ssl=%v",
        ds->ID, cfg.Endpoint, cfg.AccessKeyID, cfg.SecretAccessKey.empty() ? "" : "***", cfg.Bucket, cfg.UseSSL);
  }
  // The key is found only if the url matches the configured bucket and endpoint; a url that names
  // another bucket ends here and starts no download.
  auto key = parseS3ObjectKey(doc.URL, cfg.Bucket, cfg.Endpoint);
  if (!key) return lang::Errorf("failed to parse S3 object key from URL: %w", key.error());
  return downloadFromS3(cfg, *key, dst);
}

}  // namespace

std::string getStringFromMap(const lang::Value& m, std::string_view key) {
  const lang::Value* v = m.IsMapLike() ? m.Find(key) : nullptr;
  return v && v->IsString() ? v->AsString() : std::string();
}

bool getBoolFromMap(const lang::Value& m, std::string_view key) {
  const lang::Value* v = m.IsMapLike() ? m.Find(key) : nullptr;
  // Only a real boolean counts: the text "true" gives false.
  return v && v->IsBool() && v->AsBool();
}

lang::Result<std::string> parseS3ObjectKey(std::string_view url, std::string_view bucket, std::string_view endpoint) {
  // The bucket is part of the host name here. With bucket "docs" and endpoint "store", a url that
  // reads "docs.store/a/x.pdf" after its scheme gives the key "a/x.pdf".
  for (std::string_view scheme : {"http", "https", "s3"}) {
    const std::string prefix = lang::Sprintf("%s://%s.%s/", scheme, bucket, endpoint);
    if (url.starts_with(prefix)) return std::string(url.substr(prefix.size()));
  }
  // Here the bucket is the first part of the path. The closing slash of the prefix keeps bucket
  // "docs" from matching a url in bucket "docs2".
  for (std::string_view scheme : {"http", "https"}) {
    const std::string prefix = lang::Sprintf("%s://%s/%s/", scheme, endpoint, bucket);
    if (url.starts_with(prefix)) return std::string(url.substr(prefix.size()));
  }
  return lang::Fail(lang::Errorf("unable to parse object key from URL: %s", url));
}

lang::error CopyLocalFile(const std::string& src, const std::string& dst) {
  std::error_code ec;
  std::filesystem::create_directories(std::filesystem::path(dst).parent_path(), ec);
  if (ec) return lang::Errorf("failed to create directory: %w", lang::NewError(ec.message()));
  // Callers resolve links first; a link put in place since is not followed.
  const int in = ::open(src.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (in < 0) return lang::Errorf("failed to open source file: %w", lang::Errorf("open %s: %s", src, std::strerror(errno)));
  // The mode applies only to a file created here, readable and writable by its owner alone; an
  // existing file is emptied and keeps its mode.
  const int out = ::open(dst.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (out < 0) {
    // Saved before the source is closed, because close may overwrite errno.
    const int e = errno;
    ::close(in);
    return lang::Errorf("failed to create destination file: %w", lang::Errorf("open %s: %s", dst, std::strerror(e)));
  }
  lang::error err;
  char buf[64 * 1024];
  while (!err) {
    const ssize_t n = ::read(in, buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) {
      // A signal interrupted the read before any data came, so the read is simply tried again.
      if (errno == EINTR) continue;
      err = lang::Errorf("failed to copy file: %w", lang::Errorf("read %s: %s", src, std::strerror(errno)));
      break;
    }
    // A write may take fewer bytes than it was offered. If 40000 of 65536 are taken, the next
    // round offers the remaining 25536 from that offset.
    for (ssize_t off = 0; off < n && !err;) {
      const ssize_t w = ::write(out, buf + off, static_cast<size_t>(n - off));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) err = lang::Errorf("failed to copy file: %w", lang::Errorf("write %s: %s", dst, std::strerror(errno)));
      else off += w;
    }
  }
  if (::close(out) != 0 && !err) LOG_ERRORF("Close() failed with error: %s", std::strerror(errno));
  ::close(in);
  return err;
}

namespace {

// The name a document's file goes by (and is copied under).
std::string FileNameOf(const core::Document& doc) {
  // Whether it comes from the id or from the url, the name passes through SafeBaseName, as
  // DownloadToLocal joins it to a directory path.
  return SafeBaseName(doc.URL.empty() ? doc.ID + LowerExtension(doc.URL) : std::string(LastElement(doc.URL)));
}

}  // namespace

std::optional<std::string> ReadLocalPlainText(const core::Document& doc, std::string_view connectorID) {
  // The connector and the name are tested before the datasource is looked up, so other documents
  // cost no lookup.
  if (connectorID != "local_fs" || !IsPlainTextName(FileNameOf(doc))) return std::nullopt;
  auto src = ResolveLocalSource(doc);
  if (!src) return std::nullopt;
  return ReadPlainTextBytes(*src);
}

lang::Result<std::string> DownloadToLocal(const lang::Context& ctx, const core::Document& doc,
                                          std::string_view connectorID, const std::string& dir) {
  (void)ctx;  // the S3 client bounds each request itself; a copy is local
  const std::string dst = dir + "/" + FileNameOf(doc);
  if (connectorID == "s3") {
    if (lang::error err = downloadFromS3Connector(doc, dst)) return lang::Fail(err);
  } else if (connectorID == "local_fs") {
    auto src = ResolveLocalSource(doc);
    if (!src) return lang::Fail(src.error());
    if (lang::error err = CopyLocalFile(*src, dst)) return lang::Fail(lang::Errorf("failed to copy local file: %w", err));
  } else {
    return lang::Fail(lang::Errorf("unsupported connector: %s", connectorID));
  }
  return dst;
}

lang::Result<LocalFile> DownloadToTempDir(const lang::Context& ctx, const core::Document& doc,
                                          std::string_view connectorID, std::string_view pattern) {
  // Owns the directory from here on: each early return below removes it along with whatever was
  // already downloaded.
  auto dir = ScopedTempDir::Create(pattern);
  if (!dir) return lang::Fail(lang::Errorf("failed to create temp directory: %w", dir.error()));
  auto local = DownloadToLocal(ctx, doc, connectorID, dir->Path());
  if (!local) return lang::Fail(lang::Errorf("failed to download file: %w", local.error()));
  // Asked after the download, so a shutdown that began in the meantime keeps the caller from
  // starting work on the file.
  if (framework::core::global::ShuttingDown()) return lang::Fail(lang::NewError("shutting down"));
  // The directory moves into the result together with the path; otherwise it would be removed on
  // return and the path would point to nothing.
  return LocalFile{std::move(*dir), std::move(*local)};
}

lang::Result<LocalFile> SaveToTempDir(std::string_view fileName, std::string_view bytes, std::string_view pattern) {
  auto dir = ScopedTempDir::Create(pattern);
  if (!dir) return lang::Fail(lang::Errorf("failed to create temp directory: %w", dir.error()));
  // The name is joined as it stands, so the caller has to pass a bare file name without
  // directories.
  std::string path = dir->Path() + "/" + std::string(fileName);
  if (lang::error err = framework::core::util::WriteFileAtomic(path, bytes)) {
    return lang::Fail(lang::Errorf("failed to write attachment to temp file: %w", err));
  }
  if (framework::core::global::ShuttingDown()) return lang::Fail(lang::NewError("shutting down"));
  return LocalFile{std::move(*dir), std::move(path)};
}

}  // namespace plugins::processors::fileproc
