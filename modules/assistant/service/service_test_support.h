// File: service_test_support.h
// Test-only: what the reply tests run on. An in-memory ORM backend and
// key-value store registered for each test, the stand-in LLM of the suite
// with a provider "standin" in the shared cache, stored assistants, and a
// sender that keeps every chunk.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/assistant.h"
#include "core/chat.h"
#include "framework/core/kv/kv.h"
#include "framework/core/lang/json.h"
#include "framework/core/locker/memory_store_test_support.h"
#include "framework/core/orm/facade.h"
#include "framework/core/orm/memory_backend_test.h"
#include "framework/core/security/session_user.h"
#include "modules/assistant/common/rag_context.h"
#include "modules/assistant/llmchain/llmchain_test_support.h"
#include "modules/assistant/service/assistant_lookup.h"
#include "quillmesh/llms/llmtesting/standin_suite.h"

namespace modules::assistant::service::testsupport {

namespace lang = framework::core::lang;
namespace orm = framework::core::orm;
namespace kv = framework::core::kv;
namespace security = framework::core::security;

inline std::string Compact(const lang::Value& v) { return quillmesh::llms::llmtesting::Compact(v); }
// An error's text for test messages; "<nil>" for none.
inline std::string Text(const lang::error& err) { return err ? err.Error() : std::string("<nil>"); }

struct Chunk {
  std::string messageType;
  std::string type;
  int64_t seq;
  std::string text;
};

// Keeps every chunk it is given; any thread.
class ChunkRecorder final : public core::MessageSender {
 public:
  lang::error SendChunkMessage(std::string_view messageType, std::string_view type, std::string_view text,
                               int64_t seq) override {
    std::lock_guard lock(mu);
    chunks.push_back({std::string(messageType), std::string(type), seq, std::string(text)});
    return nullptr;
  }
  lang::error SendMessage(const core::MessageChunk& c) override {
    return SendChunkMessage(c.MessageType, c.ChunkType, c.Chunk, c.ChunkSequence);
  }
  // The texts of the chunks of one type, joined.
  std::string Joined(std::string_view type) {
    std::lock_guard lock(mu);
    std::string out;
    for (const Chunk& c : chunks) {
      if (c.type == type) out += c.text;
    }
    return out;
  }
  std::mutex mu;
  std::vector<Chunk> chunks;
};

class ReplyStores : public quillmesh::llms::llmtesting::StandinSuite {
 protected:
  void SetUp() override {
    StandinSuite::SetUp();
    kv::internal::ResetForTest();
    kv::Register("memory", store_);
    orm::internal::ResetRegistriesForTest();
    orm::Register("memory", backend_);
    llmchain::testsupport::PutProvider("standin", "openai", llm_->url(), "m", false);
  }
  void TearDown() override {
    orm::internal::ResetRegistriesForTest();
    kv::internal::ResetForTest();
  }

  // A stored and served assistant of `type` answering with the stand-in.
  std::shared_ptr<core::Assistant> Assistant(const std::string& type, const std::string& id = "a1") {
    auto a = std::make_shared<core::Assistant>();
    a->ID = id;
    a->Name = "helper";
    a->Type = type;
    a->Enabled = true;
    a->AnsweringModel.ProviderID = "standin";
    a->AnsweringModel.Name = "m";
    backend_->Put("assistant", id, *lang::json::Encode(*a));
    ClearAssistantCache(id);
    return a;
  }

  static core::ChatMessage UserMessage(const std::string& session, const std::string& text) {
    core::ChatMessage m;
    m.ID = "q-" + session;
    m.SessionID = session;
    m.MessageType = "user";
    m.Message = text;
    return m;
  }

  static common::RAGContext Rag(std::shared_ptr<const core::Assistant> a, const std::string& session) {
    common::RAGContext rag;
    rag.AssistantCfg = std::move(a);
    rag.SessionID = session;
    return rag;
  }

  // A stored message created `second` seconds after the epoch.
  void PutMessage(const std::string& session, const std::string& id, const std::string& type,
                  const std::string& text, int second, int up = 0, int down = 0) {
    core::ChatMessage m;
    m.ID = id;
    m.SessionID = session;
    m.MessageType = type;
    m.Message = text;
    m.UpVote = up;
    m.DownVote = down;
    m.Created = lang::Time(std::chrono::seconds(second));
    backend_->Put("chatmessage", id, *lang::json::Encode(m));
  }

  std::shared_ptr<framework::core::locker::testing::MemoryStore> store_ =
      std::make_shared<framework::core::locker::testing::MemoryStore>();
  std::shared_ptr<orm::testing::MemoryORM> backend_ = std::make_shared<orm::testing::MemoryORM>();
};

}  // namespace modules::assistant::service::testsupport
