/*
 * Turns raw inotify records into named events and queues them for a single reader. Read hands out
 * the overflow notice first, then queued events, and polls the inotify descriptor and the wake
 * eventfd only once both are used up. Fill decodes what arrived and may go on to RearmMissing or
 * Rescan, which queue more events. The mutex covers the path tables that Add shares with the
 * reader; the queue, the missing list and the rename cookies belong to the reader thread alone.
 * Close only writes to the eventfd, so events already queued still come out before kClosed.
 */
#include "framework/core/config/notifier.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <system_error>

#include "framework/core/lang/format.h"
#include "framework/core/util/files.h"

namespace framework::core::config {

namespace fs = std::filesystem;

namespace {

constexpr uint32_t kWatchMask = IN_MOVED_TO | IN_MOVED_FROM | IN_CREATE | IN_ATTRIB | IN_MODIFY | IN_MOVE_SELF |
                                IN_DELETE | IN_DELETE_SELF;

// How often a watched path that went away is looked for again.
constexpr int kRearmRetryMillis = 500;

lang::error SysError(std::string_view op, int errnum) {
  return lang::NewError(std::string(op) + ": " + util::ErrnoReason(errnum));
}

}  // namespace

std::string OpString(Op op) {
  static const std::pair<Op, std::string_view> kNames[] = {
      {Create, "CREATE"}, {Write, "WRITE"}, {Remove, "REMOVE"}, {Rename, "RENAME"}, {Chmod, "CHMOD"}};
  std::string out;
  for (const auto& [bit, name] : kNames) {
    if ((op & bit) == 0) continue;
    if (!out.empty()) out.push_back('|');
    out.append(name);
  }
  return out;
}

std::string Event::String() const { return lang::Sprintf("%q: %s", Name, OpString(Op)); }

lang::Result<std::unique_ptr<Notifier>> Notifier::New() {
  int fd = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  if (fd < 0) return lang::Fail(SysError("inotify_init1", errno));
  int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) {
    // close may overwrite errno, so the eventfd failure is kept first.
    const int e = errno;
    ::close(fd);
    return lang::Fail(SysError("eventfd", e));
  }
  return std::unique_ptr<Notifier>(new Notifier(fd, wake));
}

Notifier::~Notifier() {
  ::close(fd_);
  ::close(wake_);
}

lang::error Notifier::Add(const std::string& path) {
  if (const int e = ArmErrno(path)) return SysError("inotify_add_watch", e);
  // Taken only after ArmErrno, which locks the same non-recursive mutex itself.
  std::lock_guard lock(mu_);
  if (std::find(roots_.begin(), roots_.end(), path) == roots_.end()) roots_.push_back(path);
  return nullptr;
}

int Notifier::ArmErrno(const std::string& path) {
  const int wd = ::inotify_add_watch(fd_, path.c_str(), kWatchMask);
  if (wd < 0) return errno;
  std::lock_guard lock(mu_);
  for (auto it = paths_.begin(); it != paths_.end();) {
    // The kernel gives back the same descriptor while the path names the same inode, so a
    // different one is stale. If the path had 3 and its replacement got 7, 3 is removed and 7
    // stored; the IN_IGNORED that follows for 3 finds no entry and Fill skips it.
    if (it->second == path && it->first != wd) {
      ::inotify_rm_watch(fd_, it->first);  // the watch of a file the path no longer names
      it = paths_.erase(it);
    } else {
      ++it;
    }
  }
  paths_[wd] = path;
  return 0;
}

lang::error Notifier::RearmMissing() {
  for (auto it = missing_.begin(); it != missing_.end();) {
    const int e = ArmErrno(*it);
    if (e == ENOENT || e == ENOTDIR) {
      ++it;
      continue;
    }
    if (e != 0) return SysError("inotify_add_watch " + *it, e);
    pending_.push_back(Event{*it, Create, ""});  // a new file: its content is news
    it = missing_.erase(it);
  }
  return nullptr;
}

lang::error Notifier::Rescan() {
  std::vector<std::string> roots;
  {
    std::lock_guard lock(mu_);
    roots = roots_;
  }
  // Every root is tried afresh below, so entries kept from before would be listed twice.
  missing_.clear();
  for (const std::string& root : roots) {
    const int e = ArmErrno(root);
    if (e == ENOENT || e == ENOTDIR) {
      missing_.push_back(root);
      pending_.push_back(Event{root, Remove, ""});
      continue;
    }
    if (e != 0) return SysError("inotify_add_watch " + root, e);
    std::error_code ec;
    // A failed check also yields false, so the root still gets its Write event.
    if (!fs::is_directory(root, ec)) {
      pending_.push_back(Event{root, Write, ""});
      continue;
    }
    for (fs::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
      pending_.push_back(Event{util::JoinPath(root, it->path().filename().string()), Write, ""});
    }
  }
  return nullptr;
}

