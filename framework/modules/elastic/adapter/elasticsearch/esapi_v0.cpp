/*
 * Finds a cluster, learns its engine version and sends its HTTP requests, turning replies into
 * values or errors. The metadata and the version are cached on first use under separate locks, and
 * Request reads the credentials from that metadata. A caller builds its URL from GetEndpoint,
 * passes it to Request, and hands the answer to one of the status helpers, which test the error
 * before the reply because the reply may be null.
 */
#include "framework/modules/elastic/adapter/elasticsearch/esapi_v0.h"

#include <chrono>
#include <utility>

#include "framework/core/elastic/clock.h"
#include "framework/core/elastic/registry.h"
#include "framework/core/errors/errors.h"
#include "framework/core/lang/cleanup.h"
#include "framework/core/lang/format.h"
#include "framework/core/lang/log.h"
#include "framework/core/lang/panic.h"
#include "framework/modules/elastic/adapter/elasticsearch/transport.h"
#include "framework/modules/elastic/adapter/elasticsearch/version_probe.h"
#include "framework/modules/elastic/adapter/elasticsearch/write_conflict.h"

namespace framework::modules::elastic::adapter::elasticsearch {

namespace {

// Counts only the sends after the first, so one call makes at most five.
constexpr int kRetries = 4;

bool KnownMethod(std::string_view m) { return m == "GET" || m == "PUT" || m == "POST" || m == "DELETE"; }

std::string HeadersText(const util::http::Result& r) {
  std::string out = "map[";
  bool first = true;
  for (const auto& [name, values] : r.Headers) {
    if (!first) out += ' ';
    first = false;
    out += name + ":" + lang::Sprintf("%v", values);
  }
  return out + "]";
}

}  // namespace

// A version with a Number is taken as known and is not probed; an empty one makes GetVersion ask
// the engine.
ESAPIV0::ESAPIV0(std::string clusterID, elastic::Version version)
    : Elasticsearch(std::move(clusterID)), version_(std::move(version)) {}

void ESAPIV0::NotImplemented() { throw lang::Panic("not implemented"); }

// ---- metadata and endpoints ------------------------------------------------------

std::shared_ptr<elastic::ElasticsearchMetadata> ESAPIV0::GetMetadata() {
  // The lock is held through the whole lookup, so concurrent first callers get the same object.
  // When the lookup throws, metadata_ stays null and the next call tries again.
  std::lock_guard lock(metaLocker_);
  if (metadata_) return metadata_;
  if (auto meta = elastic::GetMetadata(Elasticsearch)) {
    metadata_ = std::move(meta);
    return metadata_;
  }
  std::shared_ptr<elastic::ElasticsearchConfig> cfg = elastic::GetConfig(Elasticsearch);
  metadata_ = elastic::GetOrInitMetadata(cfg);
  if (!metadata_) throw lang::Panic(errors::Errorf("metadata not found for [%v]", Elasticsearch));
  return metadata_;
}

std::string ESAPIV0::GetEndpoint() { return GetMetadata()->GetActiveEndpoint(); }

std::string ESAPIV0::GetActivePreferredEndpoint(const std::string& host) {
  return GetMetadata()->GetActivePreferredEndpoint(host);
}

// ---- engine version --------------------------------------------------------------

elastic::Version ESAPIV0::GetVersion() {
  {
    // The lock covers only the read: the probe below runs unlocked, so a slow engine does not
    // block threads that need the lock.
    std::lock_guard lock(versionLock_);
    if (!version_.Number.empty()) return version_;
  }
  if (GetEndpoint().empty()) {
    std::lock_guard lock(versionLock_);
    return version_;
  }
  // A failed probe stores the empty version, so the next call asks again.
  const lang::Result<MajorVersion> probed = elasticsearch::GetMajorVersion(GetMetadata());
  std::lock_guard lock(versionLock_);
  version_ = probed ? elastic::Version{probed->Number, probed->Major, probed->Distribution} : elastic::Version{};
  return version_;
}

int ESAPIV0::GetMajorVersion() {
  {
    std::lock_guard lock(versionLock_);
    if (version_.Major > 0) return static_cast<int>(version_.Major);
  }
  // GetVersion takes versionLock_ itself, and std::mutex is not recursive, so the lock above must
  // be released first.
  if (const elastic::Version v = GetVersion(); v.Major > 0) return static_cast<int>(v.Major);
  LOG_DEBUGF("failed to get the major version of elasticsearch [%v], fallback to v0", GetMetadata()->Config->Name);
  return 0;
}

// ---- the request path ------------------------------------------------------------

RequestAnswer ESAPIV0::Request(const elastic::OptionalContext& ctx, std::string_view method, const std::string& url,
                               std::string_view body) {
  const bool debug = lang::DebugMode();
  // Bodies carry documents and passwords: traces show their size only.
  if (debug) LOG_TRACEF("request: %v,%v,body size: %d", method, url, static_cast<int64_t>(body.size()));
  util::http::Request req;
  if (KnownMethod(method)) {
    req = util::http::NewRequest(method, url);
    if (!body.empty()) req.Body.assign(body);
  } else if (method == "HEAD") {
    req = util::http::NewRequest("HEAD", url);
  } else {
    throw lang::Panic(errors::Errorf("invalid request [%v] %v", method, url));
  }
  if (ctx) req.Context = *ctx;
  req.SetContentType("application/json;charset=utf-8");
  std::shared_ptr<elastic::ElasticsearchMetadata> meta = GetMetadata();
  // Here and in the retry failures the value is null, so callers must test err before they touch
  // it.
  if (lang::error err = elastic::ApplyAuthToRequestIfAvailable(&req, meta->Config.get())) return {nullptr, err};

  // Taken before the first send so that its time counts against the default limit: if that send
  // fails after 20 s of the 60 s, 40 s remain for the retries.
  const auto start = std::chrono::steady_clock::now();
  Sent sent = GetTransport().Send(*meta, req);
  if (sent.err && !sent.written && !sent.permanent && !debug) {
    // Nothing reached the engine, so sending again cannot apply it twice.
    // The retries stay inside the call's one deadline.
    const lang::Context base = req.Context ? *req.Context : lang::Background();
    const auto deadline = base.Deadline().value_or(start + kDefaultSendLimit);
    auto [bounded, cancel] = lang::WithDeadline(base, deadline);
    req.Context = bounded;
    lang::Cleanup cancelAtEnd([&cancel] { cancel(); });
    for (int attempt = 1; attempt <= kRetries; ++attempt) {
      LOG_ERRORF("error in request, sleep 1s and retry [%v]: %s\n", attempt, sent.err);
      // Checked before the pause, so a call with 0.8 s left returns the last error at once instead
      // of sleeping past its deadline. Exactly 1 s left also ends it.
      if (bounded.Err() || std::chrono::steady_clock::now() + std::chrono::seconds(1) >= deadline) {
        return {nullptr, sent.err};
      }
      elastic::GetClock().Sleep(lang::Duration::Seconds(1));
      sent = GetTransport().Send(*meta, req);
      if (!sent.err) return {std::make_shared<util::http::Result>(std::move(*sent.result)), nullptr};
      LOG_ERRORF("error in request, retry [%v] failed: %s\n", attempt, sent.err);
      // This attempt may have reached the engine, so it must not be repeated; its own error is
      // returned below, with the reply if one came.
      if (sent.written) break;
    }
    if (!sent.written) {
      lang::error err = errors::Errorf("still have error in request, after retry [%v] times\n", kRetries);
      LOG_ERROR(err);
      return {nullptr, err};
    }
  }
  std::shared_ptr<util::http::Result> result;
  if (sent.result) result = std::make_shared<util::http::Result>(std::move(*sent.result));
  if (sent.err) return {result, sent.err};
  // Relies on Send setting a result whenever it reports no error.
  if (debug) {
    LOG_TRACEF("response: %v,%v,%v,body size: %d,%v", method, url, result->StatusCode,
               static_cast<int64_t>(result->Body.size()), HeadersText(*result));
  }
  return {result, nullptr};
}

// ---- shared helpers --------------------------------------------------------------

lang::error ESAPIV0::FailUnless2xx(const RequestAnswer& r) {
  if (r.err) return r.err;
  if (r.value->StatusCode >= 200 && r.value->StatusCode < 300) return nullptr;
  return EngineRefusal(r.value->StatusCode, r.value->Body);
}

lang::error ESAPIV0::FailUnless200(const RequestAnswer& r, bool created) {
  if (r.err) return r.err;
  // A 201 passes only when created is true; 204 fails either way.
  if (r.value->StatusCode == 200 || (created && r.value->StatusCode == 201)) return nullptr;
  return EngineRefusal(r.value->StatusCode, r.value->Body);
}

elastic::Answer<std::string> ESAPIV0::BodyOn200(const RequestAnswer& r) {
  if (r.err) return {{}, r.err};
  // Even a 201 or 204 counts as a refusal here, and the string is then empty.
  if (r.value->StatusCode != 200) return {{}, EngineRefusal(r.value->StatusCode, r.value->Body)};
  return {r.value->Body, nullptr};
}

elastic::Version ESAPIV0::ClusterVersion() { return GetVersion(); }

// One sign is enough: a result of "noop" passes when a shard succeeded and fails when OK is false
// and no shard did.
bool AcceptedByBase(const elastic::InsertResponse& r) {
  return r.OK || r.Result == "created" || r.Result == "updated" || r.Shards.Successful > 0;
}

bool CreatedOrUpdated(const elastic::InsertResponse& r) { return r.Result == "created" || r.Result == "updated"; }

// An "updated" reply fails here, which tells a new document from an overwritten one.
bool Created(const elastic::InsertResponse& r) { return r.Result == "created"; }

}  // namespace framework::modules::elastic::adapter::elasticsearch
