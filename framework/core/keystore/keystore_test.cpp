/*
 * Drives the key store through its API, its command line and a separate probe program, and checks
 * the files on disk as well as the results. The fixture gives a test its own directory, points
 * KEYSTORE_PATH at it and resets the process-wide store, whose first opening would otherwise carry
 * over into later tests. OpenKeystore gives a separate store over the same files, while
 * GetOrInitKeystore, the in-process commands and the resolver work on the shared one. The base64
 * test at the end needs neither fixture nor files.
 */
#include "framework/core/keystore/keystore.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "framework/core/keystore/command.h"
#include "framework/core/keystore/resolver.h"
#include "framework/core/lang/json.h"

namespace keystore = framework::core::keystore;
namespace fs = std::filesystem;

namespace {

// A file that cannot be opened reads as an empty string, so a missing file shows up as a failed
// comparison in the caller.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Captures stdout of a shell command and its exit status.
struct Ran {
  std::string out;
  // Stays -1 when the shell cannot be started, and becomes -1 when it ends by a signal instead of
  // an exit.
  int code;
};
Ran Shell(const std::string& cmd) {
  Ran r{"", -1};
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return r;
  std::array<char, 4096> buf;
  size_t n;
  while ((n = fread(buf.data(), 1, buf.size(), p)) > 0) r.out.append(buf.data(), n);
  // The pipe is read to its end before pclose waits; a child blocked on a full pipe would
  // otherwise not finish normally.
  int status = pclose(p);
  r.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

// Each test gets its own base directory as KEYSTORE_PATH and a fresh process store.
class KeystoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name together keep parallel runs and neighbouring tests out of
    // each other's files.
    base_ = (fs::temp_directory_path() / ("ks_test_" + std::to_string(getpid()) + "_" +
                                          ::testing::UnitTest::GetInstance()->current_test_info()->name()))
                .string();
    fs::remove_all(base_);
    fs::create_directories(base_);
    setenv("KEYSTORE_PATH", base_.c_str(), 1);
    // Comes after the environment is set: the next GetOrInitKeystore reads KEYSTORE_PATH once and
    // then keeps its outcome.
    keystore::internal::ResetForTest();
  }
  void TearDown() override {
    keystore::internal::ResetForTest();
    unsetenv("KEYSTORE_PATH");
    fs::remove_all(base_);
  }
  std::string Dir() const { return base_ + "/.keystore"; }
  // Runs a command inside this process, with `input` as its standard input. `out` is replaced, not
  // appended to, so one string can serve several calls in a row.
  int Cmd(std::vector<std::string> args, const std::string& input, std::string* out = nullptr) {
    std::istringstream in(input);
    std::ostringstream o;
    int code = keystore::RunCmd(args, in, o);
    if (out) *out = o.str();
    return code;
  }
  std::string base_;
};

// Keeps just the nine permission bits, so the file type does not disturb the comparison. A failed
// stat leaves the zeroed struct and gives 0.
mode_t ModeOf(const std::string& path) {
  struct stat st {};
  ::stat(path.c_str(), &st);
  return st.st_mode & 0777;
}

}  // namespace

