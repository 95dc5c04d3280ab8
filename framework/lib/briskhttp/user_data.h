// File: user_data.h
// userData: the small ordered store of user values that a request context
// keeps per request (handlers and filters attach values under text keys).
// Lookups are linear scans with byte comparison, which suits the handful of
// entries a request carries; slots and their key buffers stay across Reset
// so that a pooled context allocates nothing for keys it has seen before.
//
//   userData ud;
//   ud.Set("user", lang::Value("alice"));
//   lang::Value v = ud.Get("user");     // "alice"
//   ud.Reset();                          // closes closable values, keeps the slots
//
// Not thread-safe: the store belongs to one request context, used by one
// thread at a time.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "framework/core/lang/value.h"
#include "framework/lib/briskhttp/conn.h"

namespace framework::lib::briskhttp {

namespace lang = framework::core::lang;

// One entry: the key bytes (a buffer the slot owns and reuses) and a value
// (null allowed).
struct userDataKV {
  std::string key;
  lang::Value value;
};

class userData {
 public:
  userData() = default;
  userData(const userData&) = delete;
  userData& operator=(const userData&) = delete;

  // Replaces the value of an existing key (a null value too); adds a new key
  // unless the value is null, reusing the first spare slot when there is one.
  void Set(std::string_view key, lang::Value value);
  void SetBytes(std::string_view key, lang::Value value) { Set(key, std::move(value)); }
  // The value stored under key, or null.
  lang::Value Get(std::string_view key) const;
  lang::Value GetBytes(std::string_view key) const { return Get(key); }
  // Moves the last entry into the removed entry's place; a missing key
  // changes nothing.
  void Remove(std::string_view key);
  void RemoveBytes(std::string_view key) { Remove(key); }
  // Closes every closable value (see CloserValue) in entry order, ignoring
  // close errors, then empties the store keeping its slots.
  void Reset();

  // Entries in use, in stored order.
  size_t Len() const { return len_; }
  void Visit(const std::function<void(std::string_view key, const lang::Value& value)>& f) const;
  // Slot capacity (entries in use plus spare slots).
  size_t Cap() const { return slots_.size(); }
  // The key buffer of slot i (i < Cap()), for checking that slots are reused.
  const std::string& slotKey(size_t i) const { return slots_[i].key; }

 private:
  std::vector<userDataKV> slots_;
  size_t len_ = 0;
};

// Wraps a closable object as a user value: userData::Reset (and so every
// reset of a request context) closes it. Its Go type name is "io.Closer".
lang::Value CloserValue(std::shared_ptr<Closer> c);
// The closable object inside a value made by CloserValue, else null.
Closer* AsCloser(const lang::Value& v);

}  // namespace framework::lib::briskhttp
