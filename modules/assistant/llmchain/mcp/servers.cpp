/*
 * Turns a stored server record into a started client. The record's type selects the branch, which
 * decodes the config into that type's settings, builds the client and passes it to Started. Each
 * failing step returns an error with its own prefix, so the text tells whether the config, the
 * construction or the start went wrong.
 */
#include "modules/assistant/llmchain/mcp/servers.h"

#include <string>

#include "framework/core/lang/format.h"
#include "framework/core/lang/json.h"
#include "framework/core/lang/without_cancel.h"
#include "framework/core/util/http/request.h"

namespace modules::assistant::llmchain::mcp {

namespace {

// The record's "config" (any JSON value) read as the settings of its type.
template <class T>
lang::Result<T> Convert(const lang::Value& config) {
  // Goes through JSON text, so a config that does not fit T fails in Decode instead of being read
  // field by field here.
  std::string text;
  if (lang::error err = lang::json::Write(text, config)) return lang::Fail(err);
  T out;
  if (lang::error err = lang::json::Decode(text, out)) return lang::Fail(err);
  return out;
}

lang::Result<std::shared_ptr<Client>> Started(std::shared_ptr<Client> client, const lang::Context& ctx) {
  if (lang::error err = client->Start(ctx)) {
    // Close comes before the error is returned, so whatever the start had set going is ended.
    client->Close();
    return lang::Fail(lang::Errorf("start client fail: %v", err));
  }
  return client;
}

}  // namespace

lang::Result<std::shared_ptr<Client>> NewClientForServer(const lang::Context& replyCtx,
                                                         const core::MCPServer& server) {
  if (server.Type == "stdio") {
    auto cfg = Convert<core::StdioConfig>(server.Config);
    if (!cfg) return lang::Fail(lang::Errorf("convert from json fail: %v", cfg.error()));
    std::vector<std::string> env;
    // One text per variable: the name LANG with the value C becomes "LANG=C".
    for (const auto& [name, value] : cfg->Env) env.push_back(lang::Sprintf("%v=%v", name, value));
    auto client = NewStdioMCPClient(cfg->Command, cfg->Args, std::move(env));
    if (!client) return lang::Fail(lang::Errorf("NewStdioMCPClient fail: %v", client.error()));
    return Started(std::move(*client), replyCtx);
  }
  if (server.Type == "sse") {
    auto cfg = Convert<core::SSEConfig>(server.Config);
    if (!cfg) return lang::Fail(lang::Errorf("convert from json fail: %v", cfg.error()));
    auto client = NewSSEMCPClient(cfg->URL);
    if (!client) return lang::Fail(lang::Errorf("NewSSEMCPClient fail: %v", client.error()));
    // The stream must outlive the reply's cancellation only until Close; its
    // start is still bounded, so a server that never names its endpoint
    // cannot hold the reply.
    auto [ctx, cancel] = lang::WithTimeout(lang::WithoutCancel(replyCtx), kStartTimeout);
    auto started = Started(std::move(*client), ctx);
    // Releases the timer once the start is over, whether it succeeded or not. SSETransport reads
    // its stream under its own context, so a started stream goes on.
    cancel();
    return started;
  }
  if (server.Type == "streamable_http") {
    auto cfg = Convert<core::StreamableHttpConfig>(server.Config);
    if (!cfg) return lang::Fail(lang::Errorf("convert from json fail: %v", cfg.error()));
    // Checked here because this transport's start contacts nobody and would accept a bad URL.
    if (!framework::core::util::http::IsValidURL(cfg->URL)) {
      return lang::Fail(lang::Errorf("invalid url: %v", cfg->URL));
    }
    auto client = NewStreamableHttpClient(cfg->URL);
    if (!client) return lang::Fail(lang::Errorf("NewStreamableHttpClient fail: %v", client.error()));
    return Started(std::move(*client), replyCtx);
  }
  // The type is matched exactly, so "SSE" in capitals ends here as "invalid type: SSE".
  return lang::Fail(lang::Errorf("invalid type: %v", server.Type));
}

}  // namespace modules::assistant::llmchain::mcp
