/*
 * Gives the records their JSON form and builds two texts for people: the message of a StatusError
 * and the summary of a generate reply. The DESCRIBE_RECORD tables are what json::Encode and
 * json::Decode go by in the client: a tag names the key, omitempty leaves an empty field out, and
 * the order of the entries is the order of writing. Renaming a tag, moving an entry or adding
 * omitempty therefore changes what is sent to the server.
 */
#include "quillmesh/llms/ollama/internal/ollamaclient/types.h"

#include <iostream>

#include "framework/core/lang/format.h"

namespace quillmesh::llms::ollama::internal::ollamaclient {

// Status and message are joined when both are set, as in "500 Internal Server Error: boom";
// otherwise the one that is set is used alone. StatusLineError fills only the status, so errors
// from a stream take the second branch.
std::string StatusError::Error() const {
  if (!Status.empty() && !ErrorMessage.empty()) return lang::Sprintf("%s: %s", Status, ErrorMessage);
  if (!Status.empty()) return Status;
  if (!ErrorMessage.empty()) return ErrorMessage;
  return "something went wrong, please see the ollama server logs for details";
}

// Appends a line only for a value above zero, so a reply without figures gives an empty string.
std::string SummaryText(const GenerateResponse& r) {
  std::string out;
  if (r.TotalDuration > lang::Duration()) lang::Appendf(out, "total duration:       %v\n", r.TotalDuration);
  if (r.LoadDuration > lang::Duration()) lang::Appendf(out, "load duration:        %v\n", r.LoadDuration);
  if (r.PromptEvalCount > 0) lang::Appendf(out, "prompt eval count:    %d token(s)\n", r.PromptEvalCount);
  // The rate stays inside this check because it divides by the duration: 90 tokens in 1.5 s print
  // as 60.00. A duration without a count still prints a rate, 0.00.
  if (r.PromptEvalDuration > lang::Duration()) {
    lang::Appendf(out, "prompt eval duration: %s\n", r.PromptEvalDuration);
    lang::Appendf(out, "prompt eval rate:     %.2f tokens/s\n",
                  static_cast<double>(r.PromptEvalCount) / r.PromptEvalDuration.Seconds());
  }
  if (r.EvalCount > 0) lang::Appendf(out, "eval count:           %d token(s)\n", r.EvalCount);
  if (r.EvalDuration > lang::Duration()) {
    lang::Appendf(out, "eval duration:        %s\n", r.EvalDuration);
    lang::Appendf(out, "eval rate:            %.2f tokens/s\n",
                  static_cast<double>(r.EvalCount) / r.EvalDuration.Seconds());
  }
  return out;
}

// Goes to standard error, which keeps the report out of whatever the program writes to standard
// output.
void Summary(const GenerateResponse& r) { std::cerr << SummaryText(r) << std::flush; }

DESCRIBE_RECORD(Message, NO_BASES, (Role, R"(json:"role")"), (Content, R"(json:"content")"),
                (Images, R"(json:"images,omitempty")"));

// Every field has omitempty, so an untouched Runner adds nothing to the options it is inlined
// into. The key of UseNUMA is "numa", without the "use_" that its neighbours UseMMap and UseMLock
// keep.
DESCRIBE_RECORD(Runner, NO_BASES, (NumCtx, R"(json:"num_ctx,omitempty")"), (NumBatch, R"(json:"num_batch,omitempty")"),
                (NumGQA, R"(json:"num_gqa,omitempty")"), (NumGPU, R"(json:"num_gpu,omitempty")"),
                (MainGPU, R"(json:"main_gpu,omitempty")"), (NumThread, R"(json:"num_thread,omitempty")"),
                (RopeFrequencyBase, R"(json:"rope_frequency_base,omitempty")"),
                (RopeFrequencyScale, R"(json:"rope_frequency_scale,omitempty")"),
                (LogitsAll, R"(json:"logits_all,omitempty")"), (VocabOnly, R"(json:"vocab_only,omitempty")"),
                (UseMMap, R"(json:"use_mmap,omitempty")"), (UseMLock, R"(json:"use_mlock,omitempty")"),
                (EmbeddingOnly, R"(json:"embedding_only,omitempty")"), (UseNUMA, R"(json:"numa,omitempty")"),
                (F16KV, R"(json:"f16_kv,omitempty")"), (LowVRAM, R"(json:"low_vram,omitempty")"));

// The inline tag puts Runner's keys beside the others, right after "stop". Temperature alone lacks
// omitempty, so a temperature of 0 reaches the server as a value and is not mistaken for one left
// unset.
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

// A false Stream is left out here, whereas GenerateRequest writes its Stream in every state.
DESCRIBE_RECORD(ChatRequest, NO_BASES, (Model, R"(json:"model")"), (Messages, R"(json:"messages")"),
                (Stream, R"(json:"stream,omitempty")"), (Format, R"(json:"format")"),
                (KeepAlive, R"(json:"keep_alive,omitempty")"), (Options, R"(json:"options")"));

DESCRIBE_RECORD(Metrics, NO_BASES, (TotalDuration, R"(json:"total_duration,omitempty")"),
                (LoadDuration, R"(json:"load_duration,omitempty")"),
                (PromptEvalCount, R"(json:"prompt_eval_count,omitempty")"),
                (PromptEvalDuration, R"(json:"prompt_eval_duration,omitempty")"),
                (EvalCount, R"(json:"eval_count,omitempty")"), (EvalDuration, R"(json:"eval_duration,omitempty")"));

// The timing fields come from the Metrics base. Message may be absent, so GenerateChat tests it
// before reading its content.
DESCRIBE_RECORD(ChatResponse, BASES(Metrics), (Model, R"(json:"model")"), (CreatedAt, R"(json:"created_at")"),
                (Message, R"(json:"message,omitempty")"), (Done, R"(json:"done")"));

// Without omitempty an unset Stream is written as null, which gives three states on the wire:
// null, true and false. Generate treats null like true.
DESCRIBE_RECORD(GenerateRequest, NO_BASES, (Model, R"(json:"model")"), (Prompt, R"(json:"prompt")"),
                (System, R"(json:"system")"), (Template, R"(json:"template")"),
                (Context, R"(json:"context,omitempty")"), (Stream, R"(json:"stream")"),
                (KeepAlive, R"(json:"keep_alive,omitempty")"), (Options, R"(json:"options")"));

// Repeats the timing entries that ChatResponse takes from Metrics, so a change to one of those
// keys has to be made in both tables.
DESCRIBE_RECORD(GenerateResponse, NO_BASES, (CreatedAt, R"(json:"created_at")"), (Model, R"(json:"model")"),
                (Response, R"(json:"response")"), (Context, R"(json:"context,omitempty")"),
                (TotalDuration, R"(json:"total_duration,omitempty")"),
                (LoadDuration, R"(json:"load_duration,omitempty")"),
                (PromptEvalCount, R"(json:"prompt_eval_count,omitempty")"),
                (PromptEvalDuration, R"(json:"prompt_eval_duration,omitempty")"),
                (EvalCount, R"(json:"eval_count,omitempty")"), (EvalDuration, R"(json:"eval_duration,omitempty")"),
                (Done, R"(json:"done")"));

// The options are written even when untouched, as {"temperature":0}; an empty KeepAlive is left
// out.
DESCRIBE_RECORD(EmbeddingRequest, NO_BASES, (Model, R"(json:"model")"), (Input, R"(json:"input")"),
                (Options, R"(json:"options")"), (KeepAlive, R"(json:"keep_alive,omitempty")"));

DESCRIBE_RECORD(EmbeddingResponse, NO_BASES, (Embeddings, R"(json:"embeddings")"));

// omitempty would drop a false Stream, but Pull sets it to true before encoding, so the key is
// sent.
DESCRIBE_RECORD(PullRequest, NO_BASES, (Model, R"(json:"model")"), (Stream, R"(json:"stream,omitempty")"));

// DownloadPercent is read from "percent". A line with a non-empty "error" does not get as far as
// this record during a pull, because Stream returns it as an error first.
DESCRIBE_RECORD(PullResponse, NO_BASES, (Status, R"(json:"status")"), (Digest, R"(json:"digest,omitempty")"),
                (Total, R"(json:"total,omitempty")"), (Completed, R"(json:"completed,omitempty")"),
                (DownloadPercent, R"(json:"percent,omitempty")"), (Error, R"(json:"error,omitempty")"));

// ErrorMessage is read from "error", so a failure body such as {"error":"model e not found"}
// decodes straight into the StatusError that CreateEmbedding returns.
DESCRIBE_RECORD(StatusError, NO_BASES, (Status, R"(json:"status,omitempty")"), (ErrorMessage, R"(json:"error")"),
                (StatusCode, R"(json:"code,omitempty")"));

}  // namespace quillmesh::llms::ollama::internal::ollamaclient
