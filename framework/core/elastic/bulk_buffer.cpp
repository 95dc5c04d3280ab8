/*
 * Gathers the body of a bulk request as newline-separated data, together with the ids of its
 * messages and the reasons of errors, and reuses both the buffers and their bytes through two
 * pools. BulkBuffer creates its bytes at the first write unless AcquireBulkBuffer has lent it
 * some. The pooledBytes_ flag records which of the two happened, and ReturnBulkBuffer goes by it.
 */
#include "framework/core/elastic/bulk_buffer.h"

#include "framework/core/lang/log.h"
#include "framework/core/lang/panic.h"
#include "framework/lib/bytepool/object_pool.h"
#include "framework/lib/bytepool/pool.h"

namespace framework::core::elastic {

namespace bytepool = framework::lib::bytepool;

// Adds a newline only when neither side has one: "a" then "b" gives "a\nb", while "a\n" then "b"
// stays as it is. The view is not used after the first write, which may move the bytes.
void SafetyAddNewlineBetweenData(bytepool::ByteBuffer& buffer, std::string_view data) {
  if (data.empty()) return;
  const std::string_view have = buffer.View();
  if (!have.empty() && have.back() != '\n' && data.front() != '\n') buffer.WriteByte('\n');
  buffer.WriteString(data);
}

bytepool::ByteBuffer& BulkBuffer::bytes() {
  // A buffer made outside a pool keeps bytes of its own.
  if (!bytesBuffer_) bytesBuffer_ = std::make_shared<bytepool::ByteBuffer>();
  return *bytesBuffer_;
}

void BulkBuffer::Write(std::string_view data) {
  if (!data.empty()) bytes().WriteString(data);
}

void BulkBuffer::WriteByteBuffer(std::string_view data) {
  if (!data.empty()) SafetyAddNewlineBetweenData(bytes(), data);
}

void BulkBuffer::WriteNewByteBufferLine(std::string_view, std::string_view data) { WriteByteBuffer(data); }

void BulkBuffer::WriteStringBuffer(std::string_view text) { WriteByteBuffer(text); }

// Id and data go in together or not at all, so an id is never listed here without its data.
void BulkBuffer::Add(std::string_view messageID, std::string_view data) {
  if (messageID.empty() || data.empty()) return;
  MessageIDs.emplace_back(messageID);
  SafetyAddNewlineBetweenData(bytes(), data);
}

// Unlike Add, which skips an empty id, this throws, and nothing is added.
void BulkBuffer::WriteMessageID(std::string_view messageID) {
  if (messageID.empty()) {
    LOG_ERROR("invalid message id: ", std::string(messageID));
    throw lang::Panic("invalid message id");
  }
  MessageIDs.emplace_back(messageID);
}

void BulkBuffer::WriteErrorReason(std::string_view reason) {
  if (!reason.empty()) Reason.emplace_back(reason);
}

int BulkBuffer::GetMessageSize() const { return bytesBuffer_ ? static_cast<int>(bytesBuffer_->Len()) : 0; }

// The view points into the buffer and holds only until the next write, reset or return to the
// pool.
std::string_view BulkBuffer::GetMessageBytes() const {
  return bytesBuffer_ ? bytesBuffer_->View() : std::string_view();
}

void BulkBuffer::SafetyEndWithNewline() {
  if (!bytesBuffer_) return;
  const std::string_view have = bytesBuffer_->View();
  if (!have.empty() && have.back() != '\n') bytesBuffer_->WriteByte('\n');
}

// Leaves Queue in place, so the buffer can be filled again for the same queue; Reset clears that
// too.
void BulkBuffer::ResetData() {
  if (bytesBuffer_) bytesBuffer_->Reset();
  MessageIDs.clear();
  Reason.clear();
}

void BulkBuffer::Reset() {
  ResetData();
  Queue.clear();
}

BulkBufferPool::BulkBufferPool(const std::string& tag, uint32_t maxSize, uint32_t maxItems)
    : bulkBufferPool_(bytepool::SharedObjectPool(
          "bulk_buffer_objects_" + tag,
          [] {
            // The object pool keeps untyped pointers, so AcquireBulkBuffer must ask for this same
            // type.
            auto buffer = std::make_shared<BulkBuffer>();
            buffer->Reset();
            return std::static_pointer_cast<void>(buffer);
          },
          nullptr, maxItems, maxSize)),
      bulkBytesBuffer_(bytepool::SharedTaggedPool("bulk_buffer_" + tag, 0, maxSize, maxItems)) {}

std::shared_ptr<BulkBuffer> BulkBufferPool::AcquireBulkBuffer() {
  std::shared_ptr<BulkBuffer> buffer = bulkBufferPool_->GetAs<BulkBuffer>();
  // Only an object without bytes takes some from the byte pool, and the flag marks them as
  // borrowed.
  if (!buffer->bytesBuffer_) {
    buffer->bytesBuffer_ = bulkBytesBuffer_->Get();
    buffer->pooledBytes_ = true;
  }
  buffer->Reset();
  return buffer;
}

void BulkBufferPool::ReturnBulkBuffer(std::shared_ptr<BulkBuffer> buffer) {
  if (!buffer) return;
  buffer->Reset();
  if (buffer->bytesBuffer_) {
    // Bytes the buffer made for itself are freed by the reset below instead of entering the pool.
    if (buffer->pooledBytes_) bulkBytesBuffer_->Put(std::move(buffer->bytesBuffer_));
    buffer->bytesBuffer_.reset();
    buffer->pooledBytes_ = false;
  }
  // Comes last, because from here on another thread may acquire the object; the caller must not
  // use it any more.
  bulkBufferPool_->Put(std::move(buffer));
}

std::shared_ptr<BulkBufferPool> NewBulkBufferPool(const std::string& tag, uint32_t maxSize, uint32_t maxItems) {
  return std::make_shared<BulkBufferPool>(tag, maxSize, maxItems);
}

}  // namespace framework::core::elastic
