import { mcpServerRoutes, type McpServer } from "../../../api/mcp_servers";
import { descriptionColumn, descriptionField, enabledColumn, enabledField, nameField, typeColumn, typeField } from "../records/common";
import type { RecordType } from "../records/types";
import { configForTransport } from "./transport";

const over = (...kinds: string[]) => (s: Record<string, unknown>) => kinds.includes(String(s.type ?? ""));

export const mcpServerType: RecordType<McpServer> = {
  key: "mcp-servers",
  title: "admin.mcpServers.title",
  many: "admin.mcpServers.many",
  singular: "admin.mcpServers.singular",
  intro: "admin.mcpServers.intro",
  permission: "ruvo#mcp_server/create",
  routes: mcpServerRoutes,
  nameOf: (s) => s.name ?? "",
  blank: () => ({ name: "", type: "streamable_http", enabled: true, config: {} }),
  columns: [typeColumn("admin.mcpServers.types"), descriptionColumn, enabledColumn],
  fields: [
    nameField,
    descriptionField,
    typeField(["streamable_http", "sse", "stdio"], (type) => `admin.mcpServers.types.${type}`),
    enabledField,
    { path: "config.url", label: "admin.mcpServers.url", kind: "url", when: over("sse", "streamable_http") },
    { path: "config.headers", label: "admin.mcpServers.headers", kind: "json", hint: "admin.mcpServers.mapHint", when: over("sse", "streamable_http") },
    { path: "config.command", label: "admin.mcpServers.command", kind: "text", when: over("stdio"), errorKeys: ["stdio"] },
    { path: "config.args", label: "admin.mcpServers.args", kind: "list", when: over("stdio") },
    { path: "config.env", label: "admin.mcpServers.env", kind: "json", hint: "admin.mcpServers.mapHint", when: over("stdio") },
    { path: "category", label: "admin.fields.category", kind: "text" },
  ],
  // The server replaces the stored settings with the ones sent.
  toBody: (s) => ({ ...s, config: configForTransport(s.type, s.config) }),
};
