/*
 * Builds two tool-using agents around a language model and turns the model's replies into either
 * tool actions or a final answer. The factories apply the caller's options over default prompt
 * texts, list the tools in the prompt and hand the result to an LLM chain. On each planning step
 * the shared Plan writes the earlier steps into the scratchpad, runs the chain and passes the
 * reply to the agent's own ParseOutput. The labels in the prompt texts, the stop words, the
 * scratchpads and the parsers form one protocol, so a label changed in one place must be changed
 * in the others.
 */
#include "quillmesh/agents/agents.h"

#include <re2/re2.h>

#include <algorithm>

#include "framework/core/lang/format.h"
#include "framework/core/lang/strings.h"
#include "framework/core/util/strings.h"
#include "quillmesh/chains/llm_chain.h"

namespace quillmesh::agents {

namespace util = framework::core::util;

// Each error lives in a function-local static, created on the first call. Later calls return the
// same object, and initialisers in other source files can use it without depending on their order.
const lang::error& ErrExecutorInputNotString() {
  static const lang::error e = lang::NewError("input to executor not string");
  return e;
}
const lang::error& ErrAgentNoReturn() {
  static const lang::error e = lang::NewError("no actions or finish was returned by the agent");
  return e;
}
const lang::error& ErrNotFinished() {
  static const lang::error e = lang::NewError("agent not finished before max iterations");
  return e;
}
const lang::error& ErrUnknownAgentType() {
  static const lang::error e = lang::NewError("unknown agent type");
  return e;
}
const lang::error& ErrUnableToParseOutput() {
  static const lang::error e = lang::NewError("unable to parse agent output");
  return e;
}

std::shared_ptr<ParserErrorHandler> NewParserErrorHandler(std::function<std::string(const std::string&)> formatter) {
  auto h = std::make_shared<ParserErrorHandler>();
  h->Formatter = std::move(formatter);
  return h;
}

// An option is a closure that changes nothing until AgentDefaults runs it on the Options being
// built.
Option WithMaxIterations(int n) {
  return [n](Options& o) { o.maxIterations = n; };
}
// Replaces the whole closing part of the prompt, so a new suffix has to bring its own {{.input}}
// and {{.agent_scratchpad}}. The text is copied out of the closure, so one option can serve
// several agents.
Option WithPromptSuffix(std::string suffix) {
  return [suffix = std::move(suffix)](Options& o) { o.promptSuffix = suffix; };
}
Option WithMemory(std::shared_ptr<schema::Memory> memory) {
  return [memory = std::move(memory)](Options& o) { o.memory = memory; };
}
Option WithCallbacksHandler(std::shared_ptr<callbacks::Handler> handler) {
  return [handler = std::move(handler)](Options& o) { o.callbacksHandler = handler; };
}
Option WithParserErrorHandler(std::shared_ptr<ParserErrorHandler> handler) {
  return [handler = std::move(handler)](Options& o) { o.errorHandler = handler; };
}

namespace {

constexpr std::string_view kOneShotPrefix =
    "Answer the following questions as best you can. You have access to the following tools:\n"
    "\n"
    "{{.tool_descriptions}}";

// "Action:", "Action Input:" and "Final Answer:" are the labels OneShotZeroAgent::ParseOutput
// searches for, and "Observation:" is where Plan stops the model.
constexpr std::string_view kOneShotFormatInstructions =
    "Use the following format:\n"
    "\n"
    "Question: the input question you must answer\n"
    "Thought: you should always think about what to do\n"
    "Action: the action to take, should be one of [ {{.tool_names}} ]\n"
    "Action Input: the input to the action\n"
    "Observation: the result of the action\n"
    "... (this Thought/Action/Action Input/Observation can repeat N times)\n"
    "Thought: I now know the final answer\n"
    "Final Answer: the final answer to the original input question";

// The scratchpad comes last, so the model continues right after the latest observation.
constexpr std::string_view kOneShotSuffix =
    "Begin!\n"
    "\n"
    "Question: {{.input}}\n"
    "{{.agent_scratchpad}}";

constexpr std::string_view kConversationalPrefix =
    "Assistant is a large language model made to help with a wide range of tasks, from answering simple "
    "questions to giving in-depth explanations and discussions on many topics. As a language model, Assistant "
    "writes human-like text from the input it receives, so that it can hold natural conversations and give "
    "replies that are coherent and relevant to the topic at hand.\n"
    "\n"
    "Assistant keeps learning and improving. It can take in and understand large amounts of text and use that "
    "knowledge to give accurate and informative answers to many kinds of questions. It can also write text of "
    "its own from the input it receives, to discuss, explain and describe a wide range of topics.\n"
    "\n"
    "Overall, Assistant is a powerful tool that can help with many tasks and give valuable insight and "
    "information on many topics. Whether you need help with a specific question or just want to have a "
    "conversation about a particular topic, Assistant is here to help.\n"
    "\n"
    "TOOLS:\n"
    "------\n"
    "\n"
    "Assistant has access to the following tools:\n"
    "\n"
    "{{.tool_descriptions}}\n";

// Here "AI:" marks the final reply, where the one-shot format uses "Final Answer:";
// ConversationalAgent::ParseOutput relies on it.
constexpr std::string_view kConversationalFormatInstructions =
    "To use a tool, please use the following format:\n"
    "\n"
    "Thought: Do I need to use a tool? Yes\n"
    "Action: the action to take, should be one of [{{.tool_names}}]\n"
    "Action Input: the input to the action\n"
    "Observation: the result of the action\n"
    "\n"
    "When you have a response to say to the Human, or if you do not need to use a tool, you MUST use the format:\n"
    "\n"
    "Thought: Do I need to use a tool? No\n"
    "AI: [your response here]\n";

// The text ends in "Thought:" and the scratchpad, which is why ConversationalAgent::Scratchpad
// closes with a fresh "Thought:" once there are steps.
constexpr std::string_view kConversationalSuffix =
    "Begin!\n"
    "\n"
    "Previous conversation history:\n"
    "{{.history}}\n"
    "\n"
    "New input: {{.input}}\n"
    "\n"
    "Thought:{{.agent_scratchpad}}";

// The defaults are set before the options run, so an option can replace any of them; when two
// options set the same field, the later one wins.
Options AgentDefaults(std::string_view prefix, std::string_view format, std::string_view suffix,
                      const std::vector<Option>& options) {
  Options o;
  o.outputKey = "output";
  o.promptPrefix = std::string(prefix);
  o.formatInstructions = std::string(format);
  o.promptSuffix = std::string(suffix);
  for (const Option& opt : options) opt(o);
  return o;
}

std::shared_ptr<prompts::PromptTemplate> BuildPrompt(const Options& o, const tools::Tools& tools, bool history) {
  // A prompt supplied by the caller is used as it stands: the tool names, descriptions and history
  // are not filled in, and the prefix, format and suffix are ignored.
  if (!o.prompt.Template.empty()) return std::make_shared<prompts::PromptTemplate>(o.prompt);
  auto p = std::make_shared<prompts::PromptTemplate>(prompts::NewPromptTemplate(
      o.promptPrefix + "\n\n" + o.formatInstructions + "\n\n" + o.promptSuffix, {"input", "agent_scratchpad"}));
  std::string names, descriptions;
  // Two tools named search and calc give the names "search, calc" and one "- name: description"
  // line each. With no tools both texts stay empty.
  for (const auto& t : tools) {
    if (!names.empty()) names += ", ";
    names += t->Name();
    descriptions += lang::Sprintf("- %s: %s\n", t->Name(), t->Description());
  }
  p->PartialVariables["tool_names"] = names;
  p->PartialVariables["tool_descriptions"] = descriptions;
  // The history is not among the declared inputs, so it gets an empty partial value to give its
  // placeholder something to render.
  if (history) p->PartialVariables["history"] = "";
  return p;
}

template <class A>
std::shared_ptr<A> MakeAgent(std::shared_ptr<llms::Model> model, tools::Tools tools, const Options& o, bool history) {
  auto agent = std::make_shared<A>();
  // The prompt must be built while `tools` still holds its entries; they are moved into the agent
  // only afterwards.
  agent->Chain = chains::NewLLMChain(std::move(model), BuildPrompt(o, tools, history),
                                     {chains::WithCallback(o.callbacksHandler)});
  agent->Tools = std::move(tools);
  agent->OutputKey = o.outputKey;
  agent->CallbacksHandler = o.callbacksHandler;
  return agent;
}

// The piece after the last occurrence of `sep`.
std::string_view AfterLast(std::string_view s, std::string_view sep) {
  // The caller must already know that `sep` occurs, since rfind would otherwise give npos; both
  // parsers test with find first. Taking the last match turns "AI: a AI: b" into " b".
  size_t at = s.rfind(sep);
  return s.substr(at + sep.size());
}

// The answer goes under the agent's output key, while Log keeps the complete reply, including the
// reasoning before the answer.
PlanResult Finish(const std::string& key, std::string answer, const std::string& output) {
  PlanResult r;
  schema::AgentFinish f;
  f.ReturnValues[key] = lang::Value(std::move(answer));
  f.Log = output;
  r.finish = std::move(f);
  return r;
}

// Name and input are trimmed because the patterns may capture surrounding blanks. Log keeps the
// untouched reply, which Scratchpad later replays to the model.
PlanResult Action(std::string tool, std::string input, const std::string& output) {
  PlanResult r;
  schema::AgentAction a;
  a.Tool = util::TrimSpaces(tool);
  a.ToolInput = util::TrimSpaces(input);
  a.Log = output;
  r.actions.push_back(std::move(a));
  return r;
}

// Wraps the shared kind and carries the raw reply, so a caller can recognise the case and still
// see what the model said.
lang::Result<PlanResult> Unparsable(const std::string& output) {
  return lang::Fail(lang::Errorf("%w: %s", ErrUnableToParseOutput(), output));
}

}  // namespace

// Plan fills the scratchpad itself, so it is taken out of the keys a caller is asked to provide.
std::vector<std::string> ReActAgent::GetInputKeys() const {
  std::vector<std::string> keys = Chain->GetInputKeys();
  std::erase(keys, std::string("agent_scratchpad"));
  return keys;
}

// Runs one round of reasoning and returns the model's next move; it does not run tools. A chain
// failure is passed on unchanged, and the parser never sees it.
lang::Result<PlanResult> ReActAgent::Plan(const lang::Context& ctx, const std::vector<schema::AgentStep>& steps,
                                          const std::map<std::string, std::string>& inputs,
                                          const std::vector<chains::ChainCallOption>& options) {
  chains::Values full;
  for (const auto& [k, v] : inputs) full[k] = lang::Value(v);
  // Set after the inputs are copied, so an input of the same name cannot replace the real record
  // of steps.
  full["agent_scratchpad"] = lang::Value(Scratchpad(steps));
  llms::StreamingFunc stream;
  if (CallbacksHandler) {
    // The closure holds its own shared pointer, which keeps the handler alive for as long as the
    // stream function exists. Without a handler the function stays empty.
    stream = [handler = CallbacksHandler](const lang::Context& c, std::string_view chunk) {
      handler->HandleStreamingFunc(c, chunk);
      return lang::error();
    };
  }
  // Stops the model before it writes an observation of its own; the text after that label has to
  // come from the tool. The second form covers a label indented by a tab.
  std::vector<chains::ChainCallOption> opts = {chains::WithStopWords({"\nObservation:", "\n\tObservation:"}),
                                               chains::WithStreamingFunc(stream)};
  opts.insert(opts.end(), options.begin(), options.end());
  auto output = chains::Predict(ctx, *Chain, full, opts);
  if (!output) return lang::Fail(output.error());
  return ParseOutput(*output);
}

// Replays each step as the model's full reply followed by the tool's result. A reply R with result
// 4 becomes "\nR\nObservation: 4\n", and no steps give an empty text.
std::string OneShotZeroAgent::Scratchpad(const std::vector<schema::AgentStep>& steps) const {
  std::string out;
  for (const schema::AgentStep& s : steps) out += "\n" + s.Action.Log + "\nObservation: " + s.Observation + "\n";
  return out;
}

// Tries the exact final label, then looser wordings, then an action, and fails if none fits. A
// reply with both an action and "Final Answer:" therefore counts as finished.
lang::Result<PlanResult> OneShotZeroAgent::ParseOutput(const std::string& output) const {
  if (output.find("Final Answer:") != std::string::npos) {
    return Finish(OutputKey, util::TrimSpaces(AfterLast(output, "Final Answer:")), output);
  }
  // Lowering ASCII letters keeps every byte in its place, so a position found in `lower` is also
  // valid in `output`, from which the answer is cut with its case intact.
  const std::string lower = lang::ToLowerASCII(output);
  // The markers are tried in list order, each at its first occurrence: "The answer is: Paris"
  // reaches the last one and yields "Paris".
  for (std::string_view marker : {"final answer:", "final answer :", "the final answer is:", "the answer is:"}) {
    size_t at = lower.find(marker);
    if (at == std::string::npos) continue;
    std::string candidate = util::TrimSpaces(std::string_view(output).substr(at + marker.size()));
    // If an action line follows the marker, the phrase was part of the reasoning, so the search
    // goes on and the action pattern gets its chance.
    if (lang::ToLowerASCII(candidate).find("\naction:") == std::string::npos) return Finish(OutputKey, candidate, output);
  }
  // The tool name must fit on one line, while (?s) lets the input run over several. "Action:
  // calc\nAction Input: 2+2" gives calc and 2+2, in any letter case.
  static const RE2 kAction(R"((?i)Action:\s*(.+?)\s*Action\s+Input:\s*(?s)(.+))");
  std::string tool, input;
  if (RE2::PartialMatch(output, kAction, &tool, &input)) return Action(tool, input, output);
  return Unparsable(output);
}

std::string ConversationalAgent::Scratchpad(const std::vector<schema::AgentStep>& steps) const {
  // The prompt already ends in "Thought:", so the first round must add nothing.
  if (steps.empty()) return "";
  std::string out;
  for (const schema::AgentStep& s : steps) out += s.Action.Log + "\nObservation: " + s.Observation;
  // Opens the next thought after the last observation, in the same place where the prompt's own
  // "Thought:" stood on the first round.
  return out + "\nThought:";
}

lang::Result<PlanResult> ConversationalAgent::ParseOutput(const std::string& output) const {
  // Tested before the action pattern, so a reply containing "AI:" ends the run even if it also
  // names a tool.
  if (output.find("AI:") != std::string::npos) return Finish(OutputKey, std::string(AfterLast(output, "AI:")), output);
  // Unlike the one-shot pattern this one is case-sensitive and accepts an empty input. The
  // newlines between the two labels are skipped, and (?s) lets the input span lines.
  static const RE2 kAction("Action: (.*?)[\n]*(?s)Action Input: (.*)");
  std::string tool, input;
  if (RE2::PartialMatch(output, kAction, &tool, &input)) return Action(tool, input, output);
  return Unparsable(output);
}

std::shared_ptr<OneShotZeroAgent> NewOneShotAgent(std::shared_ptr<llms::Model> model, tools::Tools tools,
                                                  const std::vector<Option>& options) {
  // All option closures have run by the time MakeAgent reads `o`, so the prompt and the agent's
  // fields come from the same final settings.
  Options o = AgentDefaults(kOneShotPrefix, kOneShotFormatInstructions, kOneShotSuffix, options);
  return MakeAgent<OneShotZeroAgent>(std::move(model), std::move(tools), o, false);
}

std::shared_ptr<ConversationalAgent> NewConversationalAgent(std::shared_ptr<llms::Model> model, tools::Tools tools,
                                                            const std::vector<Option>& options) {
  Options o = AgentDefaults(kConversationalPrefix, kConversationalFormatInstructions, kConversationalSuffix, options);
  // Passes true because the conversational suffix contains {{.history}}, which the one-shot texts
  // do not.
  return MakeAgent<ConversationalAgent>(std::move(model), std::move(tools), o, true);
}

}  // namespace quillmesh::agents
