/*
 * Keeps each lock as one text entry, "holder/unix seconds", in the key-value store. Hold and
 * Release both start with Read, which decodes the entry and keeps its raw bytes. Hold then decides
 * from holder, age and `force`, and writes through Place, which swaps the entry only if it still
 * holds the bytes that were read. No lock state is kept in the process, so each call judges by
 * what the store holds.
 */
#include "framework/core/locker/locker.h"

#include <atomic>
#include <memory>
#include <mutex>

#include "framework/core/global/global.h"
#include "framework/core/kv/kv.h"
#include "framework/core/lang/clock.h"
#include "framework/core/lang/format.h"
#include "framework/core/lang/log.h"
#include "framework/core/lang/panic.h"
#include "framework/core/util/low_precision_clock.h"
#include "framework/core/util/numbers.h"

namespace framework::core::locker {

namespace util = framework::core::util;

namespace {

lang::Time Now(bool precise) { return precise ? lang::Now() : util::GetLowPrecisionCurrentTime(); }

int64_t Seconds(lang::Time t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

bool Debug() { return global::Env()->IsDebug.load(); }

// The raw bytes travel with the decoded form because the swap must compare against exactly what
// was read; `raw` is empty when there is no entry.
struct Entry {
  HeldInfo held;
  kv::OptionalBytes raw;
};

// A failing store throws, while a malformed entry comes back as a failure, so the caller decides
// what to do with the latter: Hold throws it, Release returns it.
lang::Result<Entry> Read(const std::string& bucket, const std::string& name) {
  auto v = kv::GetValue(kLockerBucket, GetKey(bucket, name));
  if (!v) throw lang::Panic(v.error());
  Entry e;
  e.raw = *v;
  if (!e.raw) return e;
  const std::string& text = *e.raw;
  size_t slash = text.find('/');
  // Exactly one slash is accepted: "n1/1700000000" splits into holder "n1" and second 1700000000,
  // while "a/1/2" is refused. A holder name must therefore not contain a slash.
  if (slash == std::string::npos || text.find('/', slash + 1) != std::string::npos) {
    return lang::Fail(lang::Errorf("invalid locker info: %v", text));
  }
  auto secs = util::ToInt64(std::string_view(text).substr(slash + 1));
  if (!secs) return lang::Fail(secs.error());
  e.held.held = true;
  e.held.info = AllocateInfo{text.substr(0, slash), bucket, name, lang::Time(std::chrono::seconds(*secs))};
  return e;
}

// Writes the caller as holder when the entry still reads `expected`.
lang::Result<bool> Place(const std::string& bucket, const std::string& name, const std::string& holder,
                         const kv::OptionalBytes& expected) {
  std::string value = lang::Sprintf("%s/%v", holder, Seconds(Now(false)));
  auto swapped = kv::CompareAndSwap(kLockerBucket, GetKey(bucket, name), expected, value);
  if (!swapped) return lang::Fail(swapped.error());
  // False means that the entry changed after it was read, so another caller got there first; it is
  // not an error.
  return *swapped;
}

}  // namespace

std::string GetKey(const std::string& bucket, const std::string& name) { return bucket + ":" + name; }

lang::Result<HeldInfo> GetAllocateInfo(const std::string& bucket, const std::string& name) {
  auto e = Read(bucket, name);
  if (!e) return lang::Fail(e.error());
  return e->held;
}

lang::Result<bool> Hold(const std::string& bucket, const std::string& name, const std::string& holder,
                        lang::Duration duration, bool force) {
  auto e = Read(bucket, name);
  if (!e) throw lang::Panic(e.error());
  if (!e->held.held) {
    if (Debug()) {
      LOG_DEBUG("no one hold this lock, let's hold the lock, client_id:", holder, ", bucket:", bucket,
                ", name:", name);
    }
    return Place(bucket, name, holder, e->raw);
  }
  const AllocateInfo& info = *e->held.info;
  // The holder may refresh at any age and without `force`; `duration` plays no part on this path.
  if (info.ClientID == holder) {
    if (Debug()) {
      LOG_DEBUG("it's me, let's hold the lock again, bucket:", bucket, ", name:", name, ", client_id:", holder);
    }
    return Place(bucket, name, holder, e->raw);
  }
  const lang::Duration effective = duration.Nanoseconds() > 0 ? duration : lang::Duration::Seconds(30);
  const lang::Duration age(std::chrono::duration_cast<std::chrono::nanoseconds>(Now(true) - info.Timestamp));
  // The stamp has whole seconds only. With the default of 30 s, a stamp of 100 is live up to
  // second 130 and stale after it.
  if (age.Nanoseconds() <= effective.Nanoseconds()) {
    if (Debug()) {
      LOG_INFOF("someone already taken this: %v, client_id: %v, local_id:%v, duration: %v", GetKey(bucket, name),
                info.ClientID, holder, age);
    }
    return false;
  }
  if (!force) return false;
  if (Debug()) {
    LOG_INFOF("lost someone, taking over: %v, client_id: %v, local_id:%v, duration: %v", GetKey(bucket, name),
              info.ClientID, holder, age);
  }
  // Two callers may both find the lock stale, but the first swap changes the entry, so the second
  // no longer matches and gets false.
  return Place(bucket, name, holder, e->raw);
}

lang::error Release(const std::string& bucket, const std::string& name, const std::string& holder) {
  auto e = Read(bucket, name);
  if (!e) return e.error();
  if (!e->held.held) return nullptr;
  if (e->held.info->ClientID != holder) {
    return lang::Errorf("not your business anymore, client_id: %v, local_id:%v", e->held.info->ClientID, holder);
  }
  return kv::DeleteKey(kLockerBucket, GetKey(bucket, name));
}


}  // namespace framework::core::locker
