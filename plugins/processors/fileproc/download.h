// File: download.h
// Fetching a document's file into a working directory: from the S3 store
// named by its datasource's settings ("s3"), or as a copy of a local file
// inside one of its datasource's folders ("local_fs").
//
//   auto local = fileproc::DownloadToLocal(ctx, doc, "local_fs", dir.Path());
//   if (!local) return lang::Errorf("failed to download file: %w", local.error());
//
// Any thread; nothing is kept between calls (the S3 client is made for each
// download).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/document.h"
#include "framework/core/lang/context.h"
#include "framework/core/lang/error.h"
#include "framework/core/lang/record.h"
#include "framework/core/lang/value.h"
#include "plugins/processors/temp_dir.h"

namespace plugins::processors::fileproc {

namespace lang = framework::core::lang;

// The S3 settings of a datasource (its connector's `config`). A value of
// another type counts as empty (text) or false.
struct S3Config {
  std::string Endpoint;  // host[:port], no scheme
  std::string AccessKeyID;
  std::string SecretAccessKey;
  std::string Bucket;
  bool UseSSL = false;
};
DECLARE_RECORD(S3Config);

// Copies the document's file into `dir` under the safe base name of its
// `url` (its `id` when the url is empty) and returns the new path. "s3"
// downloads the object the url names; "local_fs" copies the url's file when,
// with every link resolved, it lies inside one of the folders its datasource
// may read (common::ReadableLocalFolders; else "path outside the datasource
// roots", and nothing is read). Other
// connectors: "unsupported connector: %s".
lang::Result<std::string> DownloadToLocal(const lang::Context& ctx, const core::Document& doc,
                                          std::string_view connectorID, const std::string& dir);

// The text of a "local_fs" document whose url names a plain-text file
// (see plain_text.h), read where it lies once it resolves inside the
// folders its datasource may read; none for any other document or when the
// file cannot be read so (DownloadToLocal's road then says why).
std::optional<std::string> ReadLocalPlainText(const core::Document& doc, std::string_view connectorID);

// A file in a working directory of its own, which goes away with it.
struct LocalFile {
  ScopedTempDir dir;
  std::string path;
};

// The opening step of the processors that read a document's file: a new
// working directory from `pattern` (see temp_dir.h), DownloadToLocal into
// it, and a check that the server is not shutting down. Errors: "failed to
// create temp directory: %w", "failed to download file: %w", "shutting
// down".
lang::Result<LocalFile> DownloadToTempDir(const lang::Context& ctx, const core::Document& doc,
                                          std::string_view connectorID, std::string_view pattern);

// The same for bytes already at hand (an attachment's): written as
// `fileName` (a safe base name, see AttachmentFileName) into a new working
// directory. Errors: "failed to create temp directory: %w", "failed to
// write attachment to temp file: %w", "shutting down".
lang::Result<LocalFile> SaveToTempDir(std::string_view fileName, std::string_view bytes, std::string_view pattern);

// Creates the destination's directory (0755) and copies the source's bytes
// into the destination, created or truncated.
lang::error CopyLocalFile(const std::string& src, const std::string& dst);

// The object key of `url` in the bucket: after "<scheme>://<bucket>.<endpoint>/"
// (http, https, s3) or "<scheme>://<endpoint>/<bucket>/" (http, https), used
// as written; else "unable to parse object key from URL: %s".
lang::Result<std::string> parseS3ObjectKey(std::string_view url, std::string_view bucket, std::string_view endpoint);

// The text / boolean under `key` of a settings map; "" / false for a value
// of another kind or none.
std::string getStringFromMap(const lang::Value& m, std::string_view key);
bool getBoolFromMap(const lang::Value& m, std::string_view key);

}  // namespace plugins::processors::fileproc
