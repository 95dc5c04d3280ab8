import type { PermissionItem } from "../../../api/roles";

export interface PermissionGroup {
  category: string;
  resources: { resource: string; items: PermissionItem[] }[];
}

/** The registry's keys by category, then resource, each sorted by name. */
export function groupPermissions(items: PermissionItem[]): PermissionGroup[] {
  const categories = new Map<string, Map<string, PermissionItem[]>>();
  for (const item of items) {
    const resources = categories.get(item.category) ?? new Map<string, PermissionItem[]>();
    categories.set(item.category, resources);
    resources.set(item.resource, [...(resources.get(item.resource) ?? []), item]);
  }
  return [...categories.entries()]
    .sort(([a], [b]) => a.localeCompare(b))
    .map(([category, resources]) => ({
      category,
      resources: [...resources.entries()]
        .sort(([a], [b]) => a.localeCompare(b))
        .map(([resource, list]) => ({ resource, items: [...list].sort((x, y) => x.action.localeCompare(y.action)) })),
    }));
}
