import type { PermissionItem } from "../../../api/roles";

export interface PermissionGroup {
  resource: string;
  items: PermissionItem[];
}

/**
 * The registry's keys by resource, each group's keys sorted by action. A
 * resource of the same name in two categories is one group: people manage
 * "users", not "generic users" and "ruvo users".
 */
export function groupPermissions(items: PermissionItem[]): PermissionGroup[] {
  const resources = new Map<string, PermissionItem[]>();
  for (const item of items) resources.set(item.resource, [...(resources.get(item.resource) ?? []), item]);
  return [...resources.entries()]
    .sort(([a], [b]) => a.localeCompare(b))
    .map(([resource, list]) => ({
      resource,
      items: [...list].sort((x, y) => x.action.localeCompare(y.action) || x.id.localeCompare(y.id)),
    }));
}
