/*
 * Runs the badger module on real stores in temporary directories, by direct calls and also through
 * the kv and filter registries and the stats route's handler. The fixture's Start sets up a
 * module, starts it and remembers it for TearDown to stop. Tests may stop and start a module
 * midway, which closes its stores and makes later reads open them again from disk.
 */
#include "framework/plugins/badger/badger.h"

#include <gtest/gtest.h>
#include <lz4.h>

#include <atomic>
#include <filesystem>
#include <thread>
#include <vector>

#include "framework/core/api/registration.h"
#include "framework/core/global/global.h"
#include "framework/core/lang/format.h"
#include "framework/core/util/testing/log_capture.h"
#include "framework/core/util/testing/temp_dir.h"
#include "framework/core/util/testing/wait_for.h"
#include "framework/lib/httpserver/recorder.h"

// RocksDB is not built with ThreadSanitizer: its memtable orders readers and
// writers with atomics the sanitizer cannot see, so the byte copies it makes
// through intercepted libc calls look like races. Reports with the library
// on their stacks are dropped; races between our own frames still fail.
extern "C" const char* __tsan_default_suppressions() { return "race:librocksdb.so\n"; }

namespace framework::plugins::badger {
namespace {

namespace api = framework::core::api;
namespace fs = std::filesystem;
namespace global = framework::core::global;
namespace httpserver = framework::lib::httpserver;
namespace testing = framework::core::util::testing;

class BadgerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    kv::internal::ResetForTest();
    filter::internal::ResetForTest();
  }
  void TearDown() override {
    // A test may have stopped its module already, so the result of this further Stop is ignored.
    for (auto& m : started_) (void)m->Stop();
  }

  Config Defaults() {
    Config cfg;
    cfg.Path = dir_.Path("badger");
    // Keeps Open from registering the background job; the garbage collection test calls
    // RunValueLogGC itself, so that a pass happens only when it asks for one.
    cfg.ValueLogGCEnabled = false;
    return cfg;
  }

  // A module set up with `cfg` and started.
  std::shared_ptr<Module> Start(const Config& cfg) {
    // Cleared again although SetUp did so, because a test may start several modules and each
    // registers under the same name.
    kv::internal::ResetForTest();
    filter::internal::ResetForTest();
    auto m = std::make_shared<Module>();
    m->SetupWith(cfg);
    EXPECT_EQ(m->Start(), nullptr);
    started_.push_back(m);
    return m;
  }
  std::shared_ptr<Module> Start() { return Start(Defaults()); }

  // Declared before `started_` and therefore destroyed after it: the modules are released before
  // the directory object goes.
  testing::TempDir dir_{"ruvo_badger"};
  std::vector<std::shared_ptr<Module>> started_;
};

// Reads the value back through a second module object once the first has stopped, so it can only
// have come from disk. Both key modes are covered.
TEST_F(BadgerTest, ValuesLastAcrossRestartsInTheBucketsDirectory) {
  for (bool single : {true, false}) {
    // Each mode gets its own directory. In a shared one the second round would find "b,k" next to
    // its own "k", and the total would be 2 instead of 1.
    testing::TempDir dir("ruvo_badger_mode");
    Config cfg = Defaults();
    cfg.Path = dir.Path("badger");
    cfg.SingleBucketMode = single;
    auto m = Start(cfg);
    ASSERT_EQ(m->AddValue("b", "k", "v"), nullptr);
    ASSERT_EQ(m->Stop(), nullptr);

    auto again = Start(cfg);
    auto v = again->GetValue("b", "k");
    ASSERT_TRUE(v.has_value()) << single;
    EXPECT_EQ(v->value_or("<absent>"), "v") << single;
    EXPECT_TRUE(fs::is_directory(dir.Path("badger/b"))) << single;
    // The stored key: "bucket,key" in single-bucket mode, else the key alone.
    EXPECT_EQ(again->KeyStatsJSON(10, "size"),
              single ? R"({"total":1,"top_hits":[{"Key":"b,k","Count":1,"Size":1}]})"
                     : R"({"total":1,"top_hits":[{"Key":"k","Count":1,"Size":1}]})")
        << single;
    ASSERT_EQ(again->Stop(), nullptr);
  }
}

