// File: bulk_buffer.h
// BulkBuffer: one bulk request body under construction (newline-delimited
// JSON: an action/meta line per operation, followed by one payload line
// except for "delete"), with the identifiers of the messages written into it
// and the error reasons recorded beside failed documents. BulkBufferPool
// hands buffers out and takes them back; a buffer's bytes come from a tagged
// byte-buffer pool.
//
//   BulkBufferPool pool("bulk_indexing_main", 1073741824, 100000);
//   BulkBufferLease buf(pool);                 // returned when it goes
//   buf->Add("offset-1", R"({"index":{"_index":"docs"}})");
//   buf->WriteByteBuffer(R"({"title":"a"})");
//   buf->SafetyEndWithNewline();
//
// A BulkBuffer belongs to one thread at a time; the pool may be used from
// any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "framework/lib/bytepool/byte_buffer.h"

namespace framework::lib::bytepool {
class ObjectPool;
class Pool;
}  // namespace framework::lib::bytepool

namespace framework::core::elastic {

// Appends data to the buffer; one line feed goes first when the buffer is
// not empty, does not end with one, and the data does not begin with one.
// Empty data changes nothing. No line feed is added after the data.
void SafetyAddNewlineBetweenData(framework::lib::bytepool::ByteBuffer& buffer, std::string_view data);

class BulkBuffer {
 public:
  BulkBuffer() = default;
  BulkBuffer(const BulkBuffer&) = delete;
  BulkBuffer& operator=(const BulkBuffer&) = delete;

  // The queue whose messages fill this buffer (a label of bulk results).
  std::string Queue;
  // One entry per message or document written; its length is the count.
  std::vector<std::string> MessageIDs;
  // Error reasons recorded beside failed documents.
  std::vector<std::string> Reason;

  // Every writer ignores an empty argument.
  // Appends the bytes as they are.
  void Write(std::string_view data);
  // Appends with SafetyAddNewlineBetweenData.
  void WriteByteBuffer(std::string_view data);
  // WriteByteBuffer; the label only documents the caller's intent.
  void WriteNewByteBufferLine(std::string_view label, std::string_view data);
  void WriteStringBuffer(std::string_view text);
  // When both are non-empty: the identifier to MessageIDs, the data with
  // SafetyAddNewlineBetweenData. Otherwise nothing.
  void Add(std::string_view messageID, std::string_view data);
  // Throws lang::Panic "invalid message id" for an empty identifier.
  void WriteMessageID(std::string_view messageID);
  void WriteErrorReason(std::string_view reason);

  int GetMessageCount() const { return static_cast<int>(MessageIDs.size()); }
  int GetMessageSize() const;
  // A view valid until the next write or reset.
  std::string_view GetMessageBytes() const;
  // Appends a line feed to a non-empty body that does not end with one.
  void SafetyEndWithNewline();
  // Empties the body, MessageIDs and Reason; capacities stay.
  void ResetData();
  // ResetData and clears Queue.
  void Reset();

 private:
  friend class BulkBufferPool;
  framework::lib::bytepool::ByteBuffer& bytes();

  framework::lib::bytepool::BufferPtr bytesBuffer_;
  bool pooledBytes_ = false;  // bytesBuffer_ came from the pool's byte pool
};

// The pools of one owner: the BulkBuffer records ("bulk_buffer_objects_" +
// tag) and their byte buffers ("bulk_buffer_" + tag). Every BulkBufferPool
// of a tag uses the same two process-wide pools (made with the caps of the
// first; a cap of 0 takes the pool's own default), so owners made again and
// again add nothing. Safe from any thread; lives as long as its buffers.
class BulkBufferPool {
 public:
  BulkBufferPool(const std::string& tag, uint32_t maxSize, uint32_t maxItems);
  BulkBufferPool(const BulkBufferPool&) = delete;
  BulkBufferPool& operator=(const BulkBufferPool&) = delete;

  // A reset buffer with a byte buffer attached.
  std::shared_ptr<BulkBuffer> AcquireBulkBuffer();
  // Resets the buffer, gives its bytes back and keeps it unless the pool is
  // full. Null is ignored. The caller must not touch the buffer afterwards.
  void ReturnBulkBuffer(std::shared_ptr<BulkBuffer> buffer);

 private:
  framework::lib::bytepool::ObjectPool* bulkBufferPool_;
  framework::lib::bytepool::Pool* bulkBytesBuffer_;
};

std::shared_ptr<BulkBufferPool> NewBulkBufferPool(const std::string& tag, uint32_t maxSize, uint32_t maxItems);

// A buffer taken from a pool for one scope and given back on every way out.
class BulkBufferLease {
 public:
  explicit BulkBufferLease(BulkBufferPool& pool) : pool_(pool), buffer_(pool.AcquireBulkBuffer()) {}
  ~BulkBufferLease() { pool_.ReturnBulkBuffer(std::move(buffer_)); }
  BulkBufferLease(const BulkBufferLease&) = delete;
  BulkBufferLease& operator=(const BulkBufferLease&) = delete;

  BulkBuffer* get() const { return buffer_.get(); }
  BulkBuffer* operator->() const { return buffer_.get(); }
  BulkBuffer& operator*() const { return *buffer_; }

 private:
  BulkBufferPool& pool_;
  std::shared_ptr<BulkBuffer> buffer_;
};

}  // namespace framework::core::elastic
