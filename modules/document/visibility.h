// File: visibility.h
// Who may see and place documents through the document routes. A document
// is visible to its owner, an administrator, and whoever holds a share on
// it, on a folder above it or on its datasource: the rules the search
// route applies. Adding documents to a datasource takes ownership of it or
// a share of level edit; the raw-content flag, which makes the server read
// the document's URL itself, is an administrator's, or names a file inside
// the folders open to everybody's datasources.
//
//   auto doc = ReadVisibleDocument(r, id);       // none: missing or refused
//   auto ds = WritableDatasource(r, doc.Source.ID);
//   if (lang::error err = CheckRawContentFlag(r, doc)) return WriteError(w, err.Error(), 403);
//
// Stateless; any request thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/datasource.h"
#include "core/document.h"
#include "framework/core/lang/error.h"
#include "framework/core/orm/context.h"
#include "framework/lib/httpserver/request.h"

namespace modules::document {

namespace httpserver = framework::lib::httpserver;
namespace lang = framework::core::lang;
namespace orm = framework::core::orm;

// The resource type of datasource shares, under which a document is reached
// through the datasource that holds it.
inline constexpr std::string_view kDatasourceResource = "datasource";

// Sets the sharing parameters that let the hooks weigh shares on the
// document's datasource and folders (its `source.id` and system parent
// path, "/" when it has none) as well as on the document itself.
void ScopeToDatasource(const orm::ContextRef& ctx, const core::Document& placed);

// The stored document when the caller may see it; none when it is missing,
// cannot be read, or is not the caller's to see.
std::optional<core::Document> ReadVisibleDocument(httpserver::Request& r, const std::string& id);

// The datasource when the caller may add documents to it (an administrator,
// its owner, or a share of level edit or above); "datasource [%v] is not
// accessible" otherwise.
lang::Result<core::DataSource> WritableDatasource(httpserver::Request& r, const std::string& id);

// Null unless the document carries "url_is_raw_content" set to true and the
// caller, no administrator, names a URL that does not resolve inside the
// allowed local folders (links followed).
lang::error CheckRawContentFlag(const httpserver::Request& r, const core::Document& doc);

}  // namespace modules::document
