// File: notifier.h
// File-system change notifications for one watched path (inotify): events
// for the path itself or, for a directory, for the entries directly inside
// it. Read blocks one reader thread; Close may be called from any thread and
// wakes it.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>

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
  enum class Next { kEvent, kError, kClosed };

  static lang::Result<std::unique_ptr<Notifier>> New();
  ~Notifier();
  Notifier(const Notifier&) = delete;
  Notifier& operator=(const Notifier&) = delete;

  // Starts watching `path`.
  lang::error Add(const std::string& path);
  // Waits for the next event (kEvent), a failure (kError, `err` set) or Close.
  Next Read(Event& ev, lang::error& err);
  // Makes Read return kClosed; idempotent.
  void Close();

 private:
  Notifier(int inotify_fd, int wake_fd) : fd_(inotify_fd), wake_(wake_fd) {}
  lang::error Fill();

  int fd_;
  int wake_;
  std::mutex mu_;                          // guards paths_ (Add runs beside the reader)
  std::map<int, std::string> paths_;      // watch descriptor -> watched path
  std::map<uint32_t, std::string> moved_; // rename cookie -> earlier name
  std::deque<Event> pending_;
};

}  // namespace framework::core::config
