// The settings each transport of an MCP server reads. A server switched to
// another transport clears the settings of the old one, so a stdio server
// keeps no address or headers (which may carry credentials) and an HTTP
// server no command. They are sent as null: the store merges an update into
// the stored record, so a member left out would stay.
import type { McpServer } from "../../../api/mcp_servers";

const stdioKeys = ["command", "args", "env"];
const httpKeys = ["url", "headers"];

export function configForTransport(type: string | undefined, config: McpServer["config"]): McpServer["config"] {
  if (!config) return config;
  const foreign = type === "stdio" ? httpKeys : type === "sse" || type === "streamable_http" ? stdioKeys : [];
  return Object.fromEntries(Object.entries(config).map(([key, value]) => [key, foreign.includes(key) ? null : value]));
}
