// agent_probe: the ReAct agents' output parsers and the executor.
//   agent_probe parse oneshot|conversational      model output on stdin ->
//       {"action":{"tool","tool_input","log"}} or {"finish":{"return_values","log"}}
//   agent_probe run --base-url URL --type TYPE [--max-iterations N] [--tools LIST]
//       [--parser-error-text T] INPUT
//       an executor over the OpenAI-compatible model at URL (tools: a comma list
//       of "calculator"; default "calculator"), one handler recording the
//       operations it sees, given to the executor and the tools ->
//       {"events":[operation names in order],"output":TEXT}
// A failure prints the error text and exits 1; a usage error exits 2.
#include <charconv>
#include <iostream>
#include <iterator>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "framework/core/lang/json.h"
#include "framework/core/lang/record.h"
#include "quillmesh/agents/executor.h"
#include "quillmesh/chains/chains.h"
#include "quillmesh/llms/openai/openai.h"
#include "quillmesh/tools/calculator.h"
#include "tests/probes/probe_help.h"

// What the probe prints on a usage error and for --help.
constexpr const char* kProbeUsage =
    "usage: agent_probe parse oneshot|conversational | run --base-url URL --type TYPE "
    "[--max-iterations N] [--tools LIST] [--parser-error-text T] INPUT\n";

namespace lang = framework::core::lang;
namespace json = framework::core::lang::json;
namespace agents = quillmesh::agents;
namespace callbacks = quillmesh::callbacks;
namespace chains = quillmesh::chains;
namespace llms = quillmesh::llms;
namespace schema = quillmesh::schema;
namespace tools = quillmesh::tools;

namespace {

// Returns the exit status so that callers can end with "return Usage()".
int Usage() {
  std::cout << kProbeUsage;
  return 2;
}

// Errors go to standard output like results do, so the exit status is what tells them apart.
int Failed(const lang::error& e) {
  std::cout << e.Error() << "\n";
  return 1;
}

// The printed forms.
struct ActionOut {
  std::string Tool;
  std::string ToolInput;
  std::string Log;
};
DESCRIBE_RECORD(ActionOut, NO_BASES, (Tool, R"(json:"tool")"), (ToolInput, R"(json:"tool_input")"), (Log, R"(json:"log")"));
struct FinishOut {
  std::map<std::string, lang::Value> ReturnValues;
  std::string Log;
};
DESCRIBE_RECORD(FinishOut, NO_BASES, (ReturnValues, R"(json:"return_values")"), (Log, R"(json:"log")"));
// Parse fills exactly one of the two; omitempty leaves the other key out, so the key present tells
// the outcome.
struct ParseOut {
  std::optional<ActionOut> Action;
  std::optional<FinishOut> Finish;
};
DESCRIBE_RECORD(ParseOut, NO_BASES, (Action, R"(json:"action,omitempty")"), (Finish, R"(json:"finish,omitempty")"));
struct RunOut {
  std::vector<std::string> Events;
  std::string Output;
};
DESCRIBE_RECORD(RunOut, NO_BASES, (Events, R"(json:"events")"), (Output, R"(json:"output")"));

template <class T>
std::string Print(const T& v) {
  // If encoding fails, the error text takes the place of the JSON.
  auto out = json::Encode(v);
  return out ? *out : out.error().Error();
}

// Notes the name of every operation it is called with.
class Recorder : public callbacks::Handler {
 public:
  // Returns a copy made under the lock, so the caller can read it while further operations are
  // being noted.
  std::vector<std::string> Events() {
    std::lock_guard l(mu_);
    return events_;
  }
  // Every override ignores its arguments and notes only its own name, so the list shows which
  // operations ran and in what order.
  void HandleAgentAction(const lang::Context&, const schema::AgentAction&) override { Add("HandleAgentAction"); }
  void HandleAgentFinish(const lang::Context&, const schema::AgentFinish&) override { Add("HandleAgentFinish"); }
  void HandleChainEnd(const lang::Context&, const std::map<std::string, lang::Value>&) override { Add("HandleChainEnd"); }
  void HandleChainError(const lang::Context&, const lang::error&) override { Add("HandleChainError"); }
  void HandleChainStart(const lang::Context&, const std::map<std::string, lang::Value>&) override {
    Add("HandleChainStart");
  }
  void HandleLLMError(const lang::Context&, const lang::error&) override { Add("HandleLLMError"); }
  void HandleLLMGenerateContentEnd(const lang::Context&, const llms::ContentResponse&) override {
    Add("HandleLLMGenerateContentEnd");
  }
  void HandleLLMGenerateContentStart(const lang::Context&, const std::vector<llms::MessageContent>&) override {
    Add("HandleLLMGenerateContentStart");
  }
  void HandleLLMStart(const lang::Context&, const std::vector<std::string>&) override { Add("HandleLLMStart"); }
  void HandleRetrieverEnd(const lang::Context&, std::string_view, const std::vector<schema::Document>&) override {
    Add("HandleRetrieverEnd");
  }
  void HandleRetrieverStart(const lang::Context&, std::string_view) override { Add("HandleRetrieverStart"); }
  void HandleStreamingFunc(const lang::Context&, std::string_view) override { Add("HandleStreamingFunc"); }
  void HandleText(const lang::Context&, std::string_view) override { Add("HandleText"); }
  void HandleToolEnd(const lang::Context&, std::string_view) override { Add("HandleToolEnd"); }
  void HandleToolError(const lang::Context&, const lang::error&) override { Add("HandleToolError"); }
  void HandleToolStart(const lang::Context&, std::string_view) override { Add("HandleToolStart"); }