TEST_F(BadgerTest, MissingKeysAreNoFailure) {
  auto m = Start();
  auto v = m->GetValue("b", "nope");
  // Two layers are checked: the outer result says that the read succeeded, the inner optional that
  // there is no value.
  ASSERT_TRUE(v.has_value());
  EXPECT_FALSE(v->has_value());
  auto c = m->GetCompressedValue("b", "nope");
  ASSERT_TRUE(c.has_value());
  EXPECT_FALSE(c->has_value());
  EXPECT_FALSE(m->Exists("b", "nope"));
  // The fallback is the wrong answer on purpose, so an error cannot pass for a correct false.
  EXPECT_EQ(m->ExistsKey("b", "nope").value_or(true), false);
  EXPECT_EQ(m->Delete("b", "nope"), nullptr);
  EXPECT_EQ(m->DeleteKey("b", "nope"), nullptr);

  ASSERT_EQ(m->AddValue("b", "k", "v"), nullptr);
  EXPECT_TRUE(m->Exists("b", "k"));
  ASSERT_EQ(m->DeleteKey("b", "k"), nullptr);
  EXPECT_FALSE(m->Exists("b", "k"));
}

TEST_F(BadgerTest, CompressedValuesAreALengthAndOneLZ4Block) {
  auto m = Start();
  const std::string big(100000, 'x');
  // Covers an empty value, a short one, a long one that compresses well, and one with a NUL
  // inside, which needs the explicit length.
  for (const std::string& value : {std::string(), std::string("hello"), big, std::string("a\0b", 3)}) {
    ASSERT_EQ(m->AddValueCompress("b", "k", value), nullptr);
    auto raw = m->GetValue("b", "k");
    ASSERT_TRUE(raw.has_value() && raw->has_value());
    const std::string& stored = **raw;
    ASSERT_GE(stored.size(), 4u);
    // The first four bytes hold the uncompressed length, lowest byte first: 100000 is stored as A0
    // 86 01 00, and 160 + 134 * 256 + 1 * 65536 gives it back. The bytes are made unsigned first,
    // because A0 in a signed char would count as negative.
    const uint32_t length = static_cast<unsigned char>(stored[0]) | static_cast<unsigned char>(stored[1]) << 8 |
                            static_cast<unsigned char>(stored[2]) << 16 |
                            static_cast<uint32_t>(static_cast<unsigned char>(stored[3])) << 24;
    EXPECT_EQ(length, value.size());
    std::string decoded(value.size(), '\0');
    // Decoded with the LZ4 library itself, so that the stored format is checked independently of
    // the module's own decoder.
    EXPECT_EQ(LZ4_decompress_safe(stored.data() + 4, decoded.data(), static_cast<int>(stored.size() - 4),
                                  static_cast<int>(decoded.size())),
              static_cast<int>(value.size()));
    EXPECT_EQ(decoded, value);
    auto back = m->GetCompressedValue("b", "k");
    ASSERT_TRUE(back.has_value() && back->has_value());
    EXPECT_EQ(**back, value);
  }
  // A plain value read as compressed fails with the decoder's error.
  ASSERT_EQ(m->AddValue("b", "plain", "no"), nullptr);
  // "no" has two bytes, fewer than the four that the length takes.
  EXPECT_FALSE(m->GetCompressedValue("b", "plain").has_value());
}

TEST_F(BadgerTest, InvalidBucketNamesAreRefused) {
  auto m = Start();
  // Each rule of the name check appears here, including ".." inside a longer name. The name with a
  // NUL needs its explicit length, or the string would end after "a".
  for (const std::string& bucket :
       {std::string(), std::string("a/b"), std::string(".."), std::string("a..b"), std::string("a\0b", 3),
        std::string(".")}) {
    const std::string want = lang::Sprintf("invalid bucket name [%v]", bucket);
    lang::error err = m->AddValue(bucket, "k", "v");
    ASSERT_NE(err, nullptr) << bucket;
    EXPECT_EQ(err.Error(), want);
    auto v = m->GetValue(bucket, "k");
    ASSERT_FALSE(v.has_value());
    EXPECT_EQ(v.error().Error(), want);
    EXPECT_FALSE(m->Exists(bucket, "k"));
  }
  // Only the default store was made.
  std::vector<std::string> dirs;
  for (const auto& e : fs::directory_iterator(dir_.Path("badger"))) dirs.push_back(e.path().filename().string());
  // Start made "default" because single-bucket mode opens it; the refused names must have left no
  // directory behind.
  EXPECT_EQ(dirs, std::vector<std::string>{"default"});
}

