// llm_probe: drives the LLM toolkit's message types and the OpenAI-compatible
// model from the command line.
//   llm_probe message                 MessageContent JSON on stdin, written back
//   llm_probe part KIND               one part of KIND on stdin, written back
//   llm_probe buffer HUMAN AI         [{"type","content","role","function_call"}] on stdin -> GetBufferString
//   llm_probe openai --base-url URL [--token T] [--model M] [--stream] [--stream-reasoning]
//       [--max-tokens N] [--legacy-max-tokens] [--temperature X] [--json] [--tools FILE]
//       [--metadata JSON] [--timeout D] [--fail-callback-at N]
//                                     JSON list of MessageContent on stdin -> GenerateContent
//   llm_probe openai-embed --base-url URL [--token T] [--model M] [--dims N] TEXT...
//   llm_probe ollama --server URL --model M [--stream] [--json] [--temperature X] [--max-tokens N]
//       [--stop W]... [--think MODE] [--keep-alive D] [--call-model M2] [--cache-twice]
//                                     JSON list of MessageContent on stdin -> GenerateContent
//                                     (--cache-twice: two calls sharing one context cache, as a list)
//   llm_probe ollama-embed --server URL --model M TEXT...
//   llm_probe ollama-pull --server URL MODEL [--timeout D]
//   llm_probe ollama-host             the base URL that OLLAMA_HOST names
//   llm_probe user-agent
// A failure prints the error text and exits 1; a usage error exits 2.
#include <algorithm>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "framework/core/lang/format.h"
#include "framework/core/lang/json.h"
#include "quillmesh/httputil/http.h"
#include "quillmesh/llms/chat_messages.h"
#include "quillmesh/llms/ollama/ollama.h"
#include "quillmesh/llms/openai/openai.h"
#include "tests/probes/probe_help.h"

// What the probe prints on a usage error and for --help.
constexpr const char* kProbeUsage =
    "usage: llm_probe message | part KIND | buffer HUMAN AI | openai --base-url URL [...] | "
    "openai-embed --base-url URL [...] TEXT... | ollama --server URL --model M [...] | "
    "ollama-embed --server URL --model M TEXT... | ollama-pull --server URL MODEL [--timeout D] | "
    "ollama-host | user-agent\n";

namespace lang = framework::core::lang;
namespace json = framework::core::lang::json;
namespace llms = quillmesh::llms;

