// File: bulk_parser.h
// Reading and editing bulk request bodies. A body is lines separated by a
// single line feed; each operation is an action/meta line, a JSON object
// whose first member names the action and holds the metadata ("_index",
// "_type", "_id", "_routing"), followed by one payload line unless the
// action is "delete". Empty lines are skipped anywhere. A path such as
// "/idx/_bulk" or "/idx/type/_bulk" supplies the index (and type) of
// operations whose meta line names none.
//
//   WalkBulkRequests("/_bulk", body, nullptr,
//       [](std::string_view line, const ActionMeta& m, int offset) { ...; return lang::error(); },
//       [](std::string_view payload, const ActionMeta& m) { ... }, nullptr);
//
// The walk raises its failures as lang::Panic (an invalid meta line, a
// missing target index, an error of the meta callback); callers run it
// inside a boundary that catches them. Every function may run on any thread.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "framework/core/lang/error.h"

namespace framework::core::elastic {

// The action and metadata of one meta line.
struct ActionMeta {
  std::string Action;
  std::string Index;
  std::string Type;
  std::string ID;
  std::string Routing;
};

// The texts read from a meta line and the reading's error.
struct ParsedActionMeta {
  ActionMeta Meta;
  lang::error Err;
};

// Reads only the line's first member: its name is the action; "_index",
// "_type", "_id" and "_routing" of its value are taken as raw JSON without
// quotes. A line that is no JSON object gives empty texts and
// "invalid_meta_buffer: <line>"; an action whose value is no object keeps
// the action and gives "error parsing metadata: %w".
ParsedActionMeta ParseActionMeta(std::string_view line);

// Answers true to skip the line; the next non-empty line is then a meta line.
using BulkLineCallback = std::function<bool(std::string_view line)>;
// The (possibly rewritten) meta line, its metadata and the operation's
// position from 0. An error is raised as a panic.
using BulkMetaCallback = std::function<lang::error(std::string_view metaLine, const ActionMeta& meta, int offset)>;
using BulkPayloadCallback = std::function<void(std::string_view payload, const ActionMeta& meta)>;
using BulkEndCallback = std::function<void(const ActionMeta& meta)>;

// Walks the body operation by operation and answers the number of
// operations. The line and end callbacks may be empty.
lang::Result<int> WalkBulkRequests(std::string_view path, std::string_view body, const BulkLineCallback& lineFn,
                                   const BulkMetaCallback& metaFn, const BulkPayloadCallback& payloadFn,
                                   const BulkEndCallback& endFn);

// Sets each non-empty value of index, type and id, in that order, at
// action."_index" / "_type" / "_id" of the meta line as a JSON string,
// replacing a member in place or appending it; other members keep their
// order and bytes.
lang::Result<std::string> UpdateBulkMetadata(std::string_view action, std::string_view metaLine, std::string_view index,
                                             std::string_view type, std::string_view id);

struct UrlLevelBulkMeta {
  std::string Index;
  std::string Type;
};

// The index and type a bulk path names: "/idx/_bulk" and "/idx/type/_bulk"
// ("//" collapsed first); anything else names none.
UrlLevelBulkMeta ParseUrlLevelBulkMeta(std::string_view path);

// Logs the first line of the body that is not valid JSON ("invalid json,"
// where "," the line's first 512 bytes and the decoding error).
void ValidateBulkRequest(std::string_view where, std::string_view body);

}  // namespace framework::core::elastic