TEST_F(BadgerTest, CheckThenAddFromManyThreadsAnswersFalseOnce) {
  auto m = Start();
  std::atomic<int> absent{0};
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; i++) {
    threads.emplace_back([&] {
      auto existed = m->CheckThenAdd("dedup", "same");
      // Errors are counted apart from answers, so a failing call cannot be taken for "absent".
      if (!existed) failures++;
      else if (!*existed) absent++;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  // Exactly one thread may be told that the key was missing. If the lookup and the add were not
  // under one lock, several could be.
  EXPECT_EQ(absent.load(), 1);
  auto v = m->GetValue("dedup", "same");
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(v->value_or(""), "0");
  EXPECT_EQ(m->CheckThenAdd("dedup", "same").value_or(false), true);
}

// A writer stores 1..N in order and reads each back; compare-and-swap
// threads append "x" to whatever they find. A swap that overwrote a newer
// write would show the writer an older number.
TEST_F(BadgerTest, CompareAndSwapNeverLosesAConcurrentWrite) {
  auto m = Start();
  constexpr int kWrites = 1500;
  std::atomic<bool> done{false};
  std::atomic<int> swaps{0};
  std::vector<std::thread> swappers;
  for (int t = 0; t < 2; t++) {
    swappers.emplace_back([&] {
      while (!done) {
        auto current = m->GetValue("cas", "k");
        // Before the writer's first write there is no value to extend, so the thread simply tries
        // again.
        if (!current || !current->has_value()) continue;
        // Expects exactly the value just read, so the swap must be refused if the writer has
        // stored a newer one in between.
        auto swapped = m->CompareAndSwap("cas", "k", *current, **current + "x");
        if (swapped && *swapped) swaps++;
      }
    });
  }
  // A plain int is enough, since only the writing thread, which is the test's own, touches it.
  int lost = 0;
  for (int i = 1; i <= kWrites; i++) {
    ASSERT_EQ(m->AddValue("cas", "k", std::to_string(i)), nullptr);
    auto back = m->GetValue("cas", "k");
    ASSERT_TRUE(back.has_value() && back->has_value());
    const std::string& text = **back;
    // After writing 7 the writer may read "7" or "7xx", and both parse as 7. A swap based on the
    // older "6" that landed late would show "6x", which parses as 6 and counts as lost.
    if (std::stoi(text.substr(0, text.find('x'))) != i) lost++;
    // Now and then let a swap land on the latest write, so swaps and
    // writes interleave however the threads are scheduled.
    if (i % 100 == 0) {
      ASSERT_TRUE(testing::WaitFor([&] {
        auto v = m->GetValue("cas", "k");
        return v && v->has_value() && (*v)->find('x') != std::string::npos;
      }));
    }
  }
  // Has to come before the joins, because the swapping threads loop until they see it.
  done = true;
  for (auto& t : swappers) t.join();
  EXPECT_EQ(lost, 0);
  EXPECT_GT(swaps.load(), 0);

  // Against an absent value.
  EXPECT_EQ(m->CompareAndSwap("cas", "new", std::nullopt, "1").value_or(false), true);
  // The key now holds "1", so expecting no value must be refused: a successful result holding
  // false, not an error.
  EXPECT_EQ(m->CompareAndSwap("cas", "new", std::nullopt, "2").value_or(true), false);
  EXPECT_EQ(m->CompareAndSwap("cas", "new", std::string("1"), "2").value_or(false), true);
}

TEST_F(BadgerTest, StoppedModuleRefusesReadsAndWrites) {
  auto m = Start();
  ASSERT_EQ(m->AddValue("b", "k", "v"), nullptr);
  ASSERT_EQ(m->Stop(), nullptr);

  EXPECT_EQ(m->AddValue("b", "k", "v").Error(), "module closed");
  // The compressing forms have no check of their own; the message comes from the AddValue and
  // GetValue they wrap.
  EXPECT_EQ(m->AddValueCompress("b", "k", "v").Error(), "module closed");
  EXPECT_EQ(m->GetValue("b", "k").error().Error(), "module closed");
  EXPECT_EQ(m->GetCompressedValue("b", "k").error().Error(), "module closed");
  EXPECT_EQ(m->CompareAndSwap("b", "k", std::nullopt, "v").error().Error(), "module closed");
  // The other operations reach the closed store.
  EXPECT_FALSE(m->Exists("b", "k"));
  lang::error err = m->Delete("b", "k");
  ASSERT_NE(err, nullptr);
  // This error comes from the store and not from the module, and names the bucket's directory.
  EXPECT_EQ(err.Error(), lang::Sprintf("badger database [%v] is closed", dir_.Path("badger/b")));

  // A new start opens the stores again.
  ASSERT_EQ(m->Start(), nullptr);
  // Start dropped the closed stores from the map, so this read opens bucket "b" anew and finds the
  // value written before the stop.
  auto v = m->GetValue("b", "k");
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(v->value_or(""), "v");
}

TEST_F(BadgerTest, MemoryModeLeavesNothingOnDisk) {
  Config cfg = Defaults();
  cfg.InMemory = true;
  auto m = Start(cfg);
  ASSERT_EQ(m->AddValue("b", "k", std::string(2 << 20, 'v')), nullptr);  // a blob-file value too
  ASSERT_EQ(m->AddValue("b", "small", "v"), nullptr);
  auto v = m->GetValue("b", "small");
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(v->value_or(""), "v");
  ASSERT_EQ(m->Stop(), nullptr);
  // Looks at the temporary directory itself, so not even the store root "badger" may have been
  // created.
  EXPECT_TRUE(fs::is_empty(dir_.path()));
}

TEST_F(BadgerTest, KeyStatsListTheLargestOrMostFrequentKeys) {
  auto m = Start();
  ASSERT_EQ(m->AddValue("b", "small", "v"), nullptr);
  ASSERT_EQ(m->AddValue("b", "large", "vvvvv"), nullptr);
  ASSERT_EQ(m->AddValue("c", "mid", "vvv"), nullptr);
  // The keys lie in two stores, so the expected lists also check the joining. The total stays 3
  // however small `size` is. All counts are 1, so the "count" row depends on how ties are ordered.
  struct Case {
    int size;
    const char* sort;
    std::string want;
  } cases[] = {
      {10, "size",
       R"({"total":3,"top_hits":[{"Key":"b,large","Count":1,"Size":5},{"Key":"c,mid","Count":1,"Size":3},)"
       R"({"Key":"b,small","Count":1,"Size":1}]})"},
      {1, "size", R"({"total":3,"top_hits":[{"Key":"b,large","Count":1,"Size":5}]})"},
      {1, "count", R"({"total":3,"top_hits":[{"Key":"b,large","Count":1,"Size":5}]})"},
      {0, "size", R"({"total":3,"top_hits":null})"},
      {-5, "size", R"({"total":3,"top_hits":null})"},
  };
  for (const Case& c : cases) EXPECT_EQ(m->KeyStatsJSON(c.size, c.sort), c.want) << c.size << " " << c.sort;

  // The route reads "size" and "sort".
  api::router::Handle route;
  api::internal::WithAPITables([&](api::internal::APITables& t) { route = t.routes["GET"]["/badger/stats"]; });
  ASSERT_TRUE(route);
  // The second target has a size that is no number, which must fall back to 10. It is also the
  // only one containing an "x", and the body check below uses that to pick the expected arguments.
  for (const char* target : {"/badger/stats?size=1", "/badger/stats?size=x&sort=count"}) {
    auto r = httpserver::NewRequest("GET", target);
    httpserver::ResponseRecorder w;
    route(w, r, api::router::Params());
    EXPECT_EQ(w.Code, 200) << target;
    EXPECT_EQ(w.SentHeader.Get("Content-Type"), "application/json") << target;
    EXPECT_EQ(w.Body, std::string(target).find("x") != std::string::npos ? m->KeyStatsJSON(10, "count")
                                                                          : m->KeyStatsJSON(1, "size"))
        << target;
  }

  testing::TempDir empty("ruvo_badger_empty");
  Config cfg = Defaults();
  cfg.Path = empty.Path("badger");
  // The started module has its default store open, but no key in it.
  EXPECT_EQ(Start(cfg)->KeyStatsJSON(10, "size"), R"({"total":0,"top_hits":null})");
}

TEST_F(BadgerTest, DisabledModuleRegistersNothing) {
  // The fixture does not clear the API tables, so a route left by an earlier test is removed
  // first; otherwise the check below could find it.
  api::internal::WithAPITables([](api::internal::APITables& t) { t.routes["GET"].erase("/badger/stats"); });
  Config cfg = Defaults();
  cfg.Enabled = false;
  // Made by hand, since no Stop is needed at the end: a disabled module opens no store here.
  auto m = std::make_shared<Module>();
  m->SetupWith(cfg);
  EXPECT_EQ(m->Start(), nullptr);
  EXPECT_EQ(filter::Active(), nullptr);
  // With no store registered, the kv call raises instead of answering an error.
  EXPECT_THROW(kv::GetValue("b", "k"), lang::Panic);
  bool routed = true;
  api::internal::WithAPITables([&](api::internal::APITables& t) { routed = t.routes["GET"].contains("/badger/stats"); });
  EXPECT_FALSE(routed);
  EXPECT_FALSE(fs::exists(dir_.Path("badger")));
}

TEST_F(BadgerTest, SetupRegistersTheStoreAndTheFilter) {
  auto m = Start();
  // With several base classes the Filter part can have another address than the Module object, so
  // the pointer is cast before comparing.
  EXPECT_EQ(filter::Active().get(), static_cast<filter::Filter*>(m.get()));
  ASSERT_EQ(kv::AddValue("b", "k", "v"), nullptr);
  EXPECT_EQ(kv::GetValue("b", "k").value_or(std::nullopt).value_or(""), "v");
}

// Values of at least `value_threshold` bytes live in blob files; replacing
// half of them leaves garbage there, which the job collects once its share
// reaches the discard ratio.
TEST_F(BadgerTest, ValueLogGCRewritesBlobFilesPastTheDiscardRatio) {
  struct Case {
    double ratio;
    bool collected;
  } cases[] = {{0.9, false}, {0.2, true}};
  // Twenty values are written and ten of them replaced, so about 10 of 30 blobs, a third, are
  // garbage. That is below 0.9, where nothing may change, and above 0.2, where the files must
  // shrink.
  for (const Case& c : cases) {
    testing::TempDir dir("ruvo_badger_gc");
    Config cfg = Defaults();
    cfg.Path = dir.Path("badger");
    // Low enough for the values of 1000 bytes to go to blob files.
    cfg.ValueThreshold = 64;
    cfg.ValueLogGCDiscardRatio = c.ratio;
    auto m = Start(cfg);
    for (int i = 0; i < 20; i++) ASSERT_EQ(m->AddValue("b", std::to_string(i), std::string(1000, 'a')), nullptr);
    ASSERT_EQ(m->Stop(), nullptr);  // flushes and compacts level 0
    ASSERT_EQ(m->Start(), nullptr);
    for (int i = 0; i < 10; i++) ASSERT_EQ(m->AddValue("b", std::to_string(i), std::string(1000, 'b')), nullptr);
    ASSERT_EQ(m->Stop(), nullptr);  // the compaction drops the replaced blobs' references
    ASSERT_EQ(m->Start(), nullptr);
    ASSERT_TRUE(m->GetValue("b", "0").has_value());  // the job visits the stores in use

    // Adds up only the ".blob" files, so that changes in the store's other files do not disturb
    // the comparison.
    auto blobBytes = [&] {
      uintmax_t total = 0;
      for (const auto& e : fs::directory_iterator(dir.Path("badger/b"))) {
        if (e.path().extension() == ".blob") total += e.file_size();
      }
      return total;
    };
    const uintmax_t before = blobBytes();
    m->RunValueLogGC();
    const uintmax_t after = blobBytes();
    if (c.collected) {
      EXPECT_LT(after, before) << c.ratio;
    } else {
      EXPECT_EQ(after, before) << c.ratio;
    }
    // Key 3 was replaced and key 13 was not; both must still read correctly, whether or not the
    // pass moved them.
    auto v = m->GetValue("b", "3");
    EXPECT_EQ(v.value_or(std::nullopt).value_or(""), std::string(1000, 'b')) << c.ratio;
    v = m->GetValue("b", "13");
    EXPECT_EQ(v.value_or(std::nullopt).value_or(""), std::string(1000, 'a')) << c.ratio;
  }
}

TEST_F(BadgerTest, EngineMessagesReachTheLogInDebugModeOnly) {
  for (bool debug : {false, true}) {
    auto logs = testing::LogCapture::Install();
    // Has to be set before Start: GetOrInitBucket hands the flag to the store when it opens it, so
    // a later change would not reach an open store.
    global::Env()->IsDebug = debug;
    testing::TempDir dir("ruvo_badger_log");
    Config cfg = Defaults();
    cfg.Path = dir.Path("badger");
    auto m = Start(cfg);
    ASSERT_EQ(m->AddValue("b", "k", "v"), nullptr);
    ASSERT_EQ(m->Stop(), nullptr);
    // The flag belongs to the whole process, so it is put back before the checks and does not leak
    // into other tests.
    global::Env()->IsDebug = false;
    // One expectation serves both rounds: the prefix must be found with debug on and must be
    // missing with it off.
    EXPECT_EQ(logs->HasPrefix(lang::log::Level::Info, "[badger] "), debug) << debug;
    // RocksDB normally writes a file named LOG into its directory; neither round may leave one.
    EXPECT_FALSE(fs::exists(dir.Path("badger/b/LOG"))) << debug;
  }
}

}  // namespace
}  // namespace framework::plugins::badger
