/*
 * Hands out numbers from named counters held in one process-wide map, and carries them across
 * restarts in a JSON file. A lookup takes the map lock shared and takes it exclusively only to
 * create a counter; counting then needs just that counter's own mutex. A restore remembers the
 * path and swaps in fresh counter objects, and a snapshot writes to that path, so it has no effect
 * until a restore has run. Where locks nest, the order is persist_mu, then the map lock, then a
 * counter's lock.
 */
#include "framework/core/util/sequence.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <shared_mutex>

#include "framework/core/lang/format.h"
#include "framework/core/lang/json.h"
#include "framework/core/lang/log.h"
#include "framework/core/lang/panic.h"
#include "framework/core/lang/record.h"
#include "framework/core/util/files.h"

namespace framework::core::util {
namespace internal {
// How one counter is kept in the counters file.
struct PersistedCounter {
  uint32_t Sequence = 0;
  uint32_t MaxSequence = 0;
  uint64_t Sequence64 = 0;
  uint64_t MaxSequence64 = 0;
};
// The tag names are the keys in the file. Renaming one means that values already saved under the
// old key are no longer read.
DESCRIBE_RECORD(PersistedCounter, NO_BASES, (Sequence, R"(json:"Sequence")"),
                (MaxSequence, R"(json:"MaxSequence")"), (Sequence64, R"(json:"Sequence64")"),
                (MaxSequence64, R"(json:"MaxSequence64")"));
}  // namespace internal

namespace {

// The largest signed 32-bit value, although the counter is unsigned. A caller that passes its own
// max may go beyond it.
constexpr uint32_t kDefaultMax32 = 2147483647u;
constexpr uint64_t kDefaultMax64 = 9223372036854775807ull;

// The lock l guards the map, not the numbers inside the counters. Shared pointers let callers keep
// a counter that a restore has since replaced, and std::less<> allows lookup by string_view
// without building a string.
struct Registry {
  std::shared_mutex l;
  std::map<std::string, std::shared_ptr<AtomicID>, std::less<>> ID;
  std::mutex persist_mu;  // guards path and the restore
  std::string path;
};

Registry& TheRegistry() {
  static Registry* r = new Registry;  // never destroyed: counters are saved late in shutdown
  return *r;
}

template <class Init>
std::shared_ptr<AtomicID> GetOrCreate(std::string_view name, Init init) {
  Registry& r = TheRegistry();
  {
    std::shared_lock lock(r.l);
    if (auto it = r.ID.find(name); it != r.ID.end()) return it->second;
  }
  std::unique_lock lock(r.l);
  // Looked up again because another thread may have created the name after the shared lock was
  // released.
  auto it = r.ID.find(name);
  if (it == r.ID.end()) {
    auto id = std::make_shared<AtomicID>();
    // Runs before the counter is in the map, so no other thread can see it and its own lock is not
    // needed.
    init(*id);
    it = r.ID.emplace(std::string(name), std::move(id)).first;
  }
  return it->second;
}

// The next value of a sequence: up by one until it reaches the limit (the
// default one when max is 0), then 0.
template <class T>
T Next(T& sequence, T max, T default_limit) {
  const T limit = max == 0 ? default_limit : max;
  // Testing before adding keeps the increment from overflowing, even when the limit is the type's
  // largest value. Using >= also covers a start above the limit: start 9 with max 4 gives 0, then
  // 1.
  if (sequence >= limit) {
    sequence = 0;
    return 0;
  }
  return ++sequence;
}

lang::error ErrnoError(std::string_view op, const std::string& path, int err) {
  return lang::Errorf("%s %s: %s", op, path, std::strerror(err));
}

lang::Result<std::string> ReadFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return lang::Fail(ErrnoError("open", path, errno));
  std::string out;
  char buf[8192];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof(buf));
    // A read interrupted by a signal is retried, not reported as a failure.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Saved first, because close may overwrite errno.
      const int err = errno;
      ::close(fd);
      return lang::Fail(ErrnoError("read", path, err));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

}  // namespace

uint32_t AtomicID::Increment() {
  std::lock_guard lock(l);
  return Next(Sequence, MaxSequence, kDefaultMax32);
}

uint64_t AtomicID::Increment64() {
  std::lock_guard lock(l);
  return Next(Sequence64, MaxSequence64, kDefaultMax64);
}

std::shared_ptr<AtomicID> GetAutoIncrement32ID(std::string_view name, uint32_t start, uint32_t max) {
  // Runs only for a new name and sets only the 32-bit half. The 64-bit half then starts at 0 with
  // the default limit, and a later 64-bit call cannot change that.
  return GetOrCreate(name, [&](AtomicID& id) {
    id.Sequence = start;
    id.MaxSequence = max;
  });
}

std::shared_ptr<AtomicID> GetAutoIncrement64ID(std::string_view name, uint64_t start, uint64_t max) {
  return GetOrCreate(name, [&](AtomicID& id) {
    id.Sequence64 = start;
    id.MaxSequence64 = max;
  });
}

uint32_t GetIncrementID(std::string_view name) { return GetAutoIncrement32ID(name, 0, 0)->Increment(); }

uint64_t GetIncrementID64(std::string_view name) { return GetAutoIncrement64ID(name, 0, 0)->Increment64(); }

void RestorePersistID(std::string_view dataDir) {
  Registry& r = TheRegistry();
  std::lock_guard persist(r.persist_mu);
  // Set before the file is looked for, so a first start without a file still tells the snapshot
  // where to write.
  r.path = std::string(dataDir) + "/.sequences";
  struct stat st;
  if (::stat(r.path.c_str(), &st) != 0) return;

  auto content = ReadFile(r.path);
  if (!content) throw lang::Panic(content.error());

  // Decoded in full before the map is touched, so a bad file leaves the existing counters as they
  // were.
  std::map<std::string, internal::PersistedCounter> stored;
  if (lang::error err = lang::json::Decode(*content, stored)) throw lang::Panic(err);

  // The registry lock is taken as well, so a restore can never race a thread
  // that already uses counters.
  std::unique_lock lock(r.l);
  for (const auto& [name, c] : stored) {
    // A new object replaces the old one instead of being copied into it. Whoever still holds the
    // old pointer keeps counting there, and those numbers no longer reach a snapshot.
    auto id = std::make_shared<AtomicID>();
    id->Sequence = c.Sequence;
    id->MaxSequence = c.MaxSequence;
    id->Sequence64 = c.Sequence64;
    id->MaxSequence64 = c.MaxSequence64;
    r.ID.insert_or_assign(name, std::move(id));
  }
}

void SnapshotPersistID() {
  Registry& r = TheRegistry();
  std::string path;
  {
    // Released before the map lock is taken; a restore takes the two in the order persist_mu, then
    // l.
    std::lock_guard persist(r.persist_mu);
    path = r.path;
  }
  if (path.empty()) return;

  std::unique_lock lock(r.l);
  std::map<std::string, internal::PersistedCounter> stored;
  for (const auto& [name, id] : r.ID) {
    // Holders of a pointer can increment without the map lock, so the counter's own lock is needed
    // to copy its four values together.
    std::lock_guard counter(id->l);
    stored[name] = {id->Sequence, id->MaxSequence, id->Sequence64, id->MaxSequence64};
  }
  auto encoded = lang::json::Encode(stored);
  if (!encoded) throw lang::Panic(encoded.error());
  if (lang::error err = WriteFileAtomic(path, *encoded)) {
    LOG_ERROR(path);
    throw lang::Panic(err);
  }
}

}  // namespace framework::core::util
