/*
 * Checks the value store through its public calls: what a null value does in Set, how Remove
 * reorders entries, and how slots outlive both Remove and Reset. Most cases compare Len with Cap,
 * since the gap between them is the number of spare slots. Closing is observed through a closer
 * that logs its name to a vector owned by the test.
 */
#include "framework/lib/briskhttp/user_data.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace framework::lib::briskhttp {
namespace {

// Copies the keys in stored order, because the views passed by Visit point into the store's own
// slots.
std::vector<std::string> keysOf(const userData& ud) {
  std::vector<std::string> keys;
  ud.Visit([&](std::string_view k, const lang::Value&) { keys.emplace_back(k); });
  return keys;
}

// Records the order in which values are closed.
class recordingCloser final : public Closer {
 public:
  recordingCloser(std::string name, std::vector<std::string>* log) : name_(std::move(name)), log_(log) {}
  lang::error Close() override {
    log_->push_back(name_);
    // Reset discards this result, so the second closer in a test still runs after the first one
    // fails.
    return lang::NewError("close failed");  // an error must not stop Reset
  }

 private:
  std::string name_;
  std::vector<std::string>* log_;
};

TEST(UserData, SetGetAndNull) {
  struct {
    const char* name;
    std::vector<std::pair<std::string, lang::Value>> sets;
    std::string key;
    lang::Value want;
    size_t wantLen;
  } rows[] = {
      {"new key with null adds nothing", {{"a", nullptr}}, "a", nullptr, 0},
      {"set then get", {{"a", 1}}, "a", 1, 1},
      {"replace keeps one entry", {{"a", 1}, {"a", "x"}}, "a", "x", 1},
      {"null over existing keeps the entry", {{"a", 1}, {"a", nullptr}}, "a", nullptr, 1},
      {"missing key", {{"a", 1}}, "b", nullptr, 1},
      {"keys compare by exact bytes", {{"A", 1}}, "a", nullptr, 1},
      {"empty key is a key", {{"", 7}}, "", 7, 1},
  };
  for (const auto& row : rows) {
    userData ud;
    for (const auto& [k, v] : row.sets) ud.Set(k, v);
    EXPECT_EQ(ud.Get(row.key), row.want) << row.name;
    EXPECT_EQ(ud.Len(), row.wantLen) << row.name;
  }
}

TEST(UserData, BytesKeysMatchTextKeys) {
  userData ud;
  std::string key = "user";
  // The view points into key, which the next line changes; the lookup of "user" then succeeds only
  // if Set copied the bytes.
  ud.SetBytes(std::string_view(key.data(), key.size()), "alice");
  key[0] = 'X';  // the store kept its own copy of the key
  EXPECT_EQ(ud.Get("user"), lang::Value("alice"));
  EXPECT_EQ(ud.GetBytes("user"), lang::Value("alice"));
  ud.RemoveBytes("user");
  EXPECT_EQ(ud.Len(), 0u);
}

TEST(UserData, RemoveMovesLastIntoPlace) {
  struct {
    const char* name;
    std::string remove;
    std::vector<std::string> want;
  } rows[] = {
      {"first", "a", {"c", "b"}},
      {"middle", "b", {"a", "c"}},
      {"last", "c", {"a", "b"}},
      {"missing", "z", {"a", "b", "c"}},
  };
  for (const auto& row : rows) {
    userData ud;
    ud.Set("a", 1);
    ud.Set("b", 2);
    ud.Set("c", 3);
    ud.Remove(row.remove);
    EXPECT_EQ(keysOf(ud), row.want) << row.name;
    EXPECT_TRUE(ud.Get(row.remove).IsNull()) << row.name;
    EXPECT_EQ(ud.Cap(), 3u) << row.name;  // the slot stays for reuse
  }
}

TEST(UserData, RemovedSlotIsReusedWithoutGrowing) {
  userData ud;
  ud.Set("a", 1);
  ud.Set("b", 2);
  ud.Remove("a");
  ud.Set("d", 4);
  // Remove("a") moved b to slot 0 and left a spare at slot 1, which Set("d") filled, so two slots
  // are still enough.
  EXPECT_EQ(keysOf(ud), (std::vector<std::string>{"b", "d"}));
  EXPECT_EQ(ud.Cap(), 2u);
  EXPECT_EQ(ud.Get("d"), lang::Value(4));
}

TEST(UserData, ResetClosesInOrderAndKeepsSlots) {
  std::vector<std::string> closed;
  userData ud;
  ud.Set("first", CloserValue(std::make_shared<recordingCloser>("one", &closed)));
  ud.Set("plain", "text");
  ud.Set("second", CloserValue(std::make_shared<recordingCloser>("two", &closed)));
  ud.Reset();
  EXPECT_EQ(closed, (std::vector<std::string>{"one", "two"}));
  EXPECT_EQ(ud.Len(), 0u);
  EXPECT_EQ(ud.Get("first"), lang::Value());
  // An assertion rather than an expectation, as slotKey(0) below indexes the slots without a
  // bounds check.
  ASSERT_EQ(ud.Cap(), 3u);

  // A second Reset closes nothing again; a later Set reuses slot 0 and its
  // key buffer.
  ud.Reset();
  EXPECT_EQ(closed.size(), 2u);
  // Slot 0 still holds the key "first" here; the shorter "k" fits its buffer, so the data pointer
  // must not change.
  const char* buf = ud.slotKey(0).data();
  ud.Set("k", 1);
  EXPECT_EQ(ud.slotKey(0), "k");
  EXPECT_EQ(ud.slotKey(0).data(), buf);
  EXPECT_EQ(ud.Cap(), 3u);
}

TEST(UserData, RemovedCloserIsNotClosed) {
  std::vector<std::string> closed;
  userData ud;
  ud.Set("c", CloserValue(std::make_shared<recordingCloser>("c", &closed)));
  ud.Remove("c");
  // Remove already dropped the value and shortened the live range, so this Reset finds no closer
  // to call.
  ud.Reset();
  EXPECT_TRUE(closed.empty());
}

TEST(UserData, AsCloserOnlyForCloserValues) {
  // The null log is acceptable because nothing in this test calls Close, the one method that uses
  // it.
  auto c = std::make_shared<recordingCloser>("x", nullptr);
  EXPECT_EQ(AsCloser(CloserValue(c)), c.get());
  EXPECT_EQ(AsCloser(lang::Value("text")), nullptr);
  EXPECT_EQ(AsCloser(lang::Value()), nullptr);
}

}  // namespace
}  // namespace framework::lib::briskhttp
