// File: reuse.h
// Processing spends nothing on a document that has not changed: the
// result of its last full run, as indexed, is sent again when the document
// comes in byte for byte as it did then, through the same pipeline
// definition under the same server settings (which choose the models). The
// fingerprint of those three is kept in the indexed document's metadata.
//
//   IndexedDocuments indexed = ReadIndexedDocuments(idsOfTheBatch);   // one search
//   const std::string fp = EnrichmentFingerprint(msg.Data, name, def);
//   if (auto again = ReusableResult(Find(indexed, doc.ID), fp)) return Push(*again);
//   ... run the chain, then store fp in the result's metadata, NoteSent(id) ...
//
// Any thread.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/document.h"
#include "framework/core/pipeline/pipeline_config.h"

namespace plugins::processors::process_documents {

namespace pipeline = framework::core::pipeline;

// The indexed documents of a batch, by identifier.
using IndexedDocuments = std::map<std::string, std::shared_ptr<const core::Document>>;

// The indexed copies of the documents with these identifiers, read with one
// search of the document index instead of one request each. A search sees
// only what the index has made searchable (within its refresh interval):
// a document the search misses that was sent on processed in the last
// kRecentlySentWindow (NoteSent) is read by its identifier instead. Those
// not indexed are missing; when the index cannot be searched the search's
// part is empty (logged at debug level), so those documents are processed.
IndexedDocuments ReadIndexedDocuments(const std::vector<std::string>& ids);

// How long a document sent on processed is read by its identifier when a
// search misses it.
inline constexpr int kRecentlySentWindowSeconds = 15;

// Notes that the document went on processed, to be indexed shortly. The
// notes of the last window are kept (a few megabytes while thousands of
// documents a second go through), older ones dropped.
void NoteSent(const std::string& docID);

// The document under `id`, or null.
const core::Document* Find(const IndexedDocuments& indexed, const std::string& id);

inline constexpr std::string_view kEnrichmentFingerprintKey = "enrichment_fingerprint";

// SHA-256 (hex) of the incoming message, the pipeline's name and its
// definition, and the server's settings.
std::string EnrichmentFingerprint(std::string_view message, const std::string& pipelineName,
                                  const pipeline::PipelineConfigV2& def);

// The indexed document's JSON when its last processing succeeded (processed,
// no failed step) under `fingerprint`; none otherwise, also for no document.
std::optional<std::string> ReusableResult(const core::Document* stored, const std::string& fingerprint);

}  // namespace plugins::processors::process_documents
