// Permission keys ("ruvo#datasource/search") in words, from the catalogue's
// "permissions" block; a resource or action it does not know reads as its
// own name with the separators turned into spaces.
import { isCatalogueKey, type Translate } from "../i18n";

export interface PermissionParts {
  category: string;
  resource: string;
  action: string;
}

export function permissionParts(key: string): PermissionParts {
  const hash = key.indexOf("#");
  const rest = hash >= 0 ? key.slice(hash + 1) : key;
  const slash = rest.lastIndexOf("/");
  return {
    category: hash >= 0 ? key.slice(0, hash) : "",
    resource: slash >= 0 ? rest.slice(0, slash) : rest,
    action: slash >= 0 ? rest.slice(slash + 1) : "",
  };
}

const plain = (name: string) => name.replace(/[_:.-]+/g, " ").trim();

function labelOf(t: Translate, group: string, name: string): string {
  // The catalogue reads keys by dots, so a name is looked up with its dots replaced.
  const key = `permissions.${group}.${name.replace(/\./g, "_")}`;
  return isCatalogueKey(key) ? t(key) : plain(name);
}

export const resourceLabel = (t: Translate, resource: string) => labelOf(t, "resources", resource);
export const actionLabel = (t: Translate, action: string) => labelOf(t, "actions", action);

/** The keys a refusal names ("permission [[ruvo#datasource/search]] not allowed"); none for another message. */
export function refusedKeys(reason: string): string[] {
  const match = /^permission \[+([^\]]*)\]+ not allowed$/.exec(reason.trim());
  return match?.[1] ? match[1].split(/[\s,]+/).filter((key) => key.includes("#")) : [];
}

/** "Datasources: Search", for a key. */
export function permissionText(t: Translate, key: string): string {
  const { resource, action } = permissionParts(key);
  return t("permissions.pair", { resource: resourceLabel(t, resource), action: actionLabel(t, action) });
}
