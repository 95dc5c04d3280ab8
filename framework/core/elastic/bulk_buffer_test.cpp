/*
 * Checks how bulk bodies are joined and ended, and that pooled buffers come back emptied and are
 * reused. The first three tests write to a plain BulkBuffer and read it back through
 * GetMessageBytes, GetMessageSize and GetMessageCount. The last two go through BulkBufferPool and
 * read the counters of the byte pool behind it. Those pools are process-wide, so each pool test
 * has a tag of its own.
 */
#include "framework/core/elastic/bulk_buffer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "framework/core/util/testing/panic_text.h"
#include "framework/lib/bytepool/pool.h"

namespace framework::core::elastic {
namespace {

TEST(BulkBufferTest, JoinsLinesWithOneLineFeed) {
  struct Case {
    const char* name;
    std::vector<std::string> writes;
    std::string want;
  } cases[] = {
      {"a_then_b", {"a", "b"}, "a\nb"},
      {"line_ending_in_feed", {"a\n", "b"}, "a\nb"},
      {"data_beginning_with_feed", {"a", "\nb"}, "a\nb"},
      {"empty_writes_ignored", {"", "a", "", "b"}, "a\nb"},
      {"first_write_gets_no_feed", {"x"}, "x"},
  };
  for (const Case& c : cases) {
    // A fresh buffer per case, since a line feed is added only when something was written before.
    BulkBuffer buf;
    for (const std::string& w : c.writes) buf.WriteByteBuffer(w);
    EXPECT_EQ(buf.GetMessageBytes(), c.want) << c.name;
  }
}

TEST(BulkBufferTest, EndsWithOneLineFeedOnce) {
  BulkBuffer buf;
  // Ending comes first on an empty body: a lone line feed here would put a blank line into the
  // request.
  buf.SafetyEndWithNewline();
  EXPECT_EQ(buf.GetMessageSize(), 0) << "an empty body stays empty";
  buf.WriteByteBuffer("a");
  buf.WriteByteBuffer("b");
  buf.SafetyEndWithNewline();
  EXPECT_EQ(buf.GetMessageBytes(), "a\nb\n");
  buf.SafetyEndWithNewline();
  EXPECT_EQ(buf.GetMessageBytes(), "a\nb\n");
}

TEST(BulkBufferTest, AddNeedsBothIdentifierAndData) {
  BulkBuffer buf;
  buf.Add("", "data");
  // Neither half may be kept alone, or the message count would no longer match the lines in the
  // body.
  buf.Add("id", "");
  EXPECT_EQ(buf.GetMessageCount(), 0);
  EXPECT_EQ(buf.GetMessageSize(), 0);
  buf.Add("m1", R"({"index":{}})");
  buf.Write("{}");  // as it is: no line feed in between
  EXPECT_EQ(buf.GetMessageCount(), 1);
  EXPECT_EQ(buf.GetMessageBytes(), R"({"index":{}}{})");
  EXPECT_EQ(util::testing::PanicText([&] { buf.WriteMessageID(""); }), "invalid message id");
  buf.WriteErrorReason("");
  EXPECT_TRUE(buf.Reason.empty());
}

TEST(BulkBufferTest, PoolHandsOutResetBuffersAndTakesTheirBytesBack) {
  BulkBufferPool pool("bulk_buffer_test", 0, 0);
  // The name is the prefix "bulk_buffer_" followed by the tag "bulk_buffer_test", hence the
  // doubled words.
  framework::lib::bytepool::Pool* bytes = framework::lib::bytepool::GetPool("bulk_buffer_bulk_buffer_test");
  std::shared_ptr<BulkBuffer> buf = pool.AcquireBulkBuffer();
  buf->Queue = "q";
  buf->Add("1", "line");
  buf->WriteErrorReason("why");
  // The counter belongs to a process-wide pool, so the test compares against its value now and not
  // against zero.
  const uint32_t returnedBefore = bytes->Returned();
  // Passes a copy of the pointer, so that buf can still be compared with the record handed out
  // next.
  pool.ReturnBulkBuffer(buf);
  EXPECT_EQ(bytes->Returned(), returnedBefore + 1) << "the bytes went back to their pool";
  std::shared_ptr<BulkBuffer> again = pool.AcquireBulkBuffer();
  EXPECT_EQ(again, buf) << "the record is reused";
  EXPECT_TRUE(again->Queue.empty());
  EXPECT_EQ(again->GetMessageCount(), 0);
  EXPECT_TRUE(again->Reason.empty());
  EXPECT_EQ(again->GetMessageSize(), 0);
  {
    // The record in `again` is still out here, so the second return counted below can only come
    // from the lease's destructor.
    BulkBufferLease lease(pool);
    lease->WriteByteBuffer("x");
  }
  EXPECT_EQ(bytes->Returned(), returnedBefore + 2) << "a lease gives its buffer back";
  pool.ReturnBulkBuffer(again);
}

// Workers make a pool each time they start: the pools of one tag must be
// the same ones, or every start keeps two more pools for good.
TEST(BulkBufferTest, PoolsOfOneTagShareTheirBuffers) {
  namespace bytepool = framework::lib::bytepool;
  // Kept beyond the first pool's scope, to show that the record outlives the BulkBufferPool that
  // handed it out.
  std::shared_ptr<BulkBuffer> first;
  bytepool::Pool* bytes = nullptr;
  {
    BulkBufferPool pool("bulk_buffer_shared_test", 0, 0);
    bytes = bytepool::GetPool("bulk_buffer_bulk_buffer_shared_test");
    first = pool.AcquireBulkBuffer();
    pool.ReturnBulkBuffer(first);
  }
  for (int round = 0; round < 3; round++) {
    BulkBufferPool again("bulk_buffer_shared_test", 0, 0);
    std::shared_ptr<BulkBuffer> buf = again.AcquireBulkBuffer();
    EXPECT_EQ(buf, first) << "round " << round << ": the record of the earlier owner";
    again.ReturnBulkBuffer(buf);
  }
  EXPECT_EQ(bytepool::GetPool("bulk_buffer_bulk_buffer_shared_test"), bytes);
  // An absolute count works only while no other test uses this tag.
  EXPECT_EQ(bytes->Allocated(), 1u) << "one byte buffer served every owner";
}

}  // namespace
}  // namespace framework::core::elastic
