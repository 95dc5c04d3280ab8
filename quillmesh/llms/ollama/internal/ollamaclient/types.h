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
DESCRIBE_RECORD(Message, NO_BASES, (Role, R"(json:"role")"), (Content, R"(json:"content")"),
                (Images, R"(json:"images,omitempty")"));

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
DESCRIBE_RECORD(Runner, NO_BASES, (NumCtx, R"(json:"num_ctx,omitempty")"), (NumBatch, R"(json:"num_batch,omitempty")"),
                (NumGQA, R"(json:"num_gqa,omitempty")"), (NumGPU, R"(json:"num_gpu,omitempty")"),
                (MainGPU, R"(json:"main_gpu,omitempty")"), (NumThread, R"(json:"num_thread,omitempty")"),
                (RopeFrequencyBase, R"(json:"rope_frequency_base,omitempty")"),
                (RopeFrequencyScale, R"(json:"rope_frequency_scale,omitempty")"),
                (LogitsAll, R"(json:"logits_all,omitempty")"), (VocabOnly, R"(json:"vocab_only,omitempty")"),
                (UseMMap, R"(json:"use_mmap,omitempty")"), (UseMLock, R"(json:"use_mlock,omitempty")"),
                (EmbeddingOnly, R"(json:"embedding_only,omitempty")"), (UseNUMA, R"(json:"numa,omitempty")"),
                (F16KV, R"(json:"f16_kv,omitempty")"), (LowVRAM, R"(json:"low_vram,omitempty")"));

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
DESCRIBE_RECORD(Options, NO_BASES, (Stop, R"(json:"stop,omitempty")"), (Runner, R"(inline:"")"),
                (RepeatLastN, R"(json:"repeat_last_n,omitempty")"), (Seed, R"(json:"seed,omitempty")"),
                (TopK, R"(json:"top_k,omitempty")"), (NumKeep, R"(json:"num_keep,omitempty")"),
                (Mirostat, R"(json:"mirostat,omitempty")"), (NumPredict, R"(json:"num_predict,omitempty")"),
                (Temperature, R"(json:"temperature")"), (TypicalP, R"(json:"typical_p,omitempty")"),
                (RepeatPenalty, R"(json:"repeat_penalty,omitempty")"),
                (PresencePenalty, R"(json:"presence_penalty,omitempty")"),
                (FrequencyPenalty, R"(json:"frequency_penalty,omitempty")"), (TFSZ, R"(json:"tfs_z,omitempty")"),
                (MirostatTau, R"(json:"mirostat_tau,omitempty")"), (MirostatEta, R"(json:"mirostat_eta,omitempty")"),
                (TopP, R"(json:"top_p,omitempty")"), (PenalizeNewline, R"(json:"penalize_newline,omitempty")"),
                (Think, R"(json:"think,omitempty")"));

struct ChatRequest {
  std::string Model;
  std::vector<Message> Messages;
  bool Stream = false;
  std::string Format;  // "" or "json"
  std::string KeepAlive;
  ollamaclient::Options Options;
};
DESCRIBE_RECORD(ChatRequest, NO_BASES, (Model, R"(json:"model")"), (Messages, R"(json:"messages")"),
                (Stream, R"(json:"stream,omitempty")"), (Format, R"(json:"format")"),
                (KeepAlive, R"(json:"keep_alive,omitempty")"), (Options, R"(json:"options")"));

// The timing figures of one answer.
struct Metrics {
  lang::Duration TotalDuration;
  lang::Duration LoadDuration;
  int PromptEvalCount = 0;
  lang::Duration PromptEvalDuration;
  int EvalCount = 0;
  lang::Duration EvalDuration;
};
DESCRIBE_RECORD(Metrics, NO_BASES, (TotalDuration, R"(json:"total_duration,omitempty")"),
                (LoadDuration, R"(json:"load_duration,omitempty")"),
                (PromptEvalCount, R"(json:"prompt_eval_count,omitempty")"),
                (PromptEvalDuration, R"(json:"prompt_eval_duration,omitempty")"),
                (EvalCount, R"(json:"eval_count,omitempty")"), (EvalDuration, R"(json:"eval_duration,omitempty")"));

// One line of the chat stream.
struct ChatResponse : Metrics {
  std::string Model;
  lang::Time CreatedAt;
  std::optional<ollamaclient::Message> Message;
  bool Done = false;
};
DESCRIBE_RECORD(ChatResponse, BASES(Metrics), (Model, R"(json:"model")"), (CreatedAt, R"(json:"created_at")"),
                (Message, R"(json:"message,omitempty")"), (Done, R"(json:"done")"));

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
DESCRIBE_RECORD(GenerateRequest, NO_BASES, (Model, R"(json:"model")"), (Prompt, R"(json:"prompt")"),
                (System, R"(json:"system")"), (Template, R"(json:"template")"),
                (Context, R"(json:"context,omitempty")"), (Stream, R"(json:"stream")"),
                (KeepAlive, R"(json:"keep_alive,omitempty")"), (Options, R"(json:"options")"));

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
DESCRIBE_RECORD(GenerateResponse, NO_BASES, (CreatedAt, R"(json:"created_at")"), (Model, R"(json:"model")"),
                (Response, R"(json:"response")"), (Context, R"(json:"context,omitempty")"),
                (TotalDuration, R"(json:"total_duration,omitempty")"),
                (LoadDuration, R"(json:"load_duration,omitempty")"),
                (PromptEvalCount, R"(json:"prompt_eval_count,omitempty")"),
                (PromptEvalDuration, R"(json:"prompt_eval_duration,omitempty")"),
                (EvalCount, R"(json:"eval_count,omitempty")"), (EvalDuration, R"(json:"eval_duration,omitempty")"),
                (Done, R"(json:"done")"));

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
DESCRIBE_RECORD(EmbeddingRequest, NO_BASES, (Model, R"(json:"model")"), (Input, R"(json:"input")"),
                (Options, R"(json:"options")"), (KeepAlive, R"(json:"keep_alive,omitempty")"));

struct EmbeddingResponse {
  std::vector<std::vector<float>> Embeddings;
};
DESCRIBE_RECORD(EmbeddingResponse, NO_BASES, (Embeddings, R"(json:"embeddings")"));

struct PullRequest {
  std::string Model;
  bool Stream = false;
};
DESCRIBE_RECORD(PullRequest, NO_BASES, (Model, R"(json:"model")"), (Stream, R"(json:"stream,omitempty")"));

// One line of the pull progress stream.
struct PullResponse {
  std::string Status;
  std::string Digest;
  int64_t Total = 0;
  int64_t Completed = 0;
  double DownloadPercent = 0;
  std::string Error;
};
DESCRIBE_RECORD(PullResponse, NO_BASES, (Status, R"(json:"status")"), (Digest, R"(json:"digest,omitempty")"),
                (Total, R"(json:"total,omitempty")"), (Completed, R"(json:"completed,omitempty")"),
                (DownloadPercent, R"(json:"percent,omitempty")"), (Error, R"(json:"error,omitempty")"));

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
DESCRIBE_RECORD(StatusError, NO_BASES, (Status, R"(json:"status,omitempty")"), (ErrorMessage, R"(json:"error")"),
                (StatusCode, R"(json:"code,omitempty")"));

}  // namespace quillmesh::llms::ollama::internal::ollamaclient
