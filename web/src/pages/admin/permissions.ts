// What the signed-in user may manage, after the permission keys of the profile.
// The server checks every call; this only hides what would be refused.
import { useProfile } from "../../app/auth";

export function hasPermission(permissions: readonly string[] | undefined, key: string): boolean {
  return !!permissions?.includes(key);
}

/**
 * The keys that open a management page (the create keys: plain users and
 * widgets hold some search keys too); holding any of them shows the "Manage" menu. */
export const managementKeys = [
  "ruvo#assistant/create",
  "ruvo#model_provider/create",
  "ruvo#mcp_server/create",
  "ruvo#datasource/create",
  "ruvo#connector/create",
  "ruvo#integration/create",
  "generic#security:user/create",
  "generic#security:role/create",
  "generic#security:auth:api-token/create",
  "ruvo#store:extensions/install",
  "ruvo#system/update",
] as const;

export function canManage(permissions: readonly string[] | undefined): boolean {
  return managementKeys.some((key) => hasPermission(permissions, key));
}

export function usePermissions(): readonly string[] | undefined {
  return useProfile().data?.permissions;
}