 private:
  void Add(const char* name) {
    std::lock_guard l(mu_);
    events_.emplace_back(name);
  }
  // Guards events_; both Add and Events take it.
  std::mutex mu_;
  std::vector<std::string> events_;
};

int Parse(const std::string& kind) {
  // Reads standard input to its end before the kind is checked, so an unknown kind also waits for
  // the input to close.
  std::string output(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
  lang::Result<agents::PlanResult> parsed;
  if (kind == "oneshot") {
    agents::OneShotZeroAgent agent;
    // The agent is built directly here, with no model or tools, so its output key is set by hand
    // before parsing.
    agent.OutputKey = "output";
    parsed = agent.ParseOutput(output);
  } else if (kind == "conversational") {
    agents::ConversationalAgent agent;
    agent.OutputKey = "output";
    parsed = agent.ParseOutput(output);
  } else {
    return Usage();
  }
  if (!parsed) return Failed(parsed.error());
  const agents::PlanResult& r = *parsed;
  ParseOut out;
  // A finish takes precedence over any actions.
  if (r.finish) {
    out.Finish = FinishOut{r.finish->ReturnValues, r.finish->Log};
  } else {
    // Only the first action is printed; at() throws if the list is empty instead of reading past
    // it.
    const schema::AgentAction& a = r.actions.at(0);
    out.Action = ActionOut{a.Tool, a.ToolInput, a.Log};
  }
  std::cout << Print(out) << "\n";
  return 0;
}

// Reads the flags, builds model, tools and executor around one recorder, then runs the input once.
// Flags and INPUT may come in any order, and a repeated flag keeps its last value.
int Run(const std::vector<std::string>& args) {
  std::string base_url, type, tool_list = "calculator", input;
  // Optional, so that an empty error text given on the command line still installs a handler,
  // while a missing flag does not.
  std::optional<std::string> error_text;
  std::optional<int> max_iterations;
  bool have_input = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    bool flag = a == "--base-url" || a == "--type" || a == "--max-iterations" || a == "--tools" ||
                a == "--parser-error-text";
    if (flag) {
      if (i + 1 >= args.size()) return Usage();
      // The next argument is taken as the value whatever it looks like: "--type --tools" sets the
      // type to "--tools".
      const std::string& v = args[++i];
      if (a == "--base-url") base_url = v;
      if (a == "--type") type = v;
      if (a == "--tools") tool_list = v;
      if (a == "--parser-error-text") error_text = v;
      if (a == "--max-iterations") {
        int n = 0;
        auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
        // The whole value must be a number: "5x" stops at the x and is refused, as is an empty
        // value. "-1" parses and is passed on.
        if (ec != std::errc() || p != v.data() + v.size()) return Usage();
        max_iterations = n;
      }
    } else if (!have_input && !a.starts_with("--")) {
      // Only the first argument outside the flags becomes the input; a second one, or an unknown
      // name starting with "--", is a usage error.
      input = a;
      have_input = true;
    } else {
      return Usage();
    }
  }
  // have_input is tracked separately because an empty INPUT is accepted, whereas an empty URL or
  // type is not.
  if (base_url.empty() || type.empty() || !have_input) return Usage();

  auto recorder = std::make_shared<Recorder>();
  auto model = llms::openai::New({llms::openai::WithToken("test"), llms::openai::WithBaseURL(base_url),
                                  llms::openai::WithModel("standin")});
  if (!model) return Failed(model.error());
  tools::Tools list;
  size_t start = 0;
  // For "calculator" the missing comma is clamped to the size 10, start becomes 11 and the loop
  // ends. For "calculator," start is 11, equal to the size, so one more round sees an empty name
  // and gives the usage error. An empty list skips the loop and leaves no tools.
  while (start <= tool_list.size() && !tool_list.empty()) {
    size_t comma = std::min(tool_list.find(',', start), tool_list.size());
    std::string name = tool_list.substr(start, comma - start);
    if (name != "calculator") return Usage();
    auto calc = std::make_shared<tools::Calculator>();
    // Tools report to their own handler, so the recorder must be set here as well as on the
    // executor for tool events to appear.
    calc->CallbacksHandler = recorder;
    list.push_back(calc);
    start = comma + 1;
  }
  std::vector<agents::Option> options = {agents::WithCallbacksHandler(recorder)};
  // Passed on only when given, so the executor otherwise keeps its own default.
  if (max_iterations) options.push_back(agents::WithMaxIterations(*max_iterations));
  if (error_text) {
    // The handler ignores the parser's message and answers with the same fixed text each time.
    options.push_back(agents::WithParserErrorHandler(
        agents::NewParserErrorHandler([text = *error_text](const std::string&) { return text; })));
  }
  // The model is moved out of its result here and must not be used through it afterwards.
  auto executor = agents::Initialize(std::make_shared<llms::openai::LLM>(std::move(*model)), list, type, options);
  if (!executor) return Failed(executor.error());
  auto answer = chains::Run(lang::Background(), **executor, lang::Value(input), {});
  if (!answer) return Failed(answer.error());
  // Events are read once the run has returned; a failed run prints only its error.
  RunOut out{recorder->Events(), *answer};
  std::cout << Print(out) << "\n";
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // Help is answered before any argument is checked.
  if (probes::HelpAsked(argc, argv)) return probes::PrintHelp(kProbeUsage);
  std::vector<std::string> args(argv + 1, argv + argc);
  // parse takes exactly one kind; any other argument count falls through to the usage error.
  if (args.size() == 2 && args[0] == "parse") return Parse(args[1]);
  // Drops the word "run", so Run sees only flags and the input.
  if (!args.empty() && args[0] == "run") return Run({args.begin() + 1, args.end()});
  return Usage();
}
