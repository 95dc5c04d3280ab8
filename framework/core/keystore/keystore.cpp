/*
 * Keeps named secrets in memory and in an encrypted file, and shares one store across the process.
 * OpenKeystore finds or creates the password in ".keystore/key", then Load decrypts ".keystore/ks"
 * with it; Save does the reverse through a temporary file. GetOrInitKeystore opens the store once
 * and remembers the result, a failure included, in the Process returned by State. Watch runs until
 * CloseWatch wakes it and swaps in a new store when "ks" is replaced. The data directory provider
 * or KEYSTORE_PATH must be set before the first opening.
 */
#include "framework/core/keystore/keystore.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "framework/core/errors/errors.h"
#include "framework/core/lang/base64.h"
#include "framework/core/lang/format.h"
#include "framework/core/lang/json.h"
#include "framework/core/lang/log.h"
#include "framework/core/lang/value.h"
#include "framework/core/util/cert/crypto.h"
#include "framework/core/util/file/safe_rotate.h"
#include "framework/core/util/files.h"

namespace framework::core::keystore {

namespace util = framework::core::util;
namespace cert = framework::core::util::cert;

namespace {

// The file is this text in clear, then base64 of salt, nonce and sealed data. Load compares
// exactly two characters, so a longer version needs changes there too.
constexpr std::string_view kVersion = "v1";
constexpr size_t kSaltSize = 64;
constexpr size_t kNonceSize = 12;
// The file does not record this count or the sizes above, so changing one makes existing keystores
// unreadable.
constexpr int kIterations = 10000;
constexpr std::string_view kPasswordChars = "abcdefghijklmnopqrstuvwxyz0123456789";
constexpr size_t kPasswordLength = 32;

// Reads errno, so it must run before close or another call can overwrite it.
lang::error OsError(std::string_view op, const std::string& path) { return util::PathError(op, path, errno); }

// The same password and salt give the same 32-byte key, which is how Load recovers the key that
// Save used.
lang::Result<std::string> DeriveKey(std::string_view password, std::string_view salt) {
  std::string key(32, '\0');
  if (PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()),
                        reinterpret_cast<const unsigned char*>(salt.data()), static_cast<int>(salt.size()),
                        kIterations, EVP_sha512(), static_cast<int>(key.size()),
                        reinterpret_cast<unsigned char*>(key.data())) != 1) {
    return lang::Fail(lang::NewError("pbkdf2: key derivation failed"));
  }
  return key;
}

// Writes all of `data` to a new or truncated file of mode 0600, synced.
lang::error WritePrivateFile(const std::string& path, std::string_view data, bool sync) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return OsError("open", path);
  // An existing file keeps its mode on O_CREAT; the secret must not.
  if (::fchmod(fd, 0600) != 0) {
    lang::error e = OsError("chmod", path);
    ::close(fd);
    return e;
  }
  size_t off = 0;
  // write may take just part of the data, so the loop goes on from the offset, and a call
  // interrupted by a signal is repeated.
  while (off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      lang::error e = OsError("write", path);
      ::close(fd);
      return e;
    }
    off += static_cast<size_t>(n);
  }
  if (sync && ::fsync(fd) != 0) {
    lang::error e = OsError("sync", path);
    ::close(fd);
    return e;
  }
  // Some file systems report a failed write only at close, so its result counts as well.
  if (::close(fd) != 0) return OsError("close", path);
  return nullptr;
}

lang::Result<std::string> NewPassword() {
  std::string out;
  // Rejection sampling keeps every character equally likely (252 = 7 * 36).
  while (out.size() < kPasswordLength) {
    auto bytes = cert::RandomBytes(64);
    if (!bytes) return lang::Fail(bytes.error());
    for (unsigned char b : *bytes) {
      // Byte 251 gives 251 % 36 = 35, the last character. Bytes 252 to 255 would give 0 to 3 and
      // favour "a" to "d".
      if (b >= 252) continue;
      out.push_back(kPasswordChars[b % kPasswordChars.size()]);
      if (out.size() == kPasswordLength) break;
    }
  }
  return out;
}

