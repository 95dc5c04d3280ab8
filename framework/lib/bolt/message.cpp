#include "framework/lib/bolt/message.h"

#include "framework/core/errors/errors.h"

namespace framework::lib::bolt {

namespace errors = ::framework::core::errors;

lang::Result<std::string> FrameMessage(uint8_t tag, const List& fields) {
  std::string body;
  EncodeStructHeader(body, tag, fields.size());
  for (const Value& f : fields) {
    if (lang::error err = Encode(body, f)) return lang::Fail(err);
  }
  std::string out;
  out.reserve(body.size() + 2 * (body.size() / kMaxChunkBytes + 2));
  for (size_t pos = 0; pos < body.size(); pos += kMaxChunkBytes) {
    const size_t n = std::min(kMaxChunkBytes, body.size() - pos);
    out.push_back(static_cast<char>(n >> 8));
    out.push_back(static_cast<char>(n & 0xff));
    out.append(body, pos, n);
  }
  out.append("\0\0", 2);
  return out;
}

lang::Result<Message> ParseMessage(std::string_view body) {
  Decoder d(body);
  Message m;
  size_t count = 0;
  if (lang::error err = d.StructHeader(&m.Tag, &count)) return lang::Fail(err);
  for (size_t i = 0; i < count; ++i) {
    auto v = d.Next();
    if (!v) return lang::Fail(v.error());
    m.Fields.push_back(std::move(*v));
  }
  if (!d.AtEnd()) return lang::Fail(errors::New("bolt: trailing bytes after a message"));
  return m;
}

lang::error MessageReader::Feed(std::string_view bytes) {
  if (failed_) return errors::New("bolt: message too large");
  pending_.append(bytes);
  for (;;) {
    if (pending_.size() - consumed_ < 2) break;
    const size_t n = (static_cast<uint8_t>(pending_[consumed_]) << 8) | static_cast<uint8_t>(pending_[consumed_ + 1]);
    if (n == 0) {
      consumed_ += 2;
      // An empty chunk ends a message, or is a keep-alive between two.
      if (!message_.empty()) {
        const uint32_t len = static_cast<uint32_t>(message_.size());
        for (int i = 3; i >= 0; --i) ready_.push_back(static_cast<char>((len >> (8 * i)) & 0xff));
        ready_.append(message_);
        message_.clear();
      }
      continue;
    }
    if (pending_.size() - consumed_ - 2 < n) break;
    if (message_.size() + n > max_) {
      failed_ = true;
      return errors::Errorf("bolt: message larger than %d bytes", max_);
    }
    message_.append(pending_, consumed_ + 2, n);
    consumed_ += 2 + n;
  }
  if (consumed_ > 0 && consumed_ == pending_.size()) {
    pending_.clear();
    consumed_ = 0;
  } else if (consumed_ > (1u << 16)) {
    pending_.erase(0, consumed_);
    consumed_ = 0;
  }
  return nullptr;
}

std::optional<std::string> MessageReader::Take() {
  if (ready_.size() - readyPos_ < 4) return std::nullopt;
  uint32_t len = 0;
  for (int i = 0; i < 4; ++i) len = (len << 8) | static_cast<uint8_t>(ready_[readyPos_ + i]);
  std::string body = ready_.substr(readyPos_ + 4, len);
  readyPos_ += 4 + len;
  if (readyPos_ == ready_.size()) {
    ready_.clear();
    readyPos_ = 0;
  }
  return body;
}

}  // namespace framework::lib::bolt
