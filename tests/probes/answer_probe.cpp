// answer_probe: the final answer of a reply against a model server, over a
// recording sender that keeps the answer in memory.
//
//   answer_probe --llm URL --provider openai|ollama --query TEXT
//                [--history FILE] [--references FILE] [--cancel-after N]
//
// Prints one line per chunk the sender took, "TYPE\tSEQ\tTEXT" (TEXT
// JSON-quoted), then "message\t<JSON text>" and one
// "detail\t<order>\t<type>\t<JSON>" per details entry (the payload, or the
// description when the entry has no payload), then "error\t<text>" when the
// answer failed: the sender's refusal when it refused, else the error.
// With --cancel-after N the sender takes N chunks, then cancels the reply
// and refuses the rest with "client disconnected", as the reply stream does
// once its client went away. Exit 0 on success, 1 on a failure, 2 on a
// usage error.
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include "framework/core/lang/context.h"
#include "framework/core/lang/json.h"
#include "framework/core/lang/log.h"
#include "framework/core/lang/panic.h"
#include "modules/assistant/common/message_sender.h"
#include "modules/assistant/llmchain/final_answer.h"
#include "modules/common/lookups.h"
#include "stderr_sink.h"
#include "tests/probes/probe_help.h"

// What the probe prints on a usage error and for --help.
constexpr const char* kProbeUsage =
    "usage: answer_probe --llm URL --provider openai|ollama --query TEXT [--history FILE] [--references FILE] "
    "[--cancel-after N]\n";

namespace lang = framework::core::lang;
namespace common = modules::assistant::common;
namespace llmchain = modules::assistant::llmchain;

namespace {

constexpr const char* kUsage = kProbeUsage;
constexpr const char* kProviderID = "answer-probe-provider";
constexpr const char* kModelName = "answer-probe-model";

std::string Quote(std::string_view text) {
  std::string out;
  (void)lang::json::Write(out, lang::Value(text));
  return out;
}

// Notes every chunk it takes and hands it to the memory sender.
class RecordingSender final : public core::MessageSender {
 public:
  RecordingSender(long cancelAfter, lang::CancelFunc cancel) : cancelAfter_(cancelAfter), cancel_(std::move(cancel)) {}

  lang::error SendChunkMessage(std::string_view messageType, std::string_view chunkType, std::string_view text,
                               int64_t seq) override {
    return SendMessage(core::NewMessageChunk({}, {}, std::string(messageType), {}, seq, std::string(chunkType),
                                             std::string(text)));
  }
  lang::error SendMessage(const core::MessageChunk& chunk) override {
    if (cancelAfter_ >= 0 && static_cast<long>(lines_.size()) >= cancelAfter_) {
      cancel_();
      if (!refused_) refused_ = common::ErrClientDisconnected();
      return refused_;
    }
    lines_.push_back(chunk.ChunkType + "\t" + std::to_string(chunk.ChunkSequence) + "\t" + Quote(chunk.Chunk));
    return memory_.SendMessage(chunk);
  }

  const std::vector<std::string>& lines() const { return lines_; }
  const lang::error& refused() const { return refused_; }

 private:
  long cancelAfter_;
  lang::CancelFunc cancel_;
  common::MemoryMessageSender memory_;
  std::vector<std::string> lines_;
  lang::error refused_;
};

bool ReadFile(const std::string& path, std::string& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream s;
  s << in.rdbuf();
  out = s.str();
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (probes::HelpAsked(argc, argv)) return probes::PrintHelp(kProbeUsage);
  lang::log::SetSink(std::make_shared<probes::StderrSink>());
  std::string url, provider, query, historyFile, referencesFile;
  bool haveQuery = false;
  long cancelAfter = -1;
  for (int i = 1; i < argc; i++) {
    const std::string arg = argv[i];
    if (i + 1 >= argc) {
      std::cout << kUsage;
      return 2;
    }
    const std::string value = argv[++i];
    if (arg == "--llm") {
      url = value;
    } else if (arg == "--provider") {
      provider = value;
    } else if (arg == "--query") {
      query = value;
      haveQuery = true;
    } else if (arg == "--history") {
      historyFile = value;
    } else if (arg == "--references") {
      referencesFile = value;
    } else if (arg == "--cancel-after") {
      char* end = nullptr;
      cancelAfter = std::strtol(value.c_str(), &end, 10);
      if (end == value.c_str() || *end != '\0' || cancelAfter < 0) {
        std::cout << kUsage;
        return 2;
      }
    } else {
      std::cout << kUsage;
      return 2;
    }
  }
  if (url.empty() || !haveQuery || (provider != "openai" && provider != "ollama")) {
    std::cout << kUsage;
    return 2;
  }

  std::map<std::string, lang::Value> values;
  values["query"] = lang::Value(query);
  std::string text = "</empty>";
  if (!historyFile.empty() && !ReadFile(historyFile, text)) {
    std::cout << "open " << historyFile << ": no such file or directory\n";
    return 1;
  }
  values["history"] = lang::Value(text);
  if (!referencesFile.empty()) {
    if (!ReadFile(referencesFile, text)) {
      std::cout << "open " << referencesFile << ": no such file or directory\n";
      return 1;
    }
    values["references"] = lang::Value(text);
  }

  auto record = std::make_shared<core::ModelProvider>();
  record->ID = kProviderID;
  record->Name = "answer probe";
  record->APIType = provider;
  record->BaseURL = url;
  record->APIKey = core::EncryptedString("sk-answer-probe");
  record->Enabled = true;
  core::Model model;
  model.Name = kModelName;
  model.SupportReasoning = true;
  record->Models.push_back(model);
  record->Models.Reindex();
  modules::common::SharedCache().Set(modules::common::kModelProviderPrimary, kProviderID,
                                     std::any(std::shared_ptr<const core::ModelProvider>(record)),
                                     modules::common::kRecordCacheLifetime);

  auto assistant = std::make_shared<core::Assistant>();
  assistant->ID = "answer-probe-assistant";
  assistant->Name = "answer probe";
  assistant->RolePrompt = "You are a helpful assistant.";
  assistant->AnsweringModel.ProviderID = kProviderID;
  assistant->AnsweringModel.Name = kModelName;
  assistant->AnsweringModel.Settings.Reasoning = true;
  common::RAGContext rag;
  rag.AssistantCfg = assistant;

  core::ChatMessage request;
  request.ID = "answer-probe-request";
  request.SessionID = "answer-probe-session";
  request.Message = query;
  core::ChatMessage reply;
  reply.ID = "answer-probe-reply";

  auto [ctx, cancel] = lang::WithCancel(lang::Background());
  RecordingSender sender(cancelAfter, cancel);
  lang::error err;
  try {
    err = llmchain::GenerateFinalResponse(ctx, request, reply, rag, values, sender);
  } catch (const lang::Panic& p) {
    err = p.Error() ? p.Error() : lang::NewError(p.Text());
  }
  cancel();

  for (const std::string& line : sender.lines()) std::cout << line << "\n";
  std::cout << "message\t" << Quote(reply.Message) << "\n";
  if (reply.Details) {
    for (const core::ProcessingDetails& d : *reply.Details) {
      std::string shown;
      if (d.Payload.IsNull()) {
        shown = Quote(d.Description);
      } else {
        (void)lang::json::Write(shown, d.Payload);
      }
      std::cout << "detail\t" << d.Order << "\t" << d.Type << "\t" << shown << "\n";
    }
  }
  lang::log::Flush();
  if (err) {
    std::cout << "error\t" << (sender.refused() ? sender.refused()->Error() : err->Error()) << "\n";
    return 1;
  }
  return 0;
}