lang::Result<std::string> ReadOrMakePassword(const std::string& path) {
  auto content = util::FileGetContent(path);
  if (content) return *content;
  // A password file that exists but cannot be read must not be replaced: a new password could not
  // decrypt the existing "ks".
  if (util::FileExists(path)) {
    return lang::Fail(lang::Errorf("read keystore password file error: %w", content.error()));
  }
  auto password = NewPassword();
  if (!password) return lang::Fail(lang::Errorf("save keystore password to file error: %w", password.error()));
  // The password is synced to disk before anything is encrypted with it, so a crash cannot leave a
  // store without its key.
  if (lang::error err = WritePrivateFile(path, *password, true)) {
    return lang::Fail(lang::Errorf("save keystore password to file error: %w", err));
  }
  return *password;
}

// The process's store and the reload loop's state.
struct Process {
  // Guards the other members. It is not recursive, so it must be free when GetKeystoreBasePath is
  // called.
  std::mutex mu;
  // True after a failed opening too; open_error then answers later callers until a reload
  // succeeds.
  bool opened = false;
  std::shared_ptr<Keystore> store;
  lang::error open_error;
  std::function<std::string()> data_dir;
  int watch_fd = -1;
  // Watch polls the first end and CloseWatch writes to the second; -1 means that no watch is
  // running.
  int wake_pipe[2] = {-1, -1};
  // Notes a CloseWatch that came before the watch had set up its pipe.
  bool closed = false;
};

Process& State() {
  static Process p;
  return p;
}

std::string DirOf(const std::string& base) { return util::JoinPath(base, ".keystore"); }

}  // namespace

namespace internal {

std::string Base64Encode(std::string_view bytes) {
  std::string out;
  lang::AppendBase64(out, bytes);
  return out;
}

lang::Result<std::string> Base64Decode(std::string_view text) {
  std::string out;
  size_t bad = 0;
  if (!lang::DecodeBase64(text, out, &bad)) {
    return lang::Fail(lang::Errorf("illegal base64 data at input byte %d", static_cast<int64_t>(bad)));
  }
  return out;
}

// Forgets the opened store so that the next GetOrInitKeystore opens again. The data directory
// provider and a running watch stay as they are.
void ResetForTest() {
  Process& p = State();
  std::lock_guard lock(p.mu);
  p.opened = false;
  p.store.reset();
  p.open_error = nullptr;
  p.closed = false;
}

}  // namespace internal

lang::Result<std::string> Keystore::Retrieve(std::string_view name) const {
  std::shared_lock lock(mu_);
  auto it = secrets_.find(name);
  // An absent name is an error, while a stored empty secret is returned as "".
  if (it == secrets_.end()) return lang::Fail(errors::New("cannot retrieve the key"));
  return it->second;
}

// Adds or replaces in memory; nothing reaches the disk until Save.
void Keystore::Store(std::string_view name, std::string_view secret) {
  std::unique_lock lock(mu_);
  secrets_.insert_or_assign(std::string(name), std::string(secret));
  dirty_ = true;
}

void Keystore::Delete(std::string_view name) {
  std::unique_lock lock(mu_);
  auto it = secrets_.find(name);
  if (it != secrets_.end()) secrets_.erase(it);
  // Set even if the name was absent, so the next Save writes the file again.
  dirty_ = true;
}

std::vector<std::string> Keystore::List() const {
  std::shared_lock lock(mu_);
  std::vector<std::string> out;
  // The map is ordered, so the names come out sorted.
  for (const auto& [name, _] : secrets_) out.push_back(name);
  return out;
}

bool Keystore::Has(std::string_view name) const {
  std::shared_lock lock(mu_);
  return secrets_.find(name) != secrets_.end();
}

