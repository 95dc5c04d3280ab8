import { assistantRoutes, type AssistantRecord } from "../../../api/assistant_admin";
import { descriptionColumn, descriptionField, enabledColumn, enabledField, nameField, typeColumn, typeField } from "../records/common";
import type { RecordType } from "../records/types";
import { createElement } from "react";
import { ShareButton } from "../sharing/ShareDialog";
import { CloneButton } from "./CloneButton";

const isType = (kind: string) => (a: Record<string, unknown>) => a.type === kind;
// The server's defaults come first, so a new record shows what it will get.
const reportFormats = ["markdown", "html", "pdf"] as const;
const searchEngines = ["duckduckgo", "wikipedia", "tavily"] as const;

export const assistantType: RecordType<AssistantRecord> = {
  key: "assistants",
  title: "admin.assistants.title",
  many: "admin.assistants.many",
  singular: "admin.assistants.singular",
  intro: "admin.assistants.intro",
  permission: "ruvo#assistant/create",
  routes: assistantRoutes,
  nameOf: (a) => a.name ?? "",
  blank: () => ({
    name: "",
    type: "simple",
    enabled: true,
    datasource: { enabled: false, ids: [], visible: true },
    mcp_servers: { enabled: false, ids: [] },
  }),
  columns: [typeColumn("admin.assistants.types"), descriptionColumn, enabledColumn],
  fields: [
    nameField,
    descriptionField,
    typeField(["simple", "deep_think", "deep_research"], (type) => `admin.assistants.types.${type}`),
    enabledField,
    {
      path: "answering_model.provider_id",
      label: "admin.assistants.modelProvider",
      kind: "reference",
      reference: { to: "model_provider" },
      errorKeys: ["answering_model"],
    },
    {
      path: "answering_model.name",
      label: "admin.assistants.modelName",
      kind: "model",
      model: { providerPath: "answering_model.provider_id", type: "language" },
    },
    { path: "role_prompt", label: "admin.assistants.rolePrompt", kind: "textarea" },
    { path: "chat_settings.greeting_message", label: "admin.assistants.greeting", kind: "textarea" },
    { path: "datasource.enabled", label: "admin.assistants.searchDatasources", kind: "checkbox" },
    {
      path: "datasource.ids",
      label: "admin.assistants.datasourceIds",
      kind: "reference",
      reference: { to: "datasource", multiple: true, all: true },
      when: (a) => (a.datasource as { enabled?: boolean } | undefined)?.enabled === true,
    },
    { path: "mcp_servers.enabled", label: "admin.assistants.useMcp", kind: "checkbox" },
    {
      path: "mcp_servers.ids",
      label: "admin.assistants.mcpIds",
      kind: "reference",
      reference: { to: "mcp_server", multiple: true, all: true },
      when: (a) => (a.mcp_servers as { enabled?: boolean } | undefined)?.enabled === true,
    },
    {
      path: "config.report_format",
      label: "admin.assistants.reportFormat",
      kind: "select",
      required: true,
      options: reportFormats.map((value) => ({ value, label: `admin.assistants.reportFormats.${value}` as const })),
      when: isType("deep_research"),
    },
    {
      path: "config.external_search.engine",
      label: "admin.assistants.searchEngine",
      kind: "select",
      required: true,
      hint: "admin.assistants.searchEngineHint",
      options: searchEngines.map((value) => ({ value, label: `admin.assistants.searchEngines.${value}` as const })),
      when: isType("deep_research"),
    },
    { path: "config", label: "admin.assistants.researchConfig", kind: "json", when: isType("deep_research") },
    { path: "config", label: "admin.assistants.thinkConfig", kind: "json", when: isType("deep_think") },
  ],
  canDelete: (a) => !a.builtin,
  Details: ({ record, id }) =>
    createElement(
      "div",
      { className: "row details" },
      createElement(ShareButton, { resourceType: "assistant", resourceId: id, name: record.name || id }),
      createElement(CloneButton, { id }),
    ),
};
