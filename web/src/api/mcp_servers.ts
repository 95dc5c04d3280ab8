// MCP servers: tool servers reached over stdio, SSE or streamable HTTP.
import { recordRoutes } from "./admin_records";

export interface McpServer {
  id?: string;
  name?: string;
  description?: string;
  icon?: string;
  type?: "stdio" | "sse" | "streamable_http" | string;
  category?: string;
  tags?: string[];
  enabled?: boolean;
  config?: {
    command?: string;
    args?: string[];
    env?: Record<string, string>;
    url?: string;
    headers?: Record<string, string>;
    [key: string]: unknown;
  };
}

/** /mcp_server/ — search hits carry no config; a read masks the secrets in it. */
export const mcpServerRoutes = recordRoutes<McpServer>("/mcp_server/");
