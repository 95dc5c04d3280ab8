// File: api.h
// The management routes of model providers ("/model_provider/") and MCP
// servers ("/mcp_server/"): create, read, update, delete and search, each
// with its permission key, keeping the shared caches of both records in
// step after every successful write.
//
//   llm::RegisterRoutes();    // by the program module, once
//
// Single-record reads show a provider's `api_key` and the values of an MCP
// server's `config.env` as "***"; an update that sends "***" back keeps the
// stored value; searches leave `api_key` and `config` out entirely. MCP
// servers of type "stdio" name a command that the server runs, so only an
// administrator may create or change one. Handlers run on the web server's
// threads and keep no state.
#pragma once

namespace modules::llm {

// The ten permission keys, the two search keys of the role "widget" and the
// thirteen routes. Later calls do nothing.
void RegisterRoutes();

}  // namespace modules::llm
