// The record families a form field can point at, and how each is listed and
// named in a picker.
import type { CatalogueKey } from "../../../i18n";
import type { RecordRoutes } from "../../../api/admin_records";
import { assistantRoutes } from "../../../api/assistant_admin";
import { datasourceRoutes } from "../../../api/datasource_admin";
import { integrationRoutes } from "../../../api/integrations";
import { mcpServerRoutes } from "../../../api/mcp_servers";
import { modelProviderRoutes } from "../../../api/model_providers";
import { userRoutes } from "../../../api/users";
import { connectorRoutes } from "../../../api/connectors";
import { roleRoutes } from "../../../api/roles";

export type ReferenceKind = "datasource" | "assistant" | "model_provider" | "mcp_server" | "integration" | "user" | "connector" | "role";

interface Named {
  id?: string;
  name?: string;
  email?: string;
}

export interface ReferenceSource {
  routes: RecordRoutes<Named>;
  /** Catalogue key of the family's plural, for "All …" and the filter's label. */
  plural: CatalogueKey;
  /** Records pointed at by name rather than identifier (a user's roles). */
  byName?: boolean;
  /** Choices that are no stored record (the built-in "admin" role). */
  builtin?: Choice[];
}

export const referenceSources: Record<ReferenceKind, ReferenceSource> = {
  datasource: { routes: datasourceRoutes as RecordRoutes<Named>, plural: "admin.datasources.many" },
  assistant: { routes: assistantRoutes as RecordRoutes<Named>, plural: "admin.assistants.many" },
  model_provider: { routes: modelProviderRoutes as RecordRoutes<Named>, plural: "admin.modelProviders.many" },
  mcp_server: { routes: mcpServerRoutes as RecordRoutes<Named>, plural: "admin.mcpServers.many" },
  integration: { routes: integrationRoutes as RecordRoutes<Named>, plural: "admin.integrations.many" },
  user: { routes: userRoutes as RecordRoutes<Named>, plural: "admin.users.many" },
  connector: { routes: connectorRoutes as RecordRoutes<Named>, plural: "admin.connectors.many" },
  role: { routes: roleRoutes as RecordRoutes<Named>, plural: "admin.roles.many", byName: true, builtin: [{ id: "admin", name: "admin" }] },
};

/** One record as a picker offers it. */
export interface Choice {
  id: string;
  name: string;
  /** A second line that tells records of one name apart (a user's e-mail). */
  detail?: string;
}

export function choiceOf(id: string, record: Named | undefined): Choice {
  const name = record?.name || record?.email || id;
  const detail = record?.email && record.email !== name ? record.email : undefined;
  return { id, name, detail };
}

/** How many records a picker loads at once; more are reached by the filter through the server's search. */
export const pickerPage = 200;
