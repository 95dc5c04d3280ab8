import { roleRoutes, type Role } from "../../../api/roles";
import { descriptionColumn, descriptionField } from "../records/common";
import type { RecordType } from "../records/types";
import { PermissionPicker } from "./PermissionPicker";

export const roleType: RecordType<Role> = {
  key: "roles",
  title: "admin.roles.title",
  many: "admin.roles.many",
  singular: "admin.roles.singular",
  intro: "admin.roles.intro",
  permission: "generic#security:role/create",
  routes: roleRoutes,
  nameOf: (r) => r.name ?? "",
  blank: () => ({ name: "", description: "", grants: { permissions: [] } }),
  columns: [
    descriptionColumn,
    { label: "admin.roles.keys", render: (r) => String(r.grants?.permissions?.length ?? 0) },
  ],
  fields: [
    { path: "name", label: "admin.fields.name", kind: "text", required: true, errorKeys: ["role"] },
    descriptionField,
    { path: "grants.permissions", label: "admin.roles.keys", kind: "json", errorKeys: ["permission", "permissions"], when: () => false },
  ],
  FormPart: PermissionPicker,
};