namespace {

// Returns 2 so that a caller can leave with "return Usage()". Besides wrong flags, input of the
// wrong shape ends here too, such as stdin JSON that is not a list or a --timeout that does not
// parse.
int Usage() {
  std::cout << kProbeUsage;
  return 2;
}

// Returns 1 for "return Failed(e)". The text goes to stdout, where a result would otherwise stand;
// streamed chunks are collected and not printed as they come, so they never mix with it.
int Failed(const lang::error& e) {
  std::cout << e.Error() << "\n";
  return 1;
}

// Reads to the end of input through the stream buffer, which keeps blanks and newlines that
// formatted reading would skip. The input is used up afterwards, so a command can call this once
// and must keep the text.
std::string Stdin() { return std::string(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>()); }

// A history message whose type is taken as given (for "function", "tool" and
// a "generic" claim without a role).
struct ProbeChatMessage : llms::ChatMessage {
  std::string Type;
  std::string Content;
  llms::ChatMessageType GetType() const override { return Type; }
  std::string GetContent() const override { return Content; }
  // The body follows DESCRIBE_RECORD because it hands the object to BorrowRecord as a described
  // record, and the description in turn needs the complete struct.
  lang::Value AsValue() const override;
};
DESCRIBE_RECORD(ProbeChatMessage, NO_BASES, (Type, ""), (Content, ""));
lang::Value ProbeChatMessage::AsValue() const { return lang::BorrowRecord(*this); }

// One element of the list the buffer command reads. Role is optional so that a "generic" entry
// without a role can be told from one with an empty role; the two become different message classes
// in Buffer.
struct HistoryEntry {
  std::string Type;
  std::string Content;
  std::optional<std::string> Role;
  std::optional<llms::FunctionCall> FunctionCall;
};
DESCRIBE_RECORD(HistoryEntry, NO_BASES, (Type, R"(json:"type")"), (Content, R"(json:"content")"),
                (Role, R"(json:"role")"), (FunctionCall, R"(json:"function_call")"));

// Turns the entries into toolkit messages in input order and lets GetBufferString join them, with
// the two arguments as the names for the human and AI sides. A type that is not known here is not
// refused: it is passed on as a ProbeChatMessage, so the toolkit decides what becomes of it.
int Buffer(std::string_view human, std::string_view ai) {
  std::vector<HistoryEntry> entries;
  if (lang::error e = json::Decode(Stdin(), entries)) return Failed(e);
  llms::ChatMessages history;
  for (HistoryEntry& h : entries) {
    if (h.Type == "human") {
      history.push_back(std::make_shared<llms::HumanChatMessage>(h.Content));
    } else if (h.Type == "ai") {
      auto m = std::make_shared<llms::AIChatMessage>(h.Content);
      // A function_call is carried over for "ai" entries alone; on an entry of another type it is
      // decoded and then dropped.
      m->FunctionCall = h.FunctionCall;
      history.push_back(m);
    } else if (h.Type == "system") {
      history.push_back(std::make_shared<llms::SystemChatMessage>(h.Content));
    } else if (h.Type == "generic" && h.Role) {
      // The condition above has checked that Role is set, so the dereference holds.
      // {"type":"generic","role":"critic"} arrives here, while the same entry without "role" falls
      // through to the ProbeChatMessage branch.
      history.push_back(std::make_shared<llms::GenericChatMessage>(h.Content, *h.Role));
    } else {
      auto m = std::make_shared<ProbeChatMessage>();
      m->Type = h.Type;
      m->Content = h.Content;
      history.push_back(m);
    }
  }
  auto text = llms::GetBufferString(history, human, ai);
  if (!text) return Failed(text.error());
  std::cout << *text << "\n";
  return 0;
}

// The probe's printed form of a choice.
struct FuncCallOut {
  std::string Name;
  std::string Arguments;
};
DESCRIBE_RECORD(FuncCallOut, NO_BASES, (Name, R"(json:"name")"), (Arguments, R"(json:"arguments")"));
struct ToolCallOut {
  std::string ID;
  std::string Type;
  FuncCallOut Function;
};
DESCRIBE_RECORD(ToolCallOut, NO_BASES, (ID, R"(json:"id")"), (Type, R"(json:"type")"),
                (Function, R"(json:"function")"));
// OpenAI fills this struct by position, from Content to GenerationInfo, so a field added or moved
// here has to be matched there. Two neighbouring strings swapped by mistake would still compile.
// FuncCall is optional to keep "no call" apart from a call with empty fields.
struct ChoiceOut {
  std::string Content;
  std::string StopReason;
  std::string ReasoningContent;
  std::optional<FuncCallOut> FuncCall;
  std::vector<ToolCallOut> ToolCalls;
  std::map<std::string, lang::Value> GenerationInfo;
};
DESCRIBE_RECORD(ChoiceOut, NO_BASES, (Content, R"(json:"content")"), (StopReason, R"(json:"stop_reason")"),
                (ReasoningContent, R"(json:"reasoning_content")"), (FuncCall, R"(json:"func_call")"),
                (ToolCalls, R"(json:"tool_calls")"), (GenerationInfo, R"(json:"generation_info")"));
struct ResultOut {
  std::vector<ChoiceOut> Choices;
  std::vector<std::string> Chunks;
  std::vector<std::string> ReasoningChunks;
};
DESCRIBE_RECORD(ResultOut, NO_BASES, (Choices, R"(json:"choices")"), (Chunks, R"(json:"chunks")"),
                (ReasoningChunks, R"(json:"reasoning_chunks")"));

// The arguments after the command: "--name value" for the names in
// `valued` (repeatable), "--name" alone for those in `switches`, and bare
// words when `words` is allowed; anything else is a usage error.
class Flags {
 public:
  // Starts at index 2, after the program name and the command. A valued flag takes the next
  // argument as it stands, even one that begins with "--", so "--stop --json" stores "--json" as a
  // stop word and sets no switch. Parsing ends at the first argument that does not fit, with the
  // earlier ones already stored, so the object should not be used after false.
  bool Parse(int argc, char** argv, std::initializer_list<std::string_view> valued,
             std::initializer_list<std::string_view> switches, bool words) {
    auto in = [](std::initializer_list<std::string_view> names, std::string_view a) {
      return std::find(names.begin(), names.end(), a) != names.end();
    };
    for (int i = 2; i < argc; ++i) {
      std::string_view a = argv[i];
      if (in(valued, a)) {
        if (i + 1 >= argc) return false;
        // Values are appended, not replaced: "--stop a --stop b" leaves {"a","b"}, of which Get
        // returns "b" and All returns both.
        values_[std::string(a)].push_back(argv[++i]);
      } else if (in(switches, a)) {
        switches_.insert(std::string(a));
      } else if (words && !a.starts_with("--")) {
        // A single dash is no obstacle, so "-5" counts as a word. An empty argument counts as one
        // too.
        words_.emplace_back(a);
      } else {
        return false;
      }
    }
    return true;
  }
  bool Has(const std::string& name) const { return switches_.count(name) || values_.count(name); }
  // The last value given for `name`, or `fallback`.
  std::string Get(const std::string& name, std::string fallback = "") const {
    auto it = values_.find(name);
    return it == values_.end() ? fallback : it->second.back();
  }
  std::vector<std::string> All(const std::string& name) const {
    auto it = values_.find(name);
    return it == values_.end() ? std::vector<std::string>() : it->second;
  }
  // False when the value is given but is not a number.
  template <class T>
  bool Number(const std::string& name, std::optional<T>& out) const {
    // An absent flag is a success that leaves the optional empty, which lets callers tell "not
    // given" from a given 0.
    if (!values_.count(name)) return true;
    try {
      size_t used = 0;
      const std::string v = Get(name);
      if constexpr (std::is_floating_point_v<T>) {
        out = std::stod(v, &used);
      } else {
        out = std::stoi(v, &used);
      }
      // The conversion stops at the first character it cannot use, so the whole value must have
      // been consumed: "12abc" converts to 12 with used at 2 against a size of 5, and is refused.
      // By then the output is already set, so it means nothing after false. Empty text and numbers
      // out of range throw and are refused in the catch.
      return used == v.size();
    } catch (...) {
      return false;
    }
  }
  // The reference is valid for as long as the Flags object lives; the embed commands keep both in
  // the same function.
  const std::vector<std::string>& words() const { return words_; }