TEST_F(KeystoreTest, FirstOpenCreatesFilesWithNothing) {
  auto ks = keystore::GetOrInitKeystore();
  ASSERT_TRUE(ks) << ks.error().Error();
  std::string key = ReadFile(Dir() + "/key");
  EXPECT_EQ(key.size(), 32u);
  EXPECT_EQ(key.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789"), std::string::npos);
  EXPECT_EQ(ModeOf(Dir()), 0750u);
  EXPECT_EQ(ModeOf(Dir() + "/key"), 0600u);
  EXPECT_EQ(ModeOf(Dir() + "/ks"), 0600u);
  EXPECT_EQ((*ks)->List(), std::vector<std::string>{"nothing"});
  auto again = keystore::GetOrInitKeystore();
  ASSERT_TRUE(again);
  // Compares addresses: the second call must hand out the very same object, not an equal store
  // read again from disk.
  EXPECT_EQ(again->get(), ks->get());
  // A completed save must leave no temporary file beside "ks".
  EXPECT_FALSE(fs::exists(Dir() + "/ks.tmp"));
}

TEST_F(KeystoreTest, TwoSavesDifferButBothRead) {
  auto ks = keystore::OpenKeystore(base_);
  ASSERT_TRUE(ks);
  (*ks)->Store("a", "1");
  // An error converts to true when something failed, so ASSERT_FALSE here means that the save
  // succeeded.
  ASSERT_FALSE((*ks)->Save());
  std::string first = ReadFile(Dir() + "/ks");
  (*ks)->Store("a", "1");
  ASSERT_FALSE((*ks)->Save());
  std::string second = ReadFile(Dir() + "/ks");
  // The entry is the same both times, yet Store marks the store dirty again and the second save
  // seals it anew, giving different bytes.
  EXPECT_NE(first, second);
  auto reopened = keystore::OpenKeystore(base_);
  ASSERT_TRUE(reopened);
  EXPECT_EQ((*reopened)->Retrieve("a").value_or("?"), "1");
  auto missing = (*reopened)->Retrieve("b");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Error(), "cannot retrieve the key");
}

TEST_F(KeystoreTest, DamagedFiles) {
  auto ks = keystore::OpenKeystore(base_);
  ASSERT_TRUE(ks);
  (*ks)->Store("a", "1");
  ASSERT_FALSE((*ks)->Save());
  std::string good = ReadFile(Dir() + "/ks");
  std::string altered = good;
  // Replaces one base64 letter by another one, so the text still decodes and the damage can be
  // noticed only by the authentication of the sealed data.
  altered[120] = altered[120] == 'A' ? 'B' : 'A';
  // Each row breaks a different layer: no payload behind the marker, a wrong marker, too few
  // bytes, text that is not base64, and altered sealed data. The short row is valid base64 (76
  // bytes make 104 characters), so it gets past decoding and fails on length.
  struct {
    const char* name;
    std::string content;
    std::string want_prefix;
  } rows[] = {
      {"marker only", "v1", "corrupt or empty keystore"},
      {"other version", "v2abcd", "keystore format doesn't match expected version: 'v1' got 'v2'"},
      {"short", "v1" + keystore::internal::Base64Encode(std::string(76, 'x')),
       "could not decrypt the keystore: missing information in the file for decrypting the keystore"},
      {"bad base64", "v1!!!!", "could not decrypt the keystore: could not read all the data from the encrypted file, error: "},
      {"altered", altered, "could not decrypt the keystore: could not decrypt keystore data: "},
  };
  for (const auto& row : rows) {
    // The stream is a temporary that closes at the end of this statement, so the content is on
    // disk before the store is opened.
    std::ofstream(Dir() + "/ks", std::ios::binary | std::ios::trunc) << row.content;
    auto r = keystore::OpenKeystore(base_);
    ASSERT_FALSE(r) << row.name;
    // Only the beginning is compared, because some messages go on with the detail of the
    // underlying error.
    EXPECT_EQ(r.error().Error().substr(0, row.want_prefix.size()), row.want_prefix) << row.name << ": "
                                                                                    << r.error().Error();
  }
  // A key file that does not belong to the store.
  std::ofstream(Dir() + "/ks", std::ios::binary | std::ios::trunc) << good;
  // The undamaged "ks" is back in place, so the password is the one thing that differs; the key
  // derived from it fails the authentication.
  std::ofstream(Dir() + "/key", std::ios::trunc) << "another-password";
  auto wrong = keystore::OpenKeystore(base_);
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().Error(),
            "could not decrypt the keystore: could not decrypt keystore data: cipher: message authentication failed");
  // A failed opening must not rewrite the file: with the right password it would still be
  // readable.
  EXPECT_EQ(ReadFile(Dir() + "/ks"), good);
}

