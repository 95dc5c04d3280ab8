import { useQuery } from "@tanstack/react-query";
import { useMemo, useState } from "react";
import { listPermissions, type Role } from "../../../api/roles";
import { ErrorMessage } from "../../../app/ErrorMessage";
import { actionLabel, permissionParts, resourceLabel } from "../../../app/permissionText";
import { useI18n } from "../../../i18n";
import type { FormPartProps } from "../records/types";
import { groupPermissions } from "./group";
import { queryKeys } from "../../../app/queryKeys";

/** The role's granted keys, picked from the server's registry, grouped by resource, in words. */
export function PermissionPicker({ record, onChange, errorFor }: FormPartProps<Role>) {
  const { t } = useI18n();
  const registry = useQuery({ queryKey: queryKeys.admin.permissions, queryFn: ({ signal }) => listPermissions(signal), staleTime: 300_000 });
  const groups = useMemo(
    () =>
      groupPermissions(registry.data ?? [])
        .map((group) => ({ ...group, label: resourceLabel(t, group.resource) }))
        .sort((a, b) => a.label.localeCompare(b.label)),
    [registry.data, t],
  );
  const granted = new Set(record.grants?.permissions ?? []);
  // Groups holding a granted key start open; from then on each stays as the user leaves it.
  const [opened, setOpened] = useState(() => new Set([...granted].map((key) => permissionParts(key).resource)));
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
      {groups.map(({ resource, label, items }) => {
        const keys = items.map((i) => i.id);
        const count = keys.filter((k) => granted.has(k)).length;
        // An action registered in two categories is told apart by its category.
        const twice = new Set(items.filter((i, n) => items.findIndex((o) => o.action === i.action) !== n).map((i) => i.action));
        return (
          <details
            key={resource}
            open={opened.has(resource)}
            onToggle={(e) => {
              const open = e.currentTarget.open;
              setOpened((now) => (open === now.has(resource) ? now : new Set([...now].filter((r) => r !== resource).concat(open ? [resource] : []))));
            }}
          >
            <summary>
              {label} <span className="muted">{t("admin.roles.grantedOf", { count, total: keys.length })}</span>
            </summary>
            <fieldset className="resource">
              <legend className="visually-hidden">{label}</legend>
              <label className="inline">
                <input type="checkbox" checked={count === keys.length} onChange={(e) => toggle(keys, e.target.checked)} />
                {t("admin.roles.all", { name: label })}
              </label>
              {items.map((item) => (
                <label className="inline" key={item.id} title={item.id}>
                  <input type="checkbox" checked={granted.has(item.id)} onChange={(e) => toggle([item.id], e.target.checked)} />
                  {actionLabel(t, item.action) || label}
                  {twice.has(item.action) && <span className="muted"> ({item.category})</span>}
                </label>
              ))}
            </fieldset>
          </details>
        );
      })}
      {error && <p className="field-error" role="alert">{error}</p>}
    </fieldset>
  );
}