 private:
  std::map<std::string, std::vector<std::string>> values_;
  std::set<std::string> switches_;
  std::vector<std::string> words_;
};

// The JSON list of MessageContent on stdin; 0, or the exit code.
int ReadMessages(std::vector<llms::MessageContent>& messages) {
  auto input = json::Parse(Stdin());
  if (!input) return Failed(input.error());
  if (!input->IsList()) return Usage();
  for (const lang::Value& v : input->AsList()) {
    std::string text;
    // ParseMessageContent takes JSON text, so each parsed element is encoded again before it is
    // handed over. The list is first parsed as a whole, which means broken JSON anywhere in it
    // fails before the first message is built.
    if (lang::error e = json::Write(text, v)) return Failed(e);
    auto m = llms::ParseMessageContent(text);
    if (!m) return Failed(m.error());
    messages.push_back(std::move(*m));
  }
  return 0;
}

// Runs in a fixed order: flags, messages from stdin, client, call options, one GenerateContent
// call, then a single JSON object on stdout. The callbacks collect into the same ResultOut that
// later receives the choices, so streamed pieces and the final answer are printed together and can
// be compared.
int OpenAI(int argc, char** argv) {
  Flags f;
  std::optional<int> max_tokens, fail_at;
  std::optional<double> temperature;
  if (!f.Parse(argc, argv,
               {"--base-url", "--token", "--model", "--max-tokens", "--fail-callback-at", "--temperature", "--tools",
                "--metadata", "--timeout"},
               {"--stream", "--stream-reasoning", "--legacy-max-tokens", "--json"}, false) ||
      !f.Number("--max-tokens", max_tokens) || !f.Number("--fail-callback-at", fail_at) ||
      !f.Number("--temperature", temperature)) {
    return Usage();
  }
  const std::string base_url = f.Get("--base-url"), token = f.Get("--token", "sk-probe"), model = f.Get("--model"),
                    tools_file = f.Get("--tools"), metadata = f.Get("--metadata"), timeout = f.Get("--timeout");
  const bool stream = f.Has("--stream"), stream_reasoning = f.Has("--stream-reasoning"),
             legacy = f.Has("--legacy-max-tokens"), json_mode = f.Has("--json");
  if (base_url.empty()) return Usage();
  std::vector<llms::MessageContent> messages;
  if (int code = ReadMessages(messages)) return code;
  std::vector<llms::openai::Option> opts = {llms::openai::WithToken(token), llms::openai::WithBaseURL(base_url)};
  // Without --model no option is added, which leaves the choice of model to the toolkit rather
  // than passing it an empty name.
  if (!model.empty()) opts.push_back(llms::openai::WithModel(model));
  auto llm = llms::openai::New(opts);
  if (!llm) return Failed(llm.error());

  ResultOut out;
  int calls = 0;
  // Counts callback runs from 1. With --fail-callback-at 2 the first run succeeds and the second
  // returns the error; 0 or a negative number never matches. The lambda and the callbacks hold
  // references to locals of this function, which outlive the GenerateContent call below.
  auto maybe_fail = [&]() -> lang::error {
    ++calls;
    if (fail_at && calls == *fail_at) return lang::NewError("callback failed");
    return nullptr;
  };
  std::vector<llms::CallOption> call_opts;
  if (stream) {
    call_opts.push_back(llms::WithStreamingFunc([&](const lang::Context&, std::string_view chunk) {
      // The chunk is a view, so it is copied into a string that can be kept after the callback
      // returns.
      out.Chunks.emplace_back(chunk);
      return maybe_fail();
    }));
  }
  if (stream_reasoning) {
    call_opts.push_back(llms::WithStreamingReasoningFunc(
        [&](const lang::Context&, std::string_view reasoning, std::string_view) {
          out.ReasoningChunks.emplace_back(reasoning);
          // With both switches given, only the content callback counts and can fail; otherwise the
          // position given to --fail-callback-at would depend on how reasoning and content
          // interleave. With --stream-reasoning alone the reasoning callback does the counting.
          return stream ? lang::error() : maybe_fail();
        }));
  }
  if (max_tokens) call_opts.push_back(llms::WithMaxTokens(*max_tokens));
  // Tests whether the optional is set, not its value, so "--temperature 0" is still passed on.
  if (temperature) call_opts.push_back(llms::WithTemperature(*temperature));
  std::map<std::string, lang::Value> meta;
  if (!metadata.empty()) {
    if (lang::error e = json::Decode(metadata, meta)) return Failed(e);
  }
  // Set after --metadata has been decoded, so the switch wins over the same key in the given JSON.
  if (legacy) meta["openai:use_legacy_max_tokens"] = true;
  std::vector<llms::Tool> tools;
  if (!tools_file.empty()) {
    std::ifstream f(tools_file);
    std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    if (lang::error e = json::Decode(text, tools)) return Failed(e);
  }
  // Metadata and Tools are assigned whole, even when empty, so entries put there by an option
  // applied earlier would be replaced. The captures are copies, which keeps the option independent
  // of the locals.
  call_opts.push_back([meta, tools, json_mode](llms::CallOptions& o) {
    o.Metadata = meta;
    o.Tools = tools;
    o.JSONMode = json_mode;
  });
  lang::Context ctx = lang::Background();
  lang::CancelFunc cancel;
  if (!timeout.empty()) {
    auto d = lang::Duration::Parse(timeout);
    if (!d) return Usage();
    std::tie(ctx, cancel) = lang::WithTimeout(ctx, *d);
  }
  auto resp = llm->GenerateContent(ctx, messages, call_opts);
  // Comes before the result is checked, so that the timeout is released on failure as well.
  // Without --timeout there is no cancel function and nothing to call.
  if (cancel) cancel();
  if (!resp) return Failed(resp.error());
  for (const llms::ContentChoice& c : resp->Choices) {
    ChoiceOut co{c.Content, c.StopReason, c.ReasoningContent, std::nullopt, {}, c.GenerationInfo};
    if (c.FuncCall) co.FuncCall = FuncCallOut{c.FuncCall->Name, c.FuncCall->Arguments};
    for (const llms::ToolCall& tc : c.ToolCalls) {
      ToolCallOut t{tc.ID, tc.Type, {}};
      // A tool call without a function part is still listed, with an empty name and empty
      // arguments, so the number of tool calls in the output matches the answer.
      if (tc.FunctionCall) t.Function = {tc.FunctionCall->Name, tc.FunctionCall->Arguments};
      co.ToolCalls.push_back(std::move(t));
    }
    out.Choices.push_back(std::move(co));
  }
  auto text = json::Encode(out);
  if (!text) return Failed(text.error());
  std::cout << *text << "\n";
  return 0;
}

int OpenAIEmbed(int argc, char** argv) {
  Flags f;
  std::optional<int> dims_given;
  if (!f.Parse(argc, argv, {"--base-url", "--token", "--model", "--dims"}, {}, true) || !f.Number("--dims", dims_given)) {
    return Usage();
  }
  const std::string base_url = f.Get("--base-url"), token = f.Get("--token", "sk-probe"), model = f.Get("--model");
  // 0 stands for "not given", so "--dims 0" behaves as if the flag were left out.
  const int dims = dims_given.value_or(0);
  const std::vector<std::string>& texts = f.words();
  if (base_url.empty()) return Usage();
  std::vector<llms::openai::Option> opts = {llms::openai::WithToken(token), llms::openai::WithBaseURL(base_url)};
  // Here --model names the embedding model, unlike in the openai command, where it goes to
  // WithModel.
  if (!model.empty()) opts.push_back(llms::openai::WithEmbeddingModel(model));
  if (dims) opts.push_back(llms::openai::WithEmbeddingDimensions(dims));
  auto llm = llms::openai::New(opts);
  if (!llm) return Failed(llm.error());
  auto [vectors, err] = llm->CreateEmbeddingWithVectors(lang::Background(), texts);
  auto text = json::Encode(vectors);
  // Prints two lines even on failure: the vectors, or null when they cannot be encoded, and then
  // the error or "<nil>". This shows what the call returned alongside an error. The exit code
  // follows the call's error alone.
  std::cout << text.value_or("null") << "\n" << (err ? err.Error() : std::string("<nil>")) << "\n";
  return err ? 1 : 0;
}

// The probe's printed form of an Ollama answer.
struct OllamaChoiceOut {
  std::string Content;
  std::map<std::string, lang::Value> GenerationInfo;
};
DESCRIBE_RECORD(OllamaChoiceOut, NO_BASES, (Content, R"(json:"content")"),
                (GenerationInfo, R"(json:"generation_info")"));
struct OllamaOut {
  std::vector<OllamaChoiceOut> Choices;
  std::vector<std::string> Chunks;
};
DESCRIBE_RECORD(OllamaOut, NO_BASES, (Choices, R"(json:"choices")"), (Chunks, R"(json:"chunks")"));

// Follows the same course as OpenAI, but may make the call twice with one client, one message list
// and one option list. The output is one object, or a list of two with --cache-twice; a failure in
// either call prints just the error.
int Ollama(int argc, char** argv) {
  Flags f;
  std::optional<int> max_tokens;
  std::optional<double> temperature;
  if (!f.Parse(argc, argv,
               {"--server", "--model", "--temperature", "--max-tokens", "--stop", "--think", "--keep-alive",
                "--call-model"},
               {"--stream", "--json", "--cache-twice"}, false) ||
      !f.Number("--max-tokens", max_tokens) || !f.Number("--temperature", temperature)) {
    return Usage();
  }
  const std::string server = f.Get("--server"), model = f.Get("--model"), think = f.Get("--think"),
                    keep_alive = f.Get("--keep-alive"), call_model = f.Get("--call-model");
  const bool stream = f.Has("--stream"), json_mode = f.Has("--json"), cache_twice = f.Has("--cache-twice");
  const std::vector<std::string> stops = f.All("--stop");
  if (server.empty() || model.empty()) return Usage();
  std::vector<llms::MessageContent> messages;
  if (int code = ReadMessages(messages)) return code;
  std::vector<llms::ollama::Option> opts = {llms::ollama::WithServerURL(server), llms::ollama::WithModel(model)};
  if (!keep_alive.empty()) opts.push_back(llms::ollama::WithKeepAlive(keep_alive));
  auto llm = llms::ollama::New(opts);
  if (!llm) return Failed(llm.error());

  // The streaming option is built once but has to write to a different result in each round. It
  // therefore captures this pointer by reference, and the loop below aims it at the current
  // result.
  std::vector<std::string>* chunks = nullptr;
  std::vector<llms::CallOption> call_opts;
  if (stream) {
    call_opts.push_back(llms::WithStreamingFunc([&](const lang::Context&, std::string_view chunk) {
      chunks->emplace_back(chunk);
      return lang::error();
    }));
  }
  if (json_mode) call_opts.push_back([](llms::CallOptions& o) { o.JSONMode = true; });
  if (temperature) call_opts.push_back(llms::WithTemperature(*temperature));
  if (max_tokens) call_opts.push_back(llms::WithMaxTokens(*max_tokens));
  if (!stops.empty()) call_opts.push_back(llms::WithStopWords(stops));
  // --model configures the client and --call-model goes with the call, so giving two different
  // names shows which of them the toolkit uses.
  if (!call_model.empty()) call_opts.push_back(llms::WithModel(call_model));
  if (!think.empty()) {
    call_opts.push_back([think](llms::CallOptions& o) {
      // Adds a single key instead of assigning Metadata, so it can stand beside the
      // "context_cache" entry set below.
      o.Metadata["thinking_config"] = llms::ThinkingConfigValue(llms::ThinkingConfig{think});
    });
  }
  auto cache = std::make_shared<llms::ollama::ContextCache>(16, lang::Duration::Minutes(10));
  if (cache_twice) {
    // Captures the shared pointer by value. As both rounds use this same option, they work on one
    // cache, and what the first call leaves there is available to the second.
    call_opts.push_back([cache](llms::CallOptions& o) {
      o.Metadata["context_cache"] = llms::ollama::ContextCacheValue(cache);
    });
  }
  // Sized before the loop and not grown afterwards, so the address stored in chunks stays valid
  // during a call.
  std::vector<OllamaOut> outs(cache_twice ? 2 : 1);
  for (OllamaOut& out : outs) {
    // Must come before GenerateContent: the pointer is null until the first round sets it, and in
    // the second round it would otherwise still collect into the first result.
    chunks = &out.Chunks;
    auto resp = llm->GenerateContent(lang::Background(), messages, call_opts);
    if (!resp) return Failed(resp.error());
    for (const llms::ContentChoice& c : resp->Choices) out.Choices.push_back({c.Content, c.GenerationInfo});
  }
  auto text = cache_twice ? json::Encode(outs) : json::Encode(outs[0]);
  if (!text) return Failed(text.error());
  std::cout << *text << "\n";
  return 0;
}

int OllamaEmbed(int argc, char** argv) {
  Flags f;
  if (!f.Parse(argc, argv, {"--server", "--model"}, {}, true)) return Usage();
  const std::string server = f.Get("--server"), model = f.Get("--model");
  const std::vector<std::string>& texts = f.words();
  if (server.empty() || model.empty()) return Usage();
  auto llm = llms::ollama::New({llms::ollama::WithServerURL(server), llms::ollama::WithModel(model)});
  if (!llm) return Failed(llm.error());
  auto [vectors, err] = llm->CreateEmbeddingWithVectors(lang::Background(), texts);
  auto text = json::Encode(vectors);
  std::cout << text.value_or("null") << "\n" << (err ? err.Error() : std::string("<nil>")) << "\n";
  return err ? 1 : 0;
}

int OllamaPull(int argc, char** argv) {
  Flags f;
  // The word count is checked before words()[0] is read below. An empty argument passes this check
  // as a word, which is why the model name is tested for emptiness once more.
  if (!f.Parse(argc, argv, {"--server", "--timeout"}, {}, true) || f.words().size() != 1) return Usage();
  const std::string server = f.Get("--server"), model = f.words()[0];
  lang::Duration timeout;
  if (f.Has("--timeout")) {
    auto d = lang::Duration::Parse(f.Get("--timeout"));
    if (!d) return Usage();
    timeout = *d;
  }
  if (server.empty() || model.empty()) return Usage();
  auto llm = llms::ollama::New({llms::ollama::WithServerURL(server), llms::ollama::WithModel(model),
                                [timeout](llms::ollama::Options& o) {
                                  // Sets the two pull fields directly on the client's options. The
                                  // timeout is the default-constructed Duration when the flag is
                                  // absent.
                                  o.pullModel = true;
                                  o.pullTimeout = timeout;
                                }});
  if (!llm) return Failed(llm.error());
  if (lang::error e = llm->PullModel(lang::Background(), model)) return Failed(e);
  std::cout << "<nil>\n";
  return 0;
}

}  // namespace

