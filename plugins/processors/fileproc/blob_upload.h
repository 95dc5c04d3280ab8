// File: blob_upload.h
// Storing the files extracted from a document as attachments: one record
// and its bytes per file (UploadToBlobStore), under identifiers derived from
// the document so that extracting the same document again replaces them.
//
//   auto files = fileproc::ListExtractedFiles(dir);
//   for (const auto& f : *files) ids[f] = fileproc::ExtractedFileID(doc.ID, 0, f);
//   if (lang::error err = fileproc::UploadAttachmentsToBlobStore(ctx, dir, doc, ids, texts, pages)) ...
//
// Any thread; nothing is kept between calls.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/document.h"
#include "framework/core/lang/context.h"
#include "framework/core/lang/error.h"

namespace plugins::processors::fileproc {

namespace lang = framework::core::lang;

// The names of the regular, non-empty files at the top of `dir` other than
// "__METADATA__" and "__TEXT__", in name order. An empty file is left out
// with the warning "skipping empty extracted file [%s]" when `warnEmpty`;
// links and directories are left out. A directory that cannot be read:
// "failed to read directory: %v".
lang::Result<std::vector<std::string>> ListExtractedFiles(const std::string& dir, bool warnEmpty = true);

// The attachment identifier of an extracted file: the lower-case hex MD5
// of the document identifier, the page (0 for a file of the whole
// document) and the file name.
std::string ExtractedFileID(std::string_view documentID, int page, std::string_view fileName);

// Stores each file of ListExtractedFiles(dir) as the attachment named in
// `ids` (create or replace), owned by the document's owner, with its text
// from `texts` and the metadata "document_id" and, when it has any,
// "document_page_num" from `pages`. Stops at the first failure ("failed to
// open extracted file for upload %s: %w", "failed to upload attachment %s:
// %w"); a file without identifier is "no attachment id for extracted file
// %s". A storage failure throws lang::Panic (UploadToBlobStore).
lang::error UploadAttachmentsToBlobStore(const lang::Context& ctx, const std::string& dir, const core::Document& doc,
                                         const std::map<std::string, std::string>& ids,
                                         const std::map<std::string, std::string>& texts,
                                         const std::map<std::string, std::vector<int>>& pages);

}  // namespace plugins::processors::fileproc
