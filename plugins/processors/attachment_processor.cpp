/*
 * Runs a list of attachment messages through the work of a derived class. Process goes over the
 * list in order and hands each position to processMessage, which decodes the attachment, loads its
 * bytes, calls handle and writes the result back. A failing message is logged and the next one
 * follows; shutdown alone ends the loop early, with an error.
 */
#include "plugins/processors/attachment_processor.h"

#include "framework/core/global/global.h"
#include "framework/core/kv/kv.h"
#include "framework/core/lang/format.h"
#include "framework/core/lang/json.h"
#include "framework/core/lang/log.h"
#include "modules/attachment/blob_store.h"

namespace plugins::processors {

namespace {
namespace global = framework::core::global;
namespace kv = framework::core::kv;
}  // namespace

AttachmentProcessor::AttachmentProcessor(std::string name, std::string messageField, std::string unit)
    : name_(std::move(name)), messageField_(std::move(messageField)), unit_(std::move(unit)) {}

lang::error AttachmentProcessor::Process(pipeline::Context* ctx) {
  auto in = ReadMessages(ctx, messageField_, name_);
  // Having no messages to read counts as success, so the run is not failed for it.
  if (!in) return nullptr;
  WritableMessages messages(ctx, messageField_, std::move(in));
  const lang::Context cancel = ctx->CancelContext();
  for (size_t i = 0; i < messages.size(); ++i) {
    if (global::ShuttingDown()) {
      // The count includes the current message: at index 2 of 5 it reports 3.
      LOG_DEBUGF("[%s] shutting down, skipping remaining %d %s", name_, messages.size() - i, unit_);
      return lang::NewError("shutting down");
    }
    if (lang::error err = processMessage(cancel, messages, i)) {
      LOG_ERRORF("processor [%s] failed to process message %d: %v", name_, i, err);
    }
  }
  return nullptr;
}

lang::error AttachmentProcessor::processMessage(const lang::Context& ctx, WritableMessages& messages, size_t i) const {
  core::Attachment att;
  if (lang::error err = lang::json::Decode(messages[i].Data, att)) {
    return lang::Errorf("failed to deserialize attachment: %w", err);
  }
  if (att.ID.empty()) {
    LOG_WARNF("processor [%s] received an attachment with empty ID, skipping", name_);
    return nullptr;
  }
  if (att.Deleted) {
    LOG_DEBUGF("processor [%s] attachment [%s] is marked as deleted, skipping", name_, att.ID);
    return nullptr;
  }
  auto bytes = kv::GetValue(modules::attachment::kFileAttachmentsBucket, att.ID);
  // A failed read, an absent key and an empty value are treated alike: a warning and no error.
  if (!bytes || !*bytes || (*bytes)->empty()) {
    LOG_WARNF("processor [%s] binary data for attachment [%s] not found in blob store, skipping", name_, att.ID);
    return nullptr;
  }
  // `att` is a local copy, so returning before SetData is what leaves the message unchanged.
  if (lang::error err = handle(ctx, att, **bytes)) return err;
  auto encoded = lang::json::Encode(att);
  if (!encoded) return encoded.error();
  messages.SetData(i, std::move(*encoded));
  return nullptr;
}

}  // namespace plugins::processors
