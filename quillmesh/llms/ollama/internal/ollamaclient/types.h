// File: types.h
// The JSON records of the Ollama API: chat, generate, embed and pull
// requests and answers, the "options" object, the timing figures of an
// answer, and the StatusError of a failed exchange.
//
// Records are plain values. Durations travel as integer nanoseconds, time
// stamps as RFC 3339 texts, images as standard Base64.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "framework/core/lang/duration.h"
#include "framework/core/lang/error.h"
#include "framework/core/lang/record.h"

namespace quillmesh::llms::ollama::internal::ollamaclient {

namespace lang = framework::core::lang;

// The raw bytes of one image file.
using ImageData = std::vector<uint8_t>;

struct Message {
  std::string Role;  // "system", "user", "assistant", "tool" or "function"
  std::string Content;
  std::vector<ImageData> Images;
};
DECLARE_RECORD(Message);

// The load-time parameters of a model (spliced into Options).
struct Runner {
  int NumCtx = 0;
  int NumBatch = 0;
  int NumGQA = 0;
  int NumGPU = 0;
  int MainGPU = 0;
  int NumThread = 0;
  float RopeFrequencyBase = 0;
  float RopeFrequencyScale = 0;
  bool LogitsAll = false;
  bool VocabOnly = false;
  bool UseMMap = false;
  bool UseMLock = false;
  bool EmbeddingOnly = false;
  bool UseNUMA = false;
  bool F16KV = false;
  bool LowVRAM = false;
};
DECLARE_RECORD(Runner);

// The "options" object. Temperature is always written, so the object is
// never empty.
struct Options {
  std::vector<std::string> Stop;
  ollamaclient::Runner Runner;
  int RepeatLastN = 0;
  int Seed = 0;
  int TopK = 0;
  int NumKeep = 0;
  int Mirostat = 0;
  int NumPredict = 0;
  float Temperature = 0;
  float TypicalP = 0;
  float RepeatPenalty = 0;
  float PresencePenalty = 0;
  float FrequencyPenalty = 0;
  float TFSZ = 0;
  float MirostatTau = 0;
  float MirostatEta = 0;
  float TopP = 0;
  bool PenalizeNewline = false;
  bool Think = false;
};
DECLARE_RECORD(Options);

struct ChatRequest {
  std::string Model;
  std::vector<Message> Messages;
  bool Stream = false;
  std::string Format;  // "" or "json"
  std::string KeepAlive;
  ollamaclient::Options Options;
};
DECLARE_RECORD(ChatRequest);

// The timing figures of one answer.
struct Metrics {
  lang::Duration TotalDuration;
  lang::Duration LoadDuration;
  int PromptEvalCount = 0;
  lang::Duration PromptEvalDuration;
  int EvalCount = 0;
  lang::Duration EvalDuration;
};
DECLARE_RECORD(Metrics);

// One line of the chat stream.
struct ChatResponse : Metrics {
  std::string Model;
  lang::Time CreatedAt;
  std::optional<ollamaclient::Message> Message;
  bool Done = false;
};
DECLARE_RECORD(ChatResponse);

struct GenerateRequest {
  std::string Model;
  std::string Prompt;
  std::string System;
  std::string Template;
  std::vector<int> Context;
  std::optional<bool> Stream;  // unset: written as null, and streamed
  std::string KeepAlive;
  ollamaclient::Options Options;
};
DECLARE_RECORD(GenerateRequest);

// One line of the generate stream.
struct GenerateResponse {
  lang::Time CreatedAt;
  std::string Model;
  std::string Response;
  std::vector<int> Context;
  lang::Duration TotalDuration;
  lang::Duration LoadDuration;
  int PromptEvalCount = 0;
  lang::Duration PromptEvalDuration;
  int EvalCount = 0;
  lang::Duration EvalDuration;
  bool Done = false;
};
DECLARE_RECORD(GenerateResponse);

// The timing lines of a generate answer as Summary writes them: each figure
// only when it is above zero.
std::string SummaryText(const GenerateResponse& r);
// Writes SummaryText to the standard error stream.
void Summary(const GenerateResponse& r);

struct EmbeddingRequest {
  std::string Model;
  std::string Input;  // one text per request
  ollamaclient::Options Options;
  std::string KeepAlive;
};
DECLARE_RECORD(EmbeddingRequest);

struct EmbeddingResponse {
  std::vector<std::vector<float>> Embeddings;
};
DECLARE_RECORD(EmbeddingResponse);

struct PullRequest {
  std::string Model;
  bool Stream = false;
};
DECLARE_RECORD(PullRequest);

// One line of the pull progress stream.
struct PullResponse {
  std::string Status;
  std::string Digest;
  int64_t Total = 0;
  int64_t Completed = 0;
  double DownloadPercent = 0;
  std::string Error;
};
DECLARE_RECORD(PullResponse);

// The failure of an exchange the server answered with a status of 400 or
// more; also the form of an error body.
struct StatusError : lang::ErrorObject {
  std::string Status;        // the status line ("500 Internal Server Error")
  std::string ErrorMessage;  // the body's "error", or the whole body
  int StatusCode = 0;
  // "<status>: <message>", either one alone, or a pointer to the server logs.
  std::string Error() const override;
  std::string TypeName() const override { return "api.StatusError"; }
};
DECLARE_RECORD(StatusError);

}  // namespace quillmesh::llms::ollama::internal::ollamaclient