// Reads into a local map and swaps it in at the end, so a failure on the way leaves the current
// secrets untouched.
lang::error Keystore::Load() {
  std::unique_lock lock(mu_);
  auto content = util::FileGetContent(path_);
  if (!content) {
    // No file yet means a new, empty keystore, not an error.
    if (!util::FileExists(path_)) return nullptr;
    return content.error();
  }
  const std::string& data = *content;
  if (data.size() < kVersion.size() || std::string_view(data).substr(0, 2) != kVersion) {
    return errors::Errorf("keystore format doesn't match expected version: '%s' got '%s'", kVersion,
                          data.substr(0, 2));
  }
  if (data.size() == kVersion.size()) return errors::New("corrupt or empty keystore");
  auto decrypt = [&]() -> lang::Result<std::string> {
    auto sealed = internal::Base64Decode(std::string_view(data).substr(2));
    if (!sealed) return lang::Fail(lang::Errorf("could not read all the data from the encrypted file, error: %w", sealed.error()));
    // The least is 64 + 12 + 1 = 77 bytes, which also keeps the substr calls below in range.
    if (sealed->size() < kSaltSize + kNonceSize + 1) {
      return lang::Fail(errors::New("missing information in the file for decrypting the keystore"));
    }
    std::string_view all(*sealed);
    auto key = DeriveKey(password_, all.substr(0, kSaltSize));
    if (!key) return lang::Fail(lang::Errorf("could not create the keystore cipher to decrypt the data: %w", key.error()));
    // Bytes 0 to 63 are the salt, 64 to 75 the nonce, and the rest is the sealed data. A wrong
    // password or an altered byte makes the GCM check fail.
    auto plain = cert::GcmOpen(*key, all.substr(kSaltSize, kNonceSize), all.substr(kSaltSize + kNonceSize));
    if (!plain) return lang::Fail(lang::Errorf("could not decrypt keystore data: %w", plain.error()));
    return *plain;
  };
  auto plain = decrypt();
  if (!plain) return lang::Errorf("could not decrypt the keystore: %w", plain.error());
  auto doc = lang::json::Parse(*plain);
  if (!doc) return doc.error();
  if (!doc->IsMapLike()) return lang::NewError("json: cannot unmarshal into the keystore: not an object");
  std::map<std::string, std::string, std::less<>> secrets;
  for (const auto& [name, entry] : doc->AsMap()) {
    std::string secret;
    if (entry.IsMapLike()) {
      auto it = entry.AsMap().find("value");
      // A missing or null value loads as an empty secret, as does a null entry: {"a":{}} gives "a"
      // with "".
      if (it != entry.AsMap().end() && !it->second.IsNull()) {
        if (it->second.kind() != lang::Kind::String) {
          return lang::NewError("json: cannot unmarshal a non-string into the secret's value");
        }
        // Secrets are base64 within the JSON, so "cHc=" loads as "pw" and arbitrary bytes survive.
        auto bytes = internal::Base64Decode(it->second.AsString());
        if (!bytes) return bytes.error();
        secret = *bytes;
      }
    } else if (!entry.IsNull()) {
      return lang::NewError("json: cannot unmarshal a non-object into a keystore entry");
    }
    secrets.emplace(name, std::move(secret));
  }
  secrets_ = std::move(secrets);
  dirty_ = false;
  return nullptr;
}

lang::error Keystore::Save() {
  std::unique_lock lock(mu_);
  // Without changes there is no write, and so no event for Watch.
  if (!dirty_) return nullptr;
  lang::Map doc;
  for (const auto& [name, secret] : secrets_) {
    lang::Map entry;
    // Written as bytes, not as a string, to match the base64 decoding in Load.
    entry.emplace("value", lang::Value::Bytes(secret));
    doc.emplace(name, lang::Value(std::move(entry)));
  }
  std::string json;
  if (lang::error err = lang::json::Write(json, lang::Value(std::move(doc)))) {
    return lang::Errorf("cannot serialize the keystore before saving it to disk: %w", err);
  }
  json += "\n";
  // Both are drawn anew for each save: under GCM, repeating a nonce with the same key would break
  // its protection.
  auto nonce = cert::RandomBytes(kNonceSize);
  auto salt = cert::RandomBytes(kSaltSize);
  if (!nonce) return lang::Errorf("cannot encrypt the keystore: %w", nonce.error());
  if (!salt) return lang::Errorf("cannot encrypt the keystore: %w", salt.error());
  auto key = DeriveKey(password_, *salt);
  if (!key) return lang::Errorf("cannot encrypt the keystore: %w", key.error());
  auto sealed = cert::GcmSeal(*key, *nonce, json);
  if (!sealed) return lang::Errorf("cannot encrypt the keystore: %w", sealed.error());
  std::string tmp = path_ + ".tmp";
  // A trial opening, so that an unwritable directory is reported with the keystore's path; the
  // content is written further down.
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) {
    return lang::Errorf("cannot open file to save the keystore to '%s', error: %w", path_, OsError("open", tmp));
  }
  ::close(fd);
  // The order must match the offsets used in Load.
  std::string body = std::string(kVersion) + internal::Base64Encode(*salt + *nonce + *sealed);
  // The full content is synced to the temporary file first, so a failure up to here leaves the old
  // keystore in place.
  if (lang::error err = WritePrivateFile(tmp, body, true)) return err;
  if (lang::error err = util::file::SafeFileRotate(path_, tmp)) {
    ::unlink(tmp.c_str());
    return lang::Errorf("cannot replace the existing keystore, with the new keystore file at '%s', error: %w", tmp,
                        err);
  }
  ::unlink(tmp.c_str());
  // Cleared only once the new file is in place, so a failed Save can simply be tried again.
  dirty_ = false;
  return nullptr;
}

