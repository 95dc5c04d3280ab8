import { embedSnippet, integrationRoutes, type Integration } from "../../../api/integrations";
import { useI18n } from "../../../i18n";
import { descriptionField, enabledColumn, enabledField, nameField, typeColumn, typeField } from "../records/common";
import { CopyField } from "../records/CopyField";
import type { RecordType } from "../records/types";
import { WidgetPreview } from "./WidgetPreview";

function EmbedPanel({ id, record }: { id: string; record: Integration }) {
  const { t } = useI18n();
  return (
    <section className="card details" aria-labelledby="embed-title">
      <h2 id="embed-title">{t("admin.integrations.embed")}</h2>
      <p className="muted">{record.enabled ? t("admin.integrations.embedHint") : t("admin.integrations.embedDisabled")}</p>
      <CopyField label={t("admin.integrations.snippet")} value={embedSnippet(window.location.origin, id)} multiline />
    </section>
  );
}

function IntegrationDetails({ id, record }: { id: string; record: Integration }) {
  return (
    <>
      <EmbedPanel id={id} record={record} />
      <WidgetPreview id={id} />
    </>
  );
}

const guestOn = (i: Record<string, unknown>) => (i as Integration).guest?.enabled === true;

const moduleOn = (name: "search" | "ai_chat") => (i: Record<string, unknown>) =>
  (i as Integration).enabled_module?.[name]?.enabled === true;

export const integrationType: RecordType<Integration> = {
  key: "integrations",
  title: "admin.integrations.title",
  many: "admin.integrations.many",
  singular: "admin.integrations.singular",
  intro: "admin.integrations.intro",
  permission: "ruvo#integration/create",
  routes: integrationRoutes,
  nameOf: (i) => i.name ?? "",
  blank: () => ({
    name: "",
    type: "searchbox",
    enabled: true,
    cors: { enabled: true, allowed_origins: [] },
    guest: { enabled: false },
    enabled_module: { search: { enabled: true, datasource: ["*"] }, ai_chat: { enabled: false } },
    appearance: { theme: "auto", language: "en-US" },
  }),
  columns: [typeColumn("admin.integrations.types"), enabledColumn],
  fields: [
    nameField,
    descriptionField,
    typeField(["searchbox", "modal", "fullscreen", "page"], (type) => `admin.integrations.types.${type}`),
    enabledField,
    { path: "enabled_module.search.enabled", label: "admin.integrations.search", kind: "checkbox" },
    {
      path: "enabled_module.search.datasource",
      label: "admin.integrations.datasources",
      kind: "reference",
      reference: { to: "datasource", multiple: true, all: true },
      when: moduleOn("search"),
    },
    { path: "enabled_module.search.placeholder", label: "admin.integrations.placeholder", kind: "text", when: moduleOn("search") },
    { path: "enabled_module.ai_chat.enabled", label: "admin.integrations.chat", kind: "checkbox" },
    {
      path: "enabled_module.ai_chat.assistants",
      label: "admin.integrations.assistants",
      kind: "reference",
      reference: { to: "assistant", multiple: true },
      when: moduleOn("ai_chat"),
    },
    { path: "cors.enabled", label: "admin.integrations.cors", kind: "checkbox" },
    { path: "cors.allowed_origins", label: "admin.integrations.origins", kind: "list", hint: "admin.integrations.originsHint", errorKeys: ["origin", "allowed_origins"] },
    { path: "guest.enabled", label: "admin.integrations.guest", kind: "checkbox", hintFor: (i) => (guestOn(i) ? "admin.integrations.guestHint" : "admin.integrations.guestOff") },
    {
      path: "guest.run_as",
      label: "admin.integrations.runAs",
      kind: "reference",
      reference: { to: "user" },
      required: true,
      hint: "admin.integrations.runAsHint",
      errorKeys: ["run_as"],
      when: guestOn,
    },
    {
      path: "appearance.theme",
      label: "admin.integrations.theme",
      kind: "select",
      options: [
        { value: "auto", label: "admin.integrations.themes.auto" },
        { value: "light", label: "admin.integrations.themes.light" },
        { value: "dark", label: "admin.integrations.themes.dark" },
      ],
    },
    {
      path: "appearance.language",
      label: "admin.integrations.language",
      kind: "select",
      options: [
        { value: "en-US", label: "English", literal: true },
        { value: "zh-CN", label: "中文", literal: true },
      ],
    },
  ],
  Details: IntegrationDetails,
};
