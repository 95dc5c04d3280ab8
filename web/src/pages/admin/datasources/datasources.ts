import { Fragment, createElement } from "react";
import { datasourceRoutes, type DatasourceRecord } from "../../../api/datasource_admin";
import { OnOff, ReferenceName } from "../records/cells";
import { descriptionField, enabledColumn, nameField } from "../records/common";
import type { RecordType } from "../records/types";
import { ConnectorPart } from "./ConnectorPart";
import { WebhookPart } from "./WebhookPart";
import { SyncPanel } from "./SyncPanel";
import { SyncBadge } from "./SyncState";

export const datasourceType: RecordType<DatasourceRecord> = {
  key: "datasources",
  title: "admin.datasources.title",
  many: "admin.datasources.many",
  singular: "admin.datasources.singular",
  intro: "admin.datasources.intro",
  permission: "ruvo#datasource/create",
  routes: datasourceRoutes,
  nameOf: (d) => d.name ?? "",
  blank: () => ({
    name: "",
    type: "connector",
    enabled: true,
    connector: { id: "", config: {} },
    sync: { enabled: true, interval: "1h" },
    webhook: { enabled: false },
  }),
  columns: [
    { label: "admin.datasources.connector", render: (d) => createElement(ReferenceName, { to: "connector", id: d.connector?.id }) },
    { label: "admin.datasources.syncEnabled", render: (d) => createElement(OnOff, { on: d.sync?.enabled }) },
    { label: "admin.datasources.syncState.status", render: (d) => createElement(SyncBadge, { id: d.id }) },
    enabledColumn,
  ],
  fields: [
    nameField,
    descriptionField,
    { path: "enabled", label: "admin.fields.enabled", kind: "checkbox", hint: "admin.datasources.enabledHint" },
    { path: "sync.enabled", label: "admin.datasources.syncEnabled", kind: "checkbox" },
    { path: "sync.interval", label: "admin.datasources.interval", kind: "text", hint: "admin.datasources.intervalHint" },
    // Messages about the connector land beside its picker.
    { path: "connector.id", label: "admin.datasources.connectorType", kind: "text", errorKeys: ["connector", "datasource"], when: () => false },
    { path: "webhook.secret", label: "admin.webhook.secret", kind: "secret", errorKeys: ["webhook"], when: () => false },
    { path: "enrichment_pipeline", label: "admin.webhook.definition", kind: "json", errorKeys: ["pipeline", "processor"], when: () => false },
  ],
  FormPart: (props) => createElement(Fragment, null, createElement(ConnectorPart, props), createElement(WebhookPart, props)),
  Details: SyncPanel,
};
