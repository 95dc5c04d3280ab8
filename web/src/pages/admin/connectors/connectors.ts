import { createElement } from "react";
import { connectorRoutes, type ConnectorRecord } from "../../../api/connectors";
import { OnOff, Short } from "../records/cells";
import { descriptionField, nameField } from "../records/common";
import type { RecordType } from "../records/types";

export const connectorType: RecordType<ConnectorRecord> = {
  key: "connectors",
  title: "admin.connectors.title",
  many: "admin.connectors.many",
  singular: "admin.connectors.singular",
  intro: "admin.connectors.intro",
  permission: "ruvo#connector/create",
  routes: connectorRoutes,
  nameOf: (c) => c.name ?? "",
  blank: () => ({ name: "", processor: { enabled: true, name: "" } }),
  columns: [
    { label: "admin.fields.category", render: (c) => createElement(Short, { text: c.category }) },
    { label: "admin.connectors.processor", render: (c) => createElement(Short, { text: c.processor?.name }) },
    { label: "admin.connectors.oauth", render: (c) => createElement(OnOff, { on: c.oauth_connect_implemented }) },
  ],
  fields: [
    nameField,
    descriptionField,
    { path: "category", label: "admin.fields.category", kind: "text" },
    { path: "processor.name", label: "admin.connectors.processor", kind: "text", hint: "admin.connectors.processorHint" },
    { path: "processor.enabled", label: "admin.connectors.processorEnabled", kind: "checkbox" },
    { path: "path_hierarchy", label: "admin.connectors.hierarchy", kind: "checkbox" },
    { path: "oauth_connect_implemented", label: "admin.connectors.oauth", kind: "checkbox" },
    { path: "config.client_id", label: "admin.connectors.clientId", kind: "text", when: (c) => c.oauth_connect_implemented === true },
    { path: "config.client_secret", label: "admin.connectors.clientSecret", kind: "secret", when: (c) => c.oauth_connect_implemented === true },
    { path: "config.redirect_url", label: "admin.connectors.redirectUrl", kind: "url", when: (c) => c.oauth_connect_implemented === true },
    { path: "url", label: "admin.fields.website", kind: "url" },
  ],
  canDelete: (c) => !c.builtin,
};
