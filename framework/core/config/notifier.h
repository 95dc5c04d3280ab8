// File: notifier.h
// File-system change notifications for watched paths (inotify): events for
// each path itself or, for a directory, for the entries directly inside it.
// Read blocks one reader thread; Add and Close may be called from any thread
// (Close wakes the reader).
//
// Watching survives what would otherwise end it quietly:
// - when the kernel's event queue overflows and events are lost, every path
//   is armed again and rescanned: Read reports kOverflow once, then gives a
//   Write event for each watched file and each entry of a watched directory;
// - when a watched path goes away (a file replaced by a rename, or removed),
//   it is armed again as soon as it exists again, with a Create event for it
//   (retried every half second while it is missing).
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "framework/core/lang/error.h"

namespace framework::core::config {

namespace lang = framework::core::lang;

// Change operations, a bit set.
using Op = uint32_t;
inline constexpr Op Create = 1;
inline constexpr Op Write = 2;
inline constexpr Op Remove = 4;
inline constexpr Op Rename = 8;
inline constexpr Op Chmod = 16;

// "CREATE|WRITE|REMOVE|RENAME|CHMOD" for the bits set; "" for none.
std::string OpString(Op op);

// One change.
struct Event {
  std::string Name;     // the changed file: the watched path, or the directory joined with the entry
  config::Op Op = 0;
  std::string OldName;  // a rename's earlier name, when known

  // "\"<name>\": <ops>".
  std::string String() const;
};

class Notifier {
 public:
  // kOverflow: events were lost; the rescan's events follow.
  enum class Next { kEvent, kOverflow, kError, kClosed };

  static lang::Result<std::unique_ptr<Notifier>> New();
  ~Notifier();
  Notifier(const Notifier&) = delete;
  Notifier& operator=(const Notifier&) = delete;

  // Starts watching `path`.
  lang::error Add(const std::string& path);
  // Waits for the next event (kEvent), a lost-events notice (kOverflow), a
  // failure (kError, `err` set) or Close.
  Next Read(Event& ev, lang::error& err);
  // Makes Read return kClosed; idempotent.
  void Close();

 private:
  Notifier(int inotify_fd, int wake_fd) : fd_(inotify_fd), wake_(wake_fd) {}
  lang::error Fill();
  // Watches `path` (again), dropping a watch it had on an earlier file; the
  // errno of a failure, else 0.
  int ArmErrno(const std::string& path);
  // Arms the paths that went away and exist again, each with a Create event.
  lang::error RearmMissing();
  // Arms every path again and queues a Write for all it holds (a Remove for
  // a path that is gone).
  lang::error Rescan();

  int fd_;
  int wake_;
  std::mutex mu_;                          // guards paths_ and roots_ (Add runs beside the reader)
  std::map<int, std::string> paths_;      // watch descriptor -> watched path
  std::vector<std::string> roots_;         // every path given to Add
  // The reader's own state.
  std::vector<std::string> missing_;       // watched paths that went away
  std::map<uint32_t, std::string> moved_; // rename cookie -> earlier name
  std::deque<Event> pending_;
  bool overflowed_ = false;
};

}  // namespace framework::core::config
