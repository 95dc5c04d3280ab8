/*
 * Bridges agent tools to a remote tool server. New runs the handshake on a client that is already
 * started, Tools turns the server's listing into tool objects, and a later Call on such an object
 * parses the model's text, sends it through the shared client and reduces the result to one
 * string. Handshake and listing run under contexts of their own, while a call runs under its
 * caller's context; the adapter's timeout limits each of the three.
 */
#include "modules/assistant/llmchain/mcp/adapter.h"

#include "framework/core/lang/cleanup.h"
#include "framework/core/lang/format.h"
#include "framework/core/lang/json.h"
#include "framework/core/lang/log.h"

namespace modules::assistant::llmchain::mcp {

namespace {

// Go's name for a JSON value's kind in its decoder's type errors.
std::string_view JSONKind(const lang::Value& v) {
  if (v.IsList()) return "array";
  if (v.IsString()) return "string";
  if (v.IsBool()) return "bool";
  // Call, the one caller, has already taken out null and plain maps, so a number is what remains
  // here.
  return "number";
}

class mcpTool final : public quillmesh::tools::Tool {
 public:
  mcpTool(std::string name, std::string description, std::string inputSchema, std::shared_ptr<Client> client,
          lang::Duration timeout)
      : name_(std::move(name)),
        description_(std::move(description)),
        inputSchema_(std::move(inputSchema)),
        client_(std::move(client)),
        timeout_(timeout) {}

  std::string Name() const override { return name_; }
  std::string Description() const override { return description_ + "\n The input schema is: " + inputSchema_; }

  lang::Result<std::string> Call(const lang::Context& ctx, std::string_view input) override {
    LOG_DEBUGF("call action: %v, args: %v", name_, input);
    // The new context derives from the caller's, so whichever ends first, the caller's context or
    // timeout_, ends the call. The cleanup below cancels it on every return path, early failures
    // included.
    auto [callCtx, cancel] = lang::WithTimeout(ctx, timeout_);
    lang::Cleanup release([&cancel] { cancel(); });

    auto args = lang::json::Parse(input);
    if (!args) return lang::Fail(lang::Errorf("unmarshal input: %w", args.error()));
    // The input text null counts as no arguments and goes out as {}; a list such as [1,2] is
    // refused before anything is sent.
    if (args->IsNull()) {
      *args = lang::Value::NewMap();
    } else if (!args->IsPlainMap()) {
      return lang::Fail(lang::Errorf("unmarshal input: %w",
                                     lang::Errorf("json: cannot unmarshal %s into Go value of type map[string]interface {}",
                                                  JSONKind(*args))));
    }
    // This copy exists only for the log, so it is built only at debug level. CallTool builds the
    // message that is really sent, which also has an id.
    if (lang::log::Enabled(lang::log::Level::Debug)) {
      lang::Value params = lang::Value::NewMap();
      params.MutableMap()["name"] = name_;
      params.MutableMap()["arguments"] = *args;
      lang::Value request = lang::Value::NewMap();
      request.MutableMap()["method"] = "tools/call";
      request.MutableMap()["params"] = params;
      std::string text;
      (void)lang::json::Write(text, request);
      LOG_DEBUGF("call action: %v, args: %v", name_, text);
    }

    auto result = client_->CallTool(callCtx, name_, *args);
    if (!result) return lang::Fail(lang::Errorf("call the tool: %w", result.error()));
    // The error flag is not looked at: a tool's failure told in text reaches
    // the model as its output.
    if (result->Content.empty()) return lang::Fail(lang::NewError("the tool answered no content"));
    const ContentItem& first = result->Content.front();
    if (first.Type != "text") return lang::Fail(lang::Errorf("the tool answered %q content, not text", first.Type));
    return first.Text;
  }

 private:
  std::string name_;
  std::string description_;
  std::string inputSchema_;
  std::shared_ptr<Client> client_;
  lang::Duration timeout_;
};

}  // namespace

lang::Result<MCPAdapter> MCPAdapter::New(std::shared_ptr<Client> client, lang::Duration timeout) {
  auto [ctx, cancel] = lang::WithTimeout(lang::Background(), timeout);
  auto init = client->Initialize(ctx, InitializeParams{});
  // Cancelled before the result is checked, so the context is released on success and failure
  // alike.
  cancel();
  if (!init) return lang::Fail(lang::Errorf("initialize: %w", init.error()));
  LOG_DEBUGF("Initialized with server name=%s version=%s", init->ServerInfo.Name, init->ServerInfo.Version);
  return MCPAdapter(std::move(client), timeout);
}

lang::Result<quillmesh::tools::Tools> MCPAdapter::Tools() const {
  auto [ctx, cancel] = lang::WithTimeout(lang::Background(), timeout_);
  auto listed = client_->ListTools(ctx);
  cancel();
  if (!listed) return lang::Fail(lang::Errorf("list tools: %w", listed.error()));
  quillmesh::tools::Tools tools;
  for (const ToolInfo& t : listed->Tools) {
    LOG_DEBUGF("tool name:%s, description:%s", t.Name, t.Description);
    // Stays null for a tool without properties, and the description then ends in null. Other
    // schema members, such as required, are not shown.
    lang::Value properties;
    if (t.InputSchema.IsMapLike()) {
      if (const lang::Value* p = t.InputSchema.Find("properties")) properties = *p;
    }
    auto tool = newQuillmeshTool(t.Name, t.Description, properties, client_, timeout_);
    // One tool that cannot be built fails the whole listing; no partial list is returned.
    if (!tool) return lang::Fail(lang::Errorf("new quillmesh tool: %w", tool.error()));
    tools.push_back(std::move(*tool));
  }
  return tools;
}

lang::Result<std::shared_ptr<quillmesh::tools::Tool>> newQuillmeshTool(std::string name, std::string description,
                                                                        const lang::Value& properties,
                                                                        std::shared_ptr<Client> client,
                                                                        lang::Duration timeout) {
  // Written to text once here, so Description only joins strings.
  std::string schema;
  if (lang::error err = lang::json::Write(schema, properties)) {
    return lang::Fail(lang::Errorf("marshal input schema: %w", err));
  }
  return std::make_shared<mcpTool>(std::move(name), std::move(description), std::move(schema), std::move(client),
                                   timeout);
}

}  // namespace modules::assistant::llmchain::mcp
