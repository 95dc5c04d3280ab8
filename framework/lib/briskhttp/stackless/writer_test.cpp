/*
 * Runs the stackless Writer around a fake compressor that holds text back, so the tests can see
 * when bytes reach the destination and in which form. NewWriter gets a factory; the lambda in each
 * test keeps a raw pointer to the compressor it made, which lets the test count its resets or make
 * it fail. That pointer stays usable while w lives, as the tests keep w to the end.
 */
#include "framework/lib/briskhttp/stackless/writer.h"

#include "framework/lib/briskhttp/stackless/func.h"

#include <gtest/gtest.h>

#include <string>

namespace framework::lib::briskhttp::stackless {
namespace {

// A "compressor" that keeps writes until Flush or Close, then emits them
// upper-cased; Close adds an end marker.
class HoldingWriter final : public Writer {
 public:
  explicit HoldingWriter(briskhttp::Writer* out) : out_(out) {}
  IOResult Write(std::string_view p) override {
    if (fail) return {0, lang::NewError("compressor failed")};
    held_.append(p);
    return {p.size(), nullptr};
  }
  lang::error Flush() override { return emit(""); }
  lang::error Close() override { return emit("<end>"); }
  void Reset(briskhttp::Writer* out) override {
    out_ = out;
    held_.clear();
    ++resets;
  }
  bool fail = false;
  int resets = 0;

 private:
  lang::error emit(std::string_view tail) {
    // Works on a copy so that held_ can be emptied before the write; the next operation then
    // starts from nothing, whatever the destination returns.
    std::string s = held_;
    for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    s.append(tail);
    held_.clear();
    // A Flush with nothing held writes nothing, while Close writes in any case because its end
    // marker makes s non-empty.
    if (!s.empty()) return out_->Write(s).err;
    return nullptr;
  }
  briskhttp::Writer* out_;
  std::string held_;
};

class StringSink final : public briskhttp::Writer {
 public:
  IOResult Write(std::string_view p) override {
    data.append(p);
    ++writes;
    return {p.size(), nullptr};
  }
  std::string data;
  int writes = 0;
};

TEST(StacklessWriter, OperationsRunOnWorkersAndHandOverOnce) {
  StringSink dst;
  HoldingWriter* inner = nullptr;
  auto w = NewWriter(&dst, [&](briskhttp::Writer* out) {
    auto h = std::make_unique<HoldingWriter>(out);
    inner = h.get();
    return h;
  });
  IOResult r = w->Write("hello ");
  EXPECT_FALSE(r.err);
  EXPECT_EQ(r.n, 6u);
  EXPECT_TRUE(dst.data.empty()) << "held back until flush";
  w->Write("world");
  ASSERT_FALSE(w->Flush());
  EXPECT_EQ(dst.data, "HELLO WORLD");
  EXPECT_EQ(dst.writes, 1) << "one write per operation";
  ASSERT_FALSE(w->Close());
  EXPECT_EQ(dst.data, "HELLO WORLD<end>");

  StringSink next;
  // Reusing w after Close has to reach the compressor as well as the wrapper, hence the check of
  // its reset count.
  w->Reset(&next);
  EXPECT_EQ(inner->resets, 1);
  w->Write("again");
  w->Close();
  EXPECT_EQ(next.data, "AGAIN<end>");
  EXPECT_EQ(dst.data, "HELLO WORLD<end>") << "the old destination gets nothing more";
}

TEST(StacklessWriter, CompressorErrorIsGiven) {
  StringSink dst;
  HoldingWriter* inner = nullptr;
  auto w = NewWriter(&dst, [&](briskhttp::Writer* out) {
    auto h = std::make_unique<HoldingWriter>(out);
    inner = h.get();
    return h;
  });
  // Relies on NewWriter calling the factory before it returns; otherwise inner would still be null
  // here.
  inner->fail = true;
  IOResult r = w->Write("x");
  ASSERT_TRUE(r.err);
  EXPECT_EQ(r.err.Error(), "compressor failed");
  EXPECT_EQ(r.n, 0u);
}

TEST(StacklessWriter, HighLoadText) { EXPECT_EQ(ErrHighLoad().Error(), "cannot compress data due to high load"); }

}  // namespace
}  // namespace framework::lib::briskhttp::stackless
