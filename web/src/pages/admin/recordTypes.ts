import { assistantType } from "./assistants/assistants";
import { connectorType } from "./connectors/connectors";
import { datasourceType } from "./datasources/datasources";
import { integrationType } from "./integrations/integrations";
import { mcpServerType } from "./mcp-servers/mcpServers";
import { modelProviderType } from "./model-providers/modelProviders";
import type { RecordType } from "./records/types";
import { roleType } from "./roles/roles";
import { userType } from "./users/users";

// Every record family managed through the shared list and form, in menu order.
// eslint-disable-next-line @typescript-eslint/no-explicit-any
export const recordTypes: RecordType<any>[] = [
  datasourceType,
  connectorType,
  assistantType,
  modelProviderType,
  mcpServerType,
  integrationType,
  userType,
  roleType,
];

/** Pages that are not a record family's list and form. */
export const otherPages = [
  { key: "tokens", title: "admin.tokens.title", permission: "generic#security:auth:api-token/create" },
  { key: "store", title: "admin.store.title", permission: "ruvo#store:extensions/install" },
  { key: "pipelines", title: "admin.pipelines.title", permission: "ruvo#system/update" },
  { key: "settings", title: "admin.settings.title", permission: "ruvo#system/update" },
] as const;
