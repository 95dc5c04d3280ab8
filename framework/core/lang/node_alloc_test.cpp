#include "framework/core/lang/node_alloc.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "framework/core/lang/json.h"
#include "framework/core/lang/node_region.h"
#include "framework/core/lang/value.h"

namespace lang = framework::core::lang;
using lang::NodeChunksInUse;
using lang::NodeRegion;
using lang::Value;

namespace {

// A decoded-looking document: `n` maps of a few members, with long strings.
Value BuildDocumentInRegion(size_t n) {
  NodeRegion region(n * 64);
  lang::List hits;
  for (size_t i = 0; i < n; ++i) {
    lang::Map m;
    m["id"] = Value(static_cast<int>(i));
    m["title"] = Value("a title longer than the inline buffer " + std::to_string(i));
    m["tags"] = Value(lang::List{Value("x"), Value::NewMap()});
    hits.push_back(Value(std::move(m)));
  }
  return Value(std::move(hits));
}

std::string JsonHits(size_t n) {
  std::string s = "[";
  for (size_t i = 0; i < n; ++i) {
    if (i) s += ',';
    s += R"({"id":)" + std::to_string(i) + R"(,"name":"a name longer than sixteen bytes","nested":{"k":[1,2,{}]}})";
  }
  return s + "]";
}

TEST(NodeRegionTest, ChunksAreFreedWithTheirLastBlock) {
  // Each row builds values inside a region, drops them in its own way and
  // expects every chunk the region took to be freed by then.
  struct {
    const char* name;
    std::function<void()> run;
  } rows[] = {
      {"dropped after the region ended", [] { Value v = BuildDocumentInRegion(2000); }},
      {"dropped inside the region",
       [] {
         NodeRegion region(1 << 20);
         Value v = BuildDocumentInRegion(2000);
       }},
      {"nothing built", [] { NodeRegion region(1 << 20); }},
      {"a parsed text", [] { EXPECT_TRUE(lang::json::Parse(JsonHits(3000)).has_value()); }},
      {"a text rejected half-way", [] { EXPECT_FALSE(lang::json::Parse(JsonHits(3000) + "]").has_value()); }},
      {"nested regions",
       [] {
         NodeRegion outer(100);
         Value a = BuildDocumentInRegion(500);
         Value b;
         {
           NodeRegion inner(100);
           b = BuildDocumentInRegion(500);
         }
         Value c = BuildDocumentInRegion(500);
         a = Value();
       }},
      {"entries erased one by one, newest first",
       [] {
         Value v = *lang::json::Parse(R"({"a":1,"b":"a string longer than sixteen","c":{"d":[]}})");
         lang::Map& m = v.MutableMap();
         while (!m.empty()) m.erase(std::prev(m.end()));
       }},
  };
  for (const auto& row : rows) {
    const size_t before = NodeChunksInUse().live_chunks;
    row.run();
    EXPECT_EQ(NodeChunksInUse().live_chunks, before) << row.name;
  }
}

TEST(NodeRegionTest, APartKeptFromADocumentKeepsOnlyItsChunks) {
  const size_t before = NodeChunksInUse().live_chunks;
  Value kept;
  {
    Value doc = *lang::json::Parse(JsonHits(20000));
    kept = doc.AsList()[12345].AsMap().at("nested");
  }
  EXPECT_GT(NodeChunksInUse().live_chunks, before);
  EXPECT_EQ(kept.Find("k")->AsList().size(), 3u);
  kept = Value();
  EXPECT_EQ(NodeChunksInUse().live_chunks, before);
}

TEST(NodeRegionTest, DecodedMapsKeepStdMapGuarantees) {
  // Entries of a decoded map (cut from its region) and entries inserted
  // later (from operator new) live side by side: references stay valid
  // across inserts and erases of other entries, and order stays sorted.
  Value v = *lang::json::Parse(R"({"m":1,"c":"a string longer than sixteen","x":[1]})");
  lang::Map& m = v.MutableMap();
  const Value* c = &m.at("c");
  const Value* x = &m.at("x");
  for (int i = 0; i < 1000; ++i) m["k" + std::to_string(i)] = Value(i);
  m.erase("m");
  for (int i = 0; i < 1000; i += 2) m.erase("k" + std::to_string(i));
  EXPECT_EQ(c, &m.at("c"));
  EXPECT_EQ(x, &m.at("x"));
  EXPECT_EQ(c->AsString(), "a string longer than sixteen");
  EXPECT_TRUE(std::is_sorted(m.begin(), m.end(), [](const auto& a, const auto& b) { return a.first < b.first; }));
  EXPECT_EQ(m.size(), 502u);
}

TEST(NodeRegionTest, LargeBlocksInsideARegionComeFromOperatorNew) {
  NodeRegion region(100);
  const size_t before = NodeChunksInUse().live_chunks;
  lang::NodeAllocator<char> alloc;
  char* big = alloc.allocate(64 << 10);
  EXPECT_EQ(NodeChunksInUse().live_chunks, before);
  alloc.deallocate(big, 64 << 10);
}

TEST(NodeRegionTest, FreedChunksKeptForReuseStayBounded) {
  for (int i = 0; i < 3; ++i) {
    EXPECT_TRUE(lang::json::Parse(JsonHits(50000)).has_value());
    EXPECT_LE(NodeChunksInUse().cached_bytes, lang::kNodeChunkCacheBytes);
  }
}

TEST(NodeRegionTest, BlocksAreFreedOnOtherThreadsWhileTheOwnerKeepsCutting) {
  // One thread decodes documents and hands each to a reader; readers copy
  // parts, let go of them in any order and the last copy of each part frees
  // the blocks, while the decoding thread goes on cutting new ones.
  const size_t before = NodeChunksInUse().live_chunks;
  constexpr int kReaders = 4;
  constexpr int kDocuments = 40;
  std::vector<std::vector<Value>> inbox(kReaders);
  {
    for (int d = 0; d < kDocuments; ++d) inbox[d % kReaders].push_back(*lang::json::Parse(JsonHits(200 + d)));
    std::vector<std::jthread> readers;
    for (int r = 0; r < kReaders; ++r) {
      readers.emplace_back([docs = std::move(inbox[r])]() mutable {
        size_t names = 0;
        while (!docs.empty()) {
          Value doc = std::move(docs.back());
          docs.pop_back();
          for (const Value& hit : doc.AsList()) names += hit.Find("name")->AsString().size();
          doc = Value();
        }
        EXPECT_GT(names, 0u);
      });
    }
    for (int d = 0; d < kDocuments; ++d) {
      Value v = *lang::json::Parse(JsonHits(100 + d));
      EXPECT_EQ(v.Size(), static_cast<size_t>(100 + d));
    }
  }
  EXPECT_EQ(NodeChunksInUse().live_chunks, before);
}

TEST(NodeRegionTest, SharedValuesDroppedOnManyThreadsAtOnce) {
  // Copies of one decoded document are read and dropped on several threads
  // at once: the last one to go frees the blocks.
  const size_t before = NodeChunksInUse().live_chunks;
  {
    Value doc = *lang::json::Parse(JsonHits(2000));
    std::vector<std::jthread> threads;
    for (int t = 0; t < 6; ++t) {
      threads.emplace_back([copy = doc, t]() mutable {
        const Value& hit = copy.AsList()[static_cast<size_t>(t) * 100];
        EXPECT_EQ(hit.Find("nested")->Find("k")->AsList().size(), 3u);
        copy = Value();
      });
    }
    doc = Value();
  }
  EXPECT_EQ(NodeChunksInUse().live_chunks, before);
}

}  // namespace
