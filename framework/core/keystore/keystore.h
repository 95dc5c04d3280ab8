// File: keystore.h
// The encrypted key store: named secrets kept in "<base>/.keystore/ks",
// sealed with AES-256-GCM under a key derived (PBKDF2-HMAC-SHA512, 10000
// rounds) from the password in "<base>/.keystore/key".
//
//   auto ks = keystore::GetOrInitKeystore();
//   if (!ks) return ks.error();
//   (*ks)->Store("db_pass", "s3cret");
//   if (lang::error err = (*ks)->Save()) ...
//
// The base path is $KEYSTORE_PATH when set (empty means the working
// directory), else the node's data directory, which the process environment
// hands over with SetDataDirProvider once it knows it.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "framework/core/lang/error.h"

namespace framework::core::keystore {

namespace lang = framework::core::lang;

// One opened key store. All methods may be called from any thread: reads
// share the lock, writes take it exclusively. Not copyable.
class Keystore {
 public:
  Keystore(std::string path, std::string password) : path_(std::move(path)), password_(std::move(password)) {}
  Keystore(const Keystore&) = delete;
  Keystore& operator=(const Keystore&) = delete;

  // The secret's bytes, or "cannot retrieve the key".
  lang::Result<std::string> Retrieve(std::string_view name) const;
  // Sets the entry and marks the store dirty.
  void Store(std::string_view name, std::string_view secret);
  // Removes the entry when present and marks the store dirty.
  void Delete(std::string_view name);
  // Writes the file when dirty; a failed save leaves the old file in place.
  lang::error Save();
  // All names, in no particular order.
  std::vector<std::string> List() const;
  // Whether an entry of that name exists.
  bool Has(std::string_view name) const;

  // The path of the "ks" file.
  const std::string& Path() const { return path_; }

  // Reads the "ks" file into the map (a missing file gives an empty store).
  lang::error Load();

 private:
  std::string path_;
  std::string password_;
  mutable std::shared_mutex mu_;
  std::map<std::string, std::string, std::less<>> secrets_;
  bool dirty_ = false;
};

// Where the process environment supplies the node's data directory.
void SetDataDirProvider(std::function<std::string()> provider);

// $KEYSTORE_PATH when set, else the data directory ("" when neither is known).
std::string GetKeystoreBasePath();

// Opens (creating the directory and password when missing) the key store
// below `base`. Used by GetOrInitKeystore and by the reload loop.
lang::Result<std::shared_ptr<Keystore>> OpenKeystore(const std::string& base);

// The process's key store: the first call opens it below GetKeystoreBasePath,
// stores the entry "nothing" and saves; the outcome (store or error) stays
// for the process, except that the reload loop replaces the store.
lang::Result<std::shared_ptr<Keystore>> GetOrInitKeystore();
// The same store, for writing.
lang::Result<std::shared_ptr<Keystore>> GetWriteableKeystore();

// Runs the reload loop on the calling thread until CloseWatch: a "ks" file
// created in the key-store directory (how a save's replacement shows) is
// opened anew and replaces the process's store; a failure logs
// "init keystore error: ..." and keeps the previous one.
void Watch();
// Ends Watch when it runs; called before Watch begins, it makes the next
// Watch return at once (shutdown may come before the watcher's task runs).
// Safe to call from any thread, any number of times.
void CloseWatch();

namespace internal {
// Forgets the process's key store (tests only).
void ResetForTest();
// Standard base64 with padding.
std::string Base64Encode(std::string_view bytes);
lang::Result<std::string> Base64Decode(std::string_view text);
}  // namespace internal

}  // namespace framework::core::keystore