// Picks the command by name. Those with a fixed form also check argc here, so "message extra"
// matches no branch and reaches the final Usage with exit code 2; the flag-driven ones leave that
// to Flags::Parse. The argc test has to precede the read of argv[1].
int main(int argc, char** argv) {
  if (probes::HelpAsked(argc, argv)) return probes::PrintHelp(kProbeUsage);
  if (argc < 2) return Usage();
  std::string_view cmd = argv[1];
  if (cmd == "message" && argc == 2) {
    auto m = llms::ParseMessageContent(Stdin());
    if (!m) return Failed(m.error());
    // Writes back the parsed message rather than the input text, so a difference between the two
    // shows what parsing and encoding change.
    auto text = llms::MessageContentJSON(*m);
    if (!text) return Failed(text.error());
    std::cout << *text << "\n";
    return 0;
  }
  if (cmd == "part" && argc == 3) {
    auto p = llms::ParsePart(argv[2], Stdin());
    if (!p) return Failed(p.error());
    auto text = llms::PartJSON(*p);
    if (!text) return Failed(text.error());
    std::cout << *text << "\n";
    return 0;
  }
  if (cmd == "buffer" && argc == 4) return Buffer(argv[2], argv[3]);
  if (cmd == "openai") return OpenAI(argc, argv);
  if (cmd == "openai-embed") return OpenAIEmbed(argc, argv);
  if (cmd == "ollama") return Ollama(argc, argv);
  if (cmd == "ollama-embed") return OllamaEmbed(argc, argv);
  if (cmd == "ollama-pull") return OllamaPull(argc, argv);
  if (cmd == "ollama-host" && argc == 2) {
    // The probe passes nothing but null, so the printed address is the one the client settles on
    // by itself.
    auto client = llms::ollama::internal::ollamaclient::Client::NewClient(nullptr, nullptr);
    std::cout << client->base().String() << "\n";
    return 0;
  }
  if (cmd == "user-agent" && argc == 2) {
    std::cout << quillmesh::httputil::UserAgent() << "\n";
    return 0;
  }
  return Usage();
}