TEST_F(KeystoreTest, MissingFileOpensEmpty) {
  auto ks = keystore::OpenKeystore(base_);
  ASSERT_TRUE(ks);
  // OpenKeystore adds no entry by itself; "nothing" comes from GetOrInitKeystore.
  EXPECT_TRUE((*ks)->List().empty());
}

TEST_F(KeystoreTest, CommandAddListRemove) {
  std::string out;
  // Add trims the blanks around the name and drops the line ending of the value, here both the
  // carriage return and the newline.
  EXPECT_EQ(Cmd({"add", "--stdin", "  padded  "}, "v\r\n", &out), 0);
  EXPECT_EQ(out, "success\n");
  // The command has already opened the process's store, so this is the same object, and later
  // commands show their changes through it without reopening.
  auto ks = keystore::GetOrInitKeystore();
  ASSERT_TRUE(ks);
  EXPECT_EQ((*ks)->Retrieve("padded").value_or("?"), "v");
  // Remove does not trim: nothing is deleted, and that is no error.
  EXPECT_EQ(Cmd({"remove", "  padded  "}, "", &out), 0);
  EXPECT_EQ(out, "");
  EXPECT_TRUE((*ks)->Has("padded"));

  // A single dash works like two. The name exists by now, so without --force the command refuses
  // and exits with 1.
  EXPECT_EQ(Cmd({"add", "-stdin", "padded"}, "w", &out), 1);
  EXPECT_EQ(out, "the secret padded already exist in the keystore use `--force` to replace it\n\n");
  // Options may also follow the name, and more than one trailing newline is dropped from the
  // value.
  EXPECT_EQ(Cmd({"add", "padded", "--force", "--stdin"}, "w\n\n", &out), 0);
  EXPECT_EQ((*ks)->Retrieve("padded").value_or("?"), "w");
  // Without --stdin an existing name asks first; the default is no.
  EXPECT_EQ(Cmd({"add", "padded"}, "\n", &out), 1);
  EXPECT_NE(out.find("Secret padded already exists, Overwrite? [y/N]: "), std::string::npos);
  EXPECT_NE(out.find("Exiting without modifying keystore.\n"), std::string::npos);
  // A new name is not asked about; the value is prompted for and read from the input at once.
  EXPECT_EQ(Cmd({"add", "fresh"}, "typed\n", &out), 0);
  EXPECT_EQ(out, "Enter value for fresh: \nsuccess\n");
  EXPECT_EQ((*ks)->Retrieve("fresh").value_or("?"), "typed");

  EXPECT_EQ(Cmd({"remove", "fresh"}, "", &out), 0);
  EXPECT_FALSE((*ks)->Has("fresh"));
  EXPECT_EQ(Cmd({"list"}, "", &out), 0);
  // Searched for rather than compared as a whole, since the names come in no promised order.
  EXPECT_NE(out.find("nothing\n"), std::string::npos);
  EXPECT_NE(out.find("padded\n"), std::string::npos);
}

// Exit code 2 is for an option that is not defined, 1 for a command that fails or is missing, and
// 0 for help that was asked for.
TEST_F(KeystoreTest, CommandExitCodes) {
  const std::string usage =
      "usage : keystore <command> [<args>]\nThese are common keystore commands used in various situations:\n"
      "add\tAdd keystore secret\nlist\tList keystore keys\nremove\tremove keystore secret\n";
  struct {
    const char* name;
    std::vector<std::string> args;
    int want_code;
    std::string want_out;
  } rows[] = {
      {"no args", {}, 1, usage},
      {"help", {"-h"}, 0, usage},
      {"unknown option", {"--bogus", "list"}, 2, "flag provided but not defined: -bogus\n" + usage},
      // Non-zero on purpose: a mistyped sub-command is a failure.
      {"unknown sub-command", {"lst"}, 1, "Unrecognized command \"lst\". Command must be one of: add, list, remove\n"},
      {"add without name", {"add", "--stdin"}, 1, "failed to add the secret: no key provided\n"},
      {"remove without name", {"remove"}, 1, "failed to remove the secret: no key provided\n"},
  };
  for (const auto& row : rows) {
    std::string out;
    EXPECT_EQ(Cmd(row.args, "", &out), row.want_code) << row.name;
    EXPECT_EQ(out, row.want_out) << row.name;
  }
  std::string out;
  EXPECT_EQ(Cmd({"add", "--what", "x"}, "", &out), 2);
  // The expected line is 37 characters long including its newline; the text after it is left
  // unchecked.
  EXPECT_EQ(out.substr(0, 37), "flag provided but not defined: -what\n");
}