void SetDataDirProvider(std::function<std::string()> provider) {
  Process& p = State();
  std::lock_guard lock(p.mu);
  p.data_dir = std::move(provider);
}

std::string GetKeystoreBasePath() {
  // The variable wins over the provider whenever it is set, even to an empty text.
  if (const char* env = std::getenv("KEYSTORE_PATH")) return env;
  Process& p = State();
  std::function<std::string()> provider;
  {
    std::lock_guard lock(p.mu);
    // Copied under the lock and called outside it, so a provider that itself uses the keystore
    // does not deadlock.
    provider = p.data_dir;
  }
  return provider ? provider() : std::string();
}

lang::Result<std::shared_ptr<Keystore>> OpenKeystore(const std::string& base) {
  std::string dir = DirOf(base.empty() ? "." : base);
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) {
    // EEXIST means that another process made the directory after the stat. Only the last level is
    // created, so base must already exist.
    if (::mkdir(dir.c_str(), 0750) != 0 && errno != EEXIST) return lang::Fail(OsError("mkdir", dir));
  }
  auto password = ReadOrMakePassword(util::JoinPath(dir, "key"));
  if (!password) return lang::Fail(password.error());
  auto store = std::make_shared<Keystore>(util::JoinPath(dir, "ks"), *password);
  if (lang::error err = store->Load()) return lang::Fail(err);
  return store;
}

lang::Result<std::shared_ptr<Keystore>> GetOrInitKeystore() {
  Process& p = State();
  {
    std::lock_guard lock(p.mu);
    if (p.opened) {
      if (p.open_error) return lang::Fail(p.open_error);
      return p.store;
    }
  }
  // The first opening runs once; concurrent first callers wait on the lock.
  static std::mutex open_mu;
  std::lock_guard open_lock(open_mu);
  {
    // Checked again because another caller may have finished the opening while this one waited for
    // open_mu.
    std::lock_guard lock(p.mu);
    if (p.opened) {
      if (p.open_error) return lang::Fail(p.open_error);
      return p.store;
    }
  }
  bool known = std::getenv("KEYSTORE_PATH") != nullptr;
  {
    std::lock_guard lock(p.mu);
    known = known || static_cast<bool>(p.data_dir);
  }
  // Without either, the key store would land in whatever directory the
  // process happens to run in.
  lang::Result<std::shared_ptr<Keystore>> opened =
      known ? OpenKeystore(GetKeystoreBasePath())
            : lang::Result<std::shared_ptr<Keystore>>(
                  lang::Fail(errors::New("the data directory is not known and KEYSTORE_PATH is not set")));
  // Storing an entry marks the store as changed, so Save writes "ks" even for a new, empty
  // keystore. A failed write here does not fail the opening.
  if (opened) {
    (*opened)->Store("nothing", "");
    (void)(*opened)->Save();
  }
  std::lock_guard lock(p.mu);
  // Set for failures too: later callers get the same error at once instead of a new attempt.
  p.opened = true;
  if (!opened) {
    p.open_error = opened.error();
    return lang::Fail(p.open_error);
  }
  p.store = *opened;
  return p.store;
}

