// mcp_probe: one MCP server reached through the MCP client and its adapter.
//
//   mcp_probe --stdio CMD [ARG...] list | call NAME JSON
//   mcp_probe --sse URL            list | call NAME JSON
//   mcp_probe --http URL           list | call NAME JSON
//
// `list` prints one "NAME\tDESCRIPTION" line per tool of the first page (line
// breaks inside a description become blanks); `call` prints the tool's text
// answer. A failure prints its error text and exits 1; a usage error exits 2.
#include <iostream>
#include <string>
#include <vector>

#include "framework/core/lang/context.h"
#include "modules/assistant/llmchain/mcp/adapter.h"
#include "modules/assistant/llmchain/mcp/client.h"
#include "tests/probes/probe_help.h"

// What the probe prints on a usage error and for --help.
constexpr const char* kProbeUsage =
    "usage: mcp_probe --stdio CMD [ARG...] | --sse URL | --http URL (list | call NAME JSON)\n";

namespace mcp = modules::assistant::llmchain::mcp;
namespace lang = framework::core::lang;

namespace {

int Usage() {
  std::cerr << kProbeUsage;
  return 2;
}

int PrintFailure(const lang::error& err) {
  std::cout << err.Error() << "\n";
  return 1;
}

std::string OneLine(std::string s) {
  for (char& c : s) {
    if (c == '\n' || c == '\r' || c == '\t') c = ' ';
  }
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  if (probes::HelpAsked(argc, argv)) return probes::PrintHelp(kProbeUsage);
  std::vector<std::string> args(argv + 1, argv + argc);
  // The action is at the end, so a stdio command may take any arguments.
  bool list = false;
  std::string name, input;
  size_t end = args.size();
  if (end >= 1 && args[end - 1] == "list") {
    list = true;
    end -= 1;
  } else if (end >= 3 && args[end - 3] == "call") {
    name = args[end - 2];
    input = args[end - 1];
    end -= 3;
  } else {
    return Usage();
  }
  if (end < 2) return Usage();
  const std::string& mode = args[0];
  lang::Result<std::shared_ptr<mcp::Client>> client;
  if (mode == "--stdio") {
    client = mcp::NewStdioMCPClient(args[1], std::vector<std::string>(args.begin() + 2, args.begin() + end), {});
  } else if (mode == "--sse" && end == 2) {
    client = mcp::NewSSEMCPClient(args[1]);
  } else if (mode == "--http" && end == 2) {
    client = mcp::NewStreamableHttpClient(args[1]);
  } else {
    return Usage();
  }
  if (!client) return PrintFailure(client.error());
  // A stdio child lives as long as the context its client starts with; an
  // SSE client only waits for its endpoint within it.
  auto [ctx, cancel] = lang::WithTimeout(lang::Background(), mcp::kCallTimeout);
  lang::error started = (*client)->Start(mode == "--stdio" ? lang::Background() : ctx);
  cancel();
  if (started) return PrintFailure(started);

  auto adapter = mcp::MCPAdapter::New(*client);
  if (!adapter) return PrintFailure(adapter.error());
  if (list) {
    auto [lctx, lcancel] = lang::WithTimeout(lang::Background(), mcp::kCallTimeout);
    auto tools = (*client)->ListTools(lctx);
    lcancel();
    if (!tools) return PrintFailure(lang::Errorf("list tools: %w", tools.error()));
    for (const mcp::ToolInfo& t : tools->Tools) std::cout << t.Name << "\t" << OneLine(t.Description) << "\n";
    return 0;
  }
  auto tools = adapter->Tools();
  if (!tools) return PrintFailure(tools.error());
  for (const auto& tool : *tools) {
    if (tool->Name() != name) continue;
    auto out = tool->Call(lang::Background(), input);
    if (!out) return PrintFailure(out.error());
    std::cout << *out << "\n";
    return 0;
  }
  std::cout << "no tool named " << name << "\n";
  return 1;
}
