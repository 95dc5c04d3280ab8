// File: attachment_processor.h
// The run loop of the processors that enrich uploaded attachments (the
// messages hold Attachment JSON; the bytes come from the key-value bucket
// "file_attachments"). There is no output queue: the attachment router reads
// the changed message back from the run's list.
//
//   class Sizer final : public processors::AttachmentProcessor {
//    public:
//     explicit Sizer(std::string field) : AttachmentProcessor("sizer", std::move(field), "attachments") {}
//    protected:
//     lang::error handle(const lang::Context&, core::Attachment& att, const std::string& bytes) const override {
//       att.Size = static_cast<int64_t>(bytes.size());
//       return nullptr;
//     }
//   };
//
// Like EnrichmentProcessor, one instance may serve several runs at once: its
// members are read-only after construction.
#pragma once

#include <string>

#include "core/chat.h"
#include "framework/core/lang/context.h"
#include "framework/core/lang/error.h"
#include "framework/core/pipeline/context.h"
#include "framework/core/pipeline/processor.h"
#include "plugins/processors/enrichment_processor.h"

namespace plugins::processors {

// For each message, in order: stop with "shutting down" when the process is
// shutting down ("[%s] shutting down, skipping remaining %d <unit>"); decode
// it as an Attachment ("failed to deserialize attachment: %w"); skip one
// with an empty identifier (warning), one marked deleted (debug) and one
// whose bytes are not in the bucket (warning); otherwise call handle and
// write the changed attachment back into the message. A message that fails
// is logged as "processor [%s] failed to process message %d: %v" and stays
// as it was.
class AttachmentProcessor : public pipeline::Processor {
 public:
  std::string Name() const override { return name_; }
  lang::error Process(pipeline::Context* ctx) final;

 protected:
  // `unit` is what the shutdown line counts ("attachments", "messages").
  AttachmentProcessor(std::string name, std::string messageField, std::string unit);

  // The work on one attachment with its stored bytes. An error fails this
  // message alone; the message then keeps the attachment as it came.
  virtual lang::error handle(const lang::Context& ctx, core::Attachment& att, const std::string& bytes) const = 0;

 private:
  lang::error processMessage(const lang::Context& ctx, WritableMessages& messages, size_t i) const;

  const std::string name_;
  const std::string messageField_;
  const std::string unit_;
};

}  // namespace plugins::processors
