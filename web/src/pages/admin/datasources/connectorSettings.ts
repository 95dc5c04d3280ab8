// The settings each connector type reads from a datasource's connector.config,
// as form fields. A connector missing here gets a JSON editor of its settings.
import type { FieldSpec } from "../records/types";

const at = (key: string) => `connector.config.${key}`;
const text = (key: string, label: string, required = false): FieldSpec => ({ path: at(key), label: `admin.connectorFields.${label}`, kind: "text", required });
const secret = (key: string, label: string): FieldSpec => ({ path: at(key), label: `admin.connectorFields.${label}`, kind: "secret" });
const list = (key: string, label: string): FieldSpec => ({ path: at(key), label: `admin.connectorFields.${label}`, kind: "list" });
const flag = (key: string, label: string): FieldSpec => ({ path: at(key), label: `admin.connectorFields.${label}`, kind: "checkbox" });

const database = [
  text("connection_uri", "connectionUri", true),
  secret("password", "password"),
  text("sql", "sql"),
  text("pagination", "pagination"),
];

export const connectorSettings: Record<string, FieldSpec[]> = {
  local_fs: [
    { ...list("paths", "paths"), required: true, hint: "admin.connectorFields.pathsHint" },
    { ...list("extensions", "extensions"), hint: "admin.connectorFields.extensionsHint" },
  ],
  s3: [
    text("endpoint", "endpoint", true),
    text("access_key_id", "accessKeyId", true),
    secret("secret_access_key", "secretAccessKey"),
    text("bucket", "bucket", true),
    flag("use_ssl", "useSsl"),
    text("prefix", "prefix"),
    list("extensions", "extensions"),
  ],
  network_drive: [
    text("endpoint", "endpoint", true),
    text("share", "share", true),
    text("username", "username", true),
    secret("password", "password"),
    text("domain", "domain"),
    list("paths", "paths"),
    list("extensions", "extensions"),
  ],
  rss: [{ ...list("urls", "feedUrls"), required: true }],
  postgresql: database,
  mysql: database,
  mssql: database,
  oracle: database,
};

/** Connectors whose datasources come from an OAuth flow rather than a form. */
export const oauthKinds = new Set(["google_drive", "dropbox", "box", "feishu", "lark"]);
