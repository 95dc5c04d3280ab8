import { useQuery } from "@tanstack/react-query";
import { useMemo } from "react";
import { listPermissions, type Role } from "../../../api/roles";
import { ErrorMessage } from "../../../app/ErrorMessage";
import { useI18n } from "../../../i18n";
import type { FormPartProps } from "../records/types";
import { groupPermissions } from "./group";

/** The role's granted keys, picked from the server's registry, grouped by category and resource. */
export function PermissionPicker({ record, onChange, errorFor }: FormPartProps<Role>) {
  const { t } = useI18n();
  const registry = useQuery({ queryKey: ["admin", "permissions"], queryFn: ({ signal }) => listPermissions(signal), staleTime: 300_000 });
  const groups = useMemo(() => groupPermissions(registry.data ?? []), [registry.data]);
  const granted = new Set(record.grants?.permissions ?? []);
  const setGranted = (next: Set<string>) =>
    onChange({ ...record, grants: { ...record.grants, permissions: [...next].sort() } });
  const toggle = (keys: string[], on: boolean) => {
    const next = new Set(granted);
    for (const key of keys) {
      if (on) next.add(key);
      else next.delete(key);
    }
    setGranted(next);
  };
  const error = errorFor("grants.permissions");

  return (
    <fieldset className="permissions">
      <legend>{t("admin.roles.permissions", { count: granted.size })}</legend>
      {registry.isPending && <p role="status">{t("common.loading")}</p>}
      <ErrorMessage error={registry.error} />
      {groups.map((group) => (
        <details key={group.category} open={group.resources.some((r) => r.items.some((i) => granted.has(i.id)))}>
          <summary>{group.category ? t("admin.roles.category", { name: group.category }) : t("admin.roles.otherCategory")}</summary>
          {group.resources.map(({ resource, items }) => {
            const keys = items.map((i) => i.id);
            const all = keys.every((k) => granted.has(k));
            return (
              <fieldset key={resource} className="resource">
                <legend>{resource}</legend>
                <label className="inline">
                  <input type="checkbox" checked={all} onChange={(e) => toggle(keys, e.target.checked)} />
                  {t("admin.roles.all", { name: resource })}
                </label>
                {items.map((item) => (
                  <label className="inline" key={item.id} title={item.id}>
                    <input type="checkbox" checked={granted.has(item.id)} onChange={(e) => toggle([item.id], e.target.checked)} />
                    {item.action}
                    <span className="visually-hidden"> ({item.id})</span>
                  </label>
                ))}
              </fieldset>
            );
          })}
        </details>
      ))}
      {error && <p className="field-error" role="alert">{error}</p>}
    </fieldset>
  );
}