TEST_F(KeystoreTest, OpeningErrorIsKept) {
  // A file where the directory must be: the opening fails, for good.
  std::ofstream(base_ + "/.keystore") << "not a dir";
  auto first = keystore::GetOrInitKeystore();
  ASSERT_FALSE(first);
  // With the obstacle gone a new attempt could succeed, so a second failure proves that the first
  // outcome was kept and not retried.
  fs::remove(base_ + "/.keystore");
  auto second = keystore::GetOrInitKeystore();
  ASSERT_FALSE(second);
  EXPECT_EQ(first.error(), second.error());
  std::string out;
  EXPECT_EQ(Cmd({"list"}, "", &out), 1);
  // rfind with position 0 can match at the start only, which makes it a prefix test.
  EXPECT_EQ(out.rfind("init keystore error: ", 0), 0u) << out;
}

TEST_F(KeystoreTest, Resolver) {
  auto ks = keystore::GetOrInitKeystore();
  ASSERT_TRUE(ks);
  (*ks)->Store("db", "p,a:ss");
  // The entry was stored but not saved; the resolver still finds it because it reads the process's
  // store in memory.
  auto resolver = keystore::GetVariableResolver();
  ASSERT_TRUE(resolver);
  auto found = (*resolver)("keystore.db");
  ASSERT_TRUE(found);
  // The comma and the colon must come through untouched, as the value is taken as literal text.
  EXPECT_EQ(found->text, "p,a:ss");
  auto absent = (*resolver)("keystore.none");
  ASSERT_TRUE(absent);
  // An absent entry is a success with empty text, unlike the two names below, which are refused.
  EXPECT_EQ(absent->text, "");
  EXPECT_FALSE((*resolver)("env.HOME"));
  // Without the dot the name is shorter than the prefix and does not count as a key store
  // reference.
  EXPECT_FALSE((*resolver)("keystore"));
}

TEST_F(KeystoreTest, WatchReloadsReplacedFile) {
  auto ks = keystore::GetOrInitKeystore();
  ASSERT_TRUE(ks);
  std::thread watcher([] { keystore::Watch(); });
  // Another writer of the same directory saves a new secret.
  auto other = keystore::OpenKeystore(base_);
  ASSERT_TRUE(other);
  bool seen = false;
  // The save is repeated because the watcher thread may not be watching yet when the first one
  // happens. 200 rounds of 20 ms allow at least four seconds before the test gives up.
  for (int i = 0; i < 200 && !seen; ++i) {
    (*other)->Store("late", "x");
    ASSERT_FALSE((*other)->Save());
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // Fetched anew in each round: a reload replaces the process's store, while `ks` keeps pointing
    // at the old one.
    auto now = keystore::GetOrInitKeystore();
    seen = now && (*now)->Has("late");
  }
  EXPECT_TRUE(seen);
  // A damaged replacement keeps the previous store.
  std::ofstream(Dir() + "/ks.new") << "v1";
  // Renaming puts the finished file in place in one step, as the watcher sees it after a save.
  fs::rename(Dir() + "/ks.new", Dir() + "/ks");
  // A reload that fails changes nothing that could be polled for, so the test waits a fixed time.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  auto kept = keystore::GetOrInitKeystore();
  ASSERT_TRUE(kept);
  EXPECT_TRUE((*kept)->Has("late"));
  for (int i = 0; i < 100; ++i) {
    keystore::CloseWatch();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (watcher.joinable()) break;
  }
  keystore::CloseWatch();
  // The thread must be joined before its object goes away, since destroying a joinable std::thread
  // terminates the process.
  watcher.join();
}

