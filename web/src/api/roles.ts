// Roles and the registry of permission keys they grant.
import { get } from "./client";
import { recordRoutes } from "./admin_records";

export interface Role {
  id?: string;
  name?: string;
  description?: string;
  grants?: { permissions?: string[]; denied_permissions?: string[] };
}
export interface PermissionItem {
  id: string;
  description?: string;
  category: string;
  resource: string;
  action: string;
}

export const roleRoutes = recordRoutes<Role>("/security/role/");

/** GET /security/permission/: every registered key, sorted. */
export const listPermissions = (signal?: AbortSignal) => get<PermissionItem[]>("/security/permission/", { signal });