// The same shared store as for readers, so they see changes at once, but changes need a Save to
// last.
lang::Result<std::shared_ptr<Keystore>> GetWriteableKeystore() { return GetOrInitKeystore(); }

// Blocks its thread until CloseWatch, so it needs a thread of its own. The ".keystore" directory
// must already exist, or adding the watch fails and the function returns.
void Watch() {
  Process& p = State();
  std::string base = GetKeystoreBasePath();
  std::string dir = DirOf(base.empty() ? "." : base);
  int fd = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  if (fd < 0) {
    LOG_ERROR(OsError("inotify_init", dir));
    return;
  }
  // The directory is watched rather than the file: a save replaces "ks" by a
  // rename, which a watch on the old file's inode would never report.
  if (::inotify_add_watch(fd, dir.c_str(), IN_CREATE | IN_MOVED_TO) < 0) {
    LOG_ERROR(OsError("inotify_add_watch", dir));
    ::close(fd);
    return;
  }
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC | O_NONBLOCK) != 0) {
    LOG_ERROR(OsError("pipe", dir));
    ::close(fd);
    return;
  }
  {
    // Publishing the descriptors and testing closed under one lock means that CloseWatch either
    // finds the pipe or has its flag seen here.
    std::lock_guard lock(p.mu);
    if (p.closed) {  // a CloseWatch came first
      p.closed = false;
      ::close(fd);
      ::close(pipe_fds[0]);
      ::close(pipe_fds[1]);
      return;
    }
    p.watch_fd = fd;
    p.wake_pipe[0] = pipe_fds[0];
    p.wake_pipe[1] = pipe_fds[1];
  }
  // The bytes are read in place as inotify_event records, hence the alignment.
  alignas(inotify_event) char buf[4096];
  for (;;) {
    pollfd fds[2] = {{fd, POLLIN, 0}, {pipe_fds[0], POLLIN, 0}};
    int n = ::poll(fds, 2, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      LOG_ERROR(OsError("poll", dir));
      continue;
    }
    // Tested first, so a stop request wins over file events that are still waiting.
    if (fds[1].revents) break;
    if (!(fds[0].revents & POLLIN)) continue;
    ssize_t len = ::read(fd, buf, sizeof buf);
    if (len <= 0) continue;
    // One read can return several events; however many name "ks", they cause a single reload.
    bool replaced = false;
    for (char* ptr = buf; ptr < buf + len;) {
      auto* ev = reinterpret_cast<inotify_event*>(ptr);
      if (ev->len > 0 && std::strcmp(ev->name, "ks") == 0) replaced = true;
      // Records vary in size: len counts the name with its padding, so it must be added to reach
      // the next one.
      ptr += sizeof(inotify_event) + ev->len;
    }
    if (!replaced) continue;
    // OpenKeystore does not write "ks", so a reload does not set off another. It builds a new
    // store, and holders of the earlier pointer keep the old content.
    auto reopened = OpenKeystore(base);
    if (!reopened) {
      LOG_ERROR("init keystore error: ", reopened.error());
      // A failed reload leaves the current store in use until the next event.
      continue;
    }
    std::lock_guard lock(p.mu);
    p.store = *reopened;
    p.opened = true;
    // A good reload also clears an earlier failed opening, so callers recover without a restart.
    p.open_error = nullptr;
  }
  // Closing and resetting to -1 under the lock keeps CloseWatch from writing to a closed
  // descriptor.
  std::lock_guard lock(p.mu);
  ::close(p.watch_fd);
  ::close(p.wake_pipe[0]);
  ::close(p.wake_pipe[1]);
  p.watch_fd = -1;
  p.wake_pipe[0] = p.wake_pipe[1] = -1;
  p.closed = false;
}

// Asks Watch to stop and returns without waiting for it to end.
void CloseWatch() {
  Process& p = State();
  std::lock_guard lock(p.mu);
  if (p.wake_pipe[1] >= 0) {
    // The value does not matter: Watch leaves its loop as soon as the pipe is readable and does
    // not read the byte.
    char c = 1;
    (void)::write(p.wake_pipe[1], &c, 1);
  } else {
    // The watch has not begun yet (it runs on a task of its own): it ends
    // as soon as it begins.
    p.closed = true;
  }
}

}  // namespace framework::core::keystore
