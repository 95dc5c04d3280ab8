// A datasource's connector settings as form fields, generated from the
// fields its connector declares (`config.fields`). What a declaration cannot
// say is added here: help under some fields, and the settings a connector
// reads that it does not declare.
import type { CatalogueKey } from "../../../i18n";
import type { ConnectorRecord } from "../../../api/connectors";
import type { FieldKind, FieldSpec } from "../records/types";

/** One setting as a connector record declares it. */
export interface DeclaredField {
  name: string;
  type?: string;
  label?: string;
  required?: boolean;
  sensitive?: boolean;
}

const at = (key: string) => `connector.config.${key}`;

const kinds: Record<string, FieldKind> = {
  bool: "checkbox",
  list: "list",
  number: "number",
  textarea: "textarea",
  password: "secret",
};

/** Catalogue keys of hints, by connector kind and setting name. */
const help: Record<string, Record<string, CatalogueKey>> = {
  local_fs: { paths: "admin.connectorFields.pathsHint", extensions: "admin.connectorFields.extensionsHint" },
  s3: { extensions: "admin.connectorFields.extensionsHint" },
  network_drive: { extensions: "admin.connectorFields.extensionsHint" },
};

// The SQL connectors read a paging switch beside the declared page size.
const sqlExtras: FieldSpec[] = [
  { path: at("pagination"), label: "admin.connectorFields.pagination", kind: "checkbox", hint: "admin.connectorFields.paginationHint" },
];
const extras: Record<string, FieldSpec[]> = { postgresql: sqlExtras, mysql: sqlExtras, mssql: sqlExtras, oracle: sqlExtras };

export function declaredFieldsOf(connector: ConnectorRecord | undefined): DeclaredField[] | null {
  const fields = connector?.config?.fields;
  if (!Array.isArray(fields)) return null;
  return fields.filter((f): f is DeclaredField => !!f && typeof f === "object" && typeof (f as DeclaredField).name === "string" && (f as DeclaredField).name !== "");
}

/** The form of a connector that declares its fields; null for one that declares none (it gets a JSON box). */
export function settingsFields(kind: string, connector: ConnectorRecord | undefined): FieldSpec[] | null {
  const declared = declaredFieldsOf(connector);
  if (!declared) return null;
  const generated = declared.map((field): FieldSpec => ({
    path: at(field.name),
    label: field.label || field.name,
    literal: true,
    kind: field.sensitive ? "secret" : (kinds[field.type ?? ""] ?? "text"),
    required: field.required === true,
    hint: help[kind]?.[field.name],
    errorKeys: [field.name],
  }));
  return [...generated, ...(extras[kind] ?? [])];
}

/** Connectors whose datasources come from an OAuth flow rather than a form. */
export const oauthKinds = new Set(["google_drive", "dropbox", "box", "feishu", "lark"]);
