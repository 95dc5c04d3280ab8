import { createElement } from "react";
import { userRoutes, type UserAccount } from "../../../api/users";
import { useI18n } from "../../../i18n";
import { Short } from "../records/cells";
import { CopyField } from "../records/CopyField";
import { masked } from "../records/path";
import type { RecordType } from "../records/types";

/** The password the server generated, shown this once. */
function CreatedUser({ reply }: { reply: unknown }) {
  const { t } = useI18n();
  const password = (reply as { password?: string } | null)?.password;
  if (!password || password === masked) return null;
  return (
    <div className="card notice" role="status">
      <p>{t("admin.users.passwordOnce")}</p>
      <CopyField label={t("admin.users.generatedPassword")} value={password} />
    </div>
  );
}

export const userType: RecordType<UserAccount> = {
  key: "users",
  title: "admin.users.title",
  many: "admin.users.many",
  singular: "admin.users.singular",
  intro: "admin.users.intro",
  permission: "generic#security:user/create",
  routes: userRoutes,
  nameOf: (u) => u.name || u.email || "",
  blank: () => ({ name: "", email: "", roles: [] }),
  columns: [
    { label: "admin.fields.email", render: (u) => createElement(Short, { text: u.email }) },
    { label: "admin.users.roles", render: (u) => createElement(Short, { text: u.roles?.join(", ") }) },
  ],
  fields: [
    { path: "name", label: "admin.fields.name", kind: "text", required: true },
    { path: "email", label: "admin.fields.email", kind: "text", required: true, hint: "admin.users.emailHint" },
    { path: "roles", label: "admin.users.roles", kind: "reference", reference: { to: "role", multiple: true }, hint: "admin.users.rolesHint" },
    { path: "password", label: "admin.users.newPassword", kind: "secret", hint: "admin.users.passwordHint", when: (u) => !!u.id },
  ],
  // The server generates the first password; on update an untouched one is not sent.
  toBody: (u, isNew) => {
    const { password, ...rest } = u;
    return isNew || !password || password === masked ? rest : { ...rest, password };
  },
  Created: CreatedUser,
};
