// File: blob_store.h
// The two halves of an attachment: its record (core::Attachment, through
// the ORM) and its bytes, kept whole in the key-value bucket
// "file_attachments" under the identifier. What uploads and the enrichment
// processors store, and what the chat reply loads.
//
//   auto ctx = orm::NewContextWithParent(r.Context());
//   auto id = UploadToBlobStore(ctx, "", std::move(file), &part.Header, "a.png", nullptr, "", "", false);
//   std::vector<core::Attachment> live = LoadAttachmentsForChat(user, message.Attachments);
//
// Any thread; the functions keep no state.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/chat.h"
#include "framework/core/lang/error.h"
#include "framework/core/lang/value.h"
#include "framework/core/orm/context.h"
#include "framework/core/security/session_user.h"
#include "framework/lib/briskhttp/conn.h"
#include "framework/lib/briskhttp/multipart.h"

namespace modules::attachment {

namespace lang = framework::core::lang;
namespace orm = framework::core::orm;
namespace briskhttp = framework::lib::briskhttp;
namespace security = framework::core::security;

inline constexpr std::string_view kFileAttachmentsBucket = "file_attachments";

// Reads the whole file (closed on every way out) and stores it as the
// attachment `id` (a new identifier when empty): the record, written with
// Upsert when `replace` is set and with Create otherwise, then the bytes.
// The MIME type follows DetectMimeType over the bytes; `metadata` and
// `ownerID` are set when given. A read error or an empty file gives
// "failed to read file %s: %v" and stores nothing; an ORM or store write
// error throws lang::Panic (a record written before stays).
lang::Result<std::string> UploadToBlobStore(const orm::ContextRef& ctx, std::string id,
                                            std::unique_ptr<briskhttp::ReadCloser> file,
                                            const briskhttp::MIMEHeader* header, const std::string& fileName,
                                            const lang::Map* metadata, const std::string& ownerID,
                                            const std::string& text, bool replace);

// The live (not deleted) attachments of the identifiers, in their order,
// a repeated identifier as often as it occurs, empty ones skipped. Only
// records `user` may read are loaded (the ORM's read hooks on a context
// carrying the user); one that cannot be read is logged and skipped.
std::vector<core::Attachment> LoadAttachmentsForChat(const security::UserPtr& user,
                                                     const std::vector<std::string>& ids);

}  // namespace modules::attachment
