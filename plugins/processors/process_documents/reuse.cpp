/*
 * Decides whether a document's earlier result can be sent again instead of running its pipeline.
 * One search fetches a batch's indexed copies, and single reads add those it missed among
 * documents noted as sent a moment ago. A copy is then accepted only if its flags and stored
 * fingerprint fit. The notes are shared by the whole process under a mutex, and a failed read just
 * leaves the document out, so it is processed anew.
 */
#include "plugins/processors/process_documents/reuse.h"

#include <chrono>
#include <deque>
#include <mutex>
#include <unordered_map>
#include <utility>

#include "core/document.h"
#include "framework/core/lang/clock.h"
#include "framework/core/elastic/search_mapper.h"
#include "framework/core/orm/clause.h"
#include "framework/core/orm/query_builder.h"
#include "framework/core/lang/json.h"
#include "framework/core/lang/log.h"
#include "framework/core/lang/panic.h"
#include "framework/core/util/cert/crypto.h"
#include "modules/common/app_config.h"
#include "plugins/processors/enrichment_processor.h"
#include "plugins/processors/sub_pipeline.h"

namespace plugins::processors::process_documents {

namespace lang = framework::core::lang;

std::string EnrichmentFingerprint(std::string_view message, const std::string& pipelineName,
                                  const pipeline::PipelineConfigV2& def) {
  // The zero bytes keep the parts apart: "ab" with "c" and "a" with "bc" would otherwise give the
  // same material.
  std::string material(message);
  material.push_back('\0');
  material += pipelineName;
  material.push_back('\0');
  material += lang::json::Encode(def).value_or("");
  material.push_back('\0');
  // All settings count, so a change to any encoded one makes earlier results unusable.
  if (auto settings = modules::common::AppConfig()) material += lang::json::Encode(*settings).value_or("");
  return framework::core::util::cert::SHA256digestString(material);
}

namespace {

// The documents sent on processed lately, oldest first, and the last time
// each was.
class RecentlySent {
 public:
  void Note(const std::string& id) {
    const lang::Time now = lang::Now();
    std::lock_guard lock(mu_);
    Forget(now);
    // A document sent twice has two entries here but one in last_, which holds the newer time.
    order_.emplace_back(now, id);
    last_[id] = now;
  }
  bool Contains(const std::string& id) {
    std::lock_guard lock(mu_);
    Forget(lang::Now());
    return last_.contains(id);
  }

 private:
  // The caller must hold mu_.
  void Forget(lang::Time now) {
    const lang::Time oldest = now - std::chrono::seconds(kRecentlySentWindowSeconds);
    while (!order_.empty() && order_.front().first < oldest) {
      auto it = last_.find(order_.front().second);
      // Noted at 0 and 10 seconds, a document loses its first entry at 16, but last_ says 10, so
      // it stays known until that entry expires too.
      if (it != last_.end() && it->second == order_.front().first) last_.erase(it);
      order_.pop_front();
    }
    // Erasing does not shrink the bucket array; swapping with a new map gives its memory back
    // after a burst.
    if (order_.empty() && last_.bucket_count() > 1024) std::unordered_map<std::string, lang::Time>().swap(last_);
  }

  std::mutex mu_;
  std::deque<std::pair<lang::Time, std::string>> order_;
  std::unordered_map<std::string, lang::Time> last_;
};

RecentlySent& Recent() {
  static RecentlySent recent;
  return recent;
}

IndexedDocuments SearchIndexed(const std::vector<std::string>& ids);

}  // namespace

void NoteSent(const std::string& docID) {
  if (!docID.empty()) Recent().Note(docID);
}

IndexedDocuments ReadIndexedDocuments(const std::vector<std::string>& ids) {
  IndexedDocuments indexed = SearchIndexed(ids);
  for (const std::string& id : ids) {
    if (id.empty() || indexed.contains(id) || !Recent().Contains(id)) continue;
    // Caught per document, so one failing read does not cost the others theirs.
    try {
      auto [stored, err] = ReadStored<core::Document>(id);
      if (err) LOG_DEBUGF("the indexed document [%s] was not read: %v", id, err);
      if (stored) indexed.emplace(id, std::move(stored));
    } catch (const lang::Panic& p) {
      LOG_DEBUGF("the indexed document [%s] was not read: %v", id, p.Text());
    }
  }
  return indexed;
}

namespace {

IndexedDocuments SearchIndexed(const std::vector<std::string>& ids) {
  IndexedDocuments indexed;
  lang::List terms;
  for (const std::string& id : ids) {
    if (!id.empty()) terms.push_back(lang::Value(id));
  }
  if (terms.empty()) return indexed;
  // Counted before the list is moved away; as the result size it leaves room for every identifier.
  const int wanted = static_cast<int>(terms.size());
  orm::QueryBuilder qb;
  qb.Filter(orm::TermsQuery("id", std::move(terms)));
  qb.Size(wanted);
  std::vector<core::Document> found;
  try {
    auto result = framework::core::elastic::SearchV2Records(orm::WithModel(BackgroundReadContext(), core::Document{}),
                                                            found, &qb);
    if (!result) {
      LOG_DEBUGF("the indexed documents of %d identifiers were not read: %v", wanted, result.error());
      return indexed;
    }
  } catch (const lang::Panic& p) {
    LOG_DEBUGF("the indexed documents of %d identifiers were not read: %v", wanted, p.Text());
    return indexed;
  }
  for (core::Document& doc : found) {
    // Taken out first, because the next line moves the document.
    std::string id = doc.ID;
    indexed.emplace(std::move(id), std::make_shared<const core::Document>(std::move(doc)));
  }
  return indexed;
}

}  // namespace

// The pointer is good only while the entry's document is kept alive.
const core::Document* Find(const IndexedDocuments& indexed, const std::string& id) {
  auto it = indexed.find(id);
  return it == indexed.end() ? nullptr : it->second.get();
}

std::optional<std::string> ReusableResult(const core::Document* stored, const std::string& fingerprint) {
  if (!stored || !stored->Processed || HasProcessingError(*stored)) return std::nullopt;
  auto kept = stored->Metadata.find(std::string(kEnrichmentFingerprintKey));
  if (kept == stored->Metadata.end() || !kept->second.IsString() || kept->second.AsString() != fingerprint) {
    return std::nullopt;
  }
  // The fingerprint is encoded along with the rest, so the result can be reused again next time.
  lang::Result<std::string> bytes = lang::json::Encode(*stored);
  if (!bytes) return std::nullopt;
  return *bytes;
}

}  // namespace plugins::processors::process_documents