void Notifier::Close() {
  uint64_t one = 1;
  ssize_t w = ::write(wake_, &one, sizeof(one));
  (void)w;
}

lang::error Notifier::Fill() {
  // Records are read in place through a cast, so the buffer needs their alignment.
  alignas(struct inotify_event) char buf[16384];
  ssize_t n = ::read(fd_, buf, sizeof(buf));
  if (n < 0) {
    if (errno == EAGAIN || errno == EINTR) return nullptr;
    return SysError("read inotify", errno);
  }
  bool overflow = false;
  for (ssize_t off = 0; off < n;) {
    const auto* ie = reinterpret_cast<const struct inotify_event*>(buf + off);
    // Records vary in length, and len counts the name's padding. Advancing here, before any
    // continue, keeps the loop moving.
    off += static_cast<ssize_t>(sizeof(struct inotify_event) + ie->len);
    if (ie->mask & IN_Q_OVERFLOW) {
      overflow = true;
      continue;
    }
    Event ev;
    {
      std::lock_guard lock(mu_);
      auto it = paths_.find(ie->wd);
      if (it == paths_.end()) continue;
      if (ie->mask & IN_IGNORED) {  // the path went away: watch it again once it is back
        missing_.push_back(it->second);
        paths_.erase(it);
        continue;
      }
      ev.Name = it->second;
    }
    if (ie->len > 0) {
      const std::string entry(ie->name);  // NUL-padded
      ev.Name = util::JoinPath(ev.Name, entry);
    }
    if (ie->mask & (IN_CREATE | IN_MOVED_TO)) ev.Op |= Create;
    if (ie->mask & (IN_DELETE_SELF | IN_DELETE)) ev.Op |= Remove;
    if (ie->mask & IN_MODIFY) ev.Op |= Write;
    if (ie->mask & (IN_MOVE_SELF | IN_MOVED_FROM)) ev.Op |= Rename;
    if (ie->mask & IN_ATTRIB) ev.Op |= Chmod;
    if (ie->mask & IN_MOVED_FROM) {
      moved_[ie->cookie] = ev.Name;
      // A move out of the watched directories never gets its second half, so the table is capped
      // at 64 by dropping the lowest cookie.
      if (moved_.size() > 64) moved_.erase(moved_.begin());
    }
    // Renaming a to b inside a watched directory gives a Rename for a, then a Create for b whose
    // OldName is a; the shared cookie links them.
    if ((ie->mask & IN_MOVED_TO) && ie->cookie != 0) {
      auto from = moved_.find(ie->cookie);
      if (from != moved_.end()) {
        ev.OldName = from->second;
        moved_.erase(from);
      }
    }
    if (ev.Op != 0) pending_.push_back(std::move(ev));
  }
  if (overflow) {
    overflowed_ = true;
    // Rescan rebuilds the missing list too, so RearmMissing is not needed on this path.
    return Rescan();
  }
  return missing_.empty() ? nullptr : RearmMissing();
}

Notifier::Next Notifier::Read(Event& ev, lang::error& err) {
  for (;;) {
    if (overflowed_) {
      overflowed_ = false;
      return Next::kOverflow;
    }
    if (!pending_.empty()) {
      ev = std::move(pending_.front());
      pending_.pop_front();
      return Next::kEvent;
    }
    struct pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_, POLLIN, 0}};
    // With nothing missing the wait has no limit; otherwise a timeout returns 0 and leads to the
    // next retry.
    int rc = ::poll(fds, 2, missing_.empty() ? -1 : kRearmRetryMillis);
    if (rc < 0) {
      if (errno == EINTR) continue;
      err = SysError("poll", errno);
      return Next::kError;
    }
    // The eventfd is never read, so it stays readable and each later Read that gets this far also
    // returns kClosed.
    if (fds[1].revents != 0) return Next::kClosed;
    if (rc == 0) {
      if ((err = RearmMissing())) return Next::kError;
    } else if (fds[0].revents & POLLIN) {
      if ((err = Fill())) return Next::kError;
    } else if (fds[0].revents != 0) {
      err = lang::NewError("inotify descriptor failed");
      return Next::kError;
    }
  }
}

}  // namespace framework::core::config