TEST_F(KeystoreTest, CloseBeforeWatchEndsTheNextWatch) {
  // The request has to be remembered until Watch starts; if it were lost, the join below would
  // hang.
  keystore::CloseWatch();
  std::thread watcher([] { keystore::Watch(); });
  watcher.join();  // returns without a second CloseWatch
}

// The probe drives the real command line; an independent reader (Node's
// built-in crypto) decrypts the file it wrote.
TEST_F(KeystoreTest, ProbeAndIndependentDecryptor) {
  std::string probe = std::string(RUVO_BINARY_DIR) + "/tests/probes/keystore_probe";
  if (!fs::exists(probe)) GTEST_SKIP() << "keystore_probe not built";
  std::string env = "KEYSTORE_PATH='" + base_ + "' ";
  // The variable is set behind the pipe sign, so it applies to the probe and not to printf. The
  // newline that printf sends is not part of the secret.
  Ran add = Shell("printf 'hunter2\\n' | " + env + probe + " add --stdin db_pass");
  EXPECT_EQ(add.code, 0);
  EXPECT_EQ(add.out, "success\n");
  // A new process starts with no store in memory, so the name it lists was read from the file.
  Ran list = Shell(env + probe + " list");
  EXPECT_EQ(list.code, 0);
  EXPECT_NE(list.out.find("db_pass\n"), std::string::npos);
  EXPECT_NE(list.out.find("nothing\n"), std::string::npos);

  std::string script = std::string(RUVO_PACKAGE_DIR) + "/testdata/decrypt_ks.js";
  Ran plain = Shell("node '" + script + "' '" + Dir() + "/ks' '" + Dir() + "/key'");
  ASSERT_EQ(plain.code, 0);
  auto doc = framework::core::lang::json::Parse(plain.out);
  ASSERT_TRUE(doc) << plain.out;
  ASSERT_TRUE(doc->IsMapLike());
  auto it = doc->AsMap().find("db_pass");
  ASSERT_NE(it, doc->AsMap().end()) << plain.out;
  // "aHVudGVyMg==" is base64 of "hunter2".
  EXPECT_NE(plain.out.find("\"db_pass\":{\"value\":\"aHVudGVyMg==\"}"), std::string::npos) << plain.out;
  EXPECT_EQ(plain.out.back(), '\n');

  Ran remove = Shell(env + probe + " remove db_pass");
  EXPECT_EQ(remove.code, 0);
  EXPECT_EQ(remove.out, "");
  Ran after = Shell(env + probe + " list");
  EXPECT_EQ(after.out.find("db_pass"), std::string::npos);
  Ran unknown = Shell(env + probe + " nope");
  EXPECT_EQ(unknown.code, 1);
}

TEST(Base64, RoundTripAndErrors) {
  // Lengths 0 to 4 cover each padding case and a second group. The last string gives its length
  // explicitly because it begins with a zero byte.
  for (std::string s : std::vector<std::string>{"", "a", "ab", "abc", "abcd", std::string("\0\xff\x10", 3)}) {
    auto back = keystore::internal::Base64Decode(keystore::internal::Base64Encode(s));
    ASSERT_TRUE(back) << s;
    EXPECT_EQ(*back, s);
  }
  EXPECT_EQ(keystore::internal::Base64Encode("hunter2"), "aHVudGVyMg==");
  // The offsets are those Go's decoder reports.
  struct {
    const char* input;
    const char* want;
  } bad[] = {
      {"abc", "illegal base64 data at input byte 0"},
      {"ab=c", "illegal base64 data at input byte 2"},
      {"a*cd", "illegal base64 data at input byte 1"},
  };
  for (const auto& row : bad) {
    auto r = keystore::internal::Base64Decode(row.input);
    ASSERT_FALSE(r) << row.input;
    EXPECT_EQ(r.error().Error(), row.want) << row.input;
  }
}
