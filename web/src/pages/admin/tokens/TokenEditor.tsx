import { useMutation, useQueryClient } from "@tanstack/react-query";
import { useState, type FormEvent } from "react";
import { updateToken, type AccessToken } from "../../../api/tokens";
import { ErrorMessage } from "../../../app/ErrorMessage";
import { useI18n } from "../../../i18n";
import { PermissionPicker } from "../roles/PermissionPicker";
import { queryKeys } from "../../../app/queryKeys";

interface Props {
  id: string;
  token: AccessToken;
  onDone: () => void;
}

/** Renames a token, changes its description and the permissions it holds (its text stays as issued). */
export function TokenEditor({ id, token, onDone }: Props) {
  const { t } = useI18n();
  const queryClient = useQueryClient();
  const [name, setName] = useState(token.name ?? "");
  const [description, setDescription] = useState(token.description ?? "");
  const [permissions, setPermissions] = useState<string[]>(token.permissions ?? []);
  const save = useMutation({
    mutationFn: () => updateToken(id, { name: name.trim(), description: description.trim(), permissions }),
    onSuccess: () => {
      void queryClient.invalidateQueries({ queryKey: queryKeys.admin.tokens });
      onDone();
    },
  });
  const submit = (event: FormEvent) => {
    event.preventDefault();
    if (!save.isPending) save.mutate();
  };
  return (
    <form className="card record-form" onSubmit={submit} aria-labelledby="token-edit">
      <h2 id="token-edit">{t("admin.tokens.editTitle", { name: token.name || id })}</h2>
      <div className="field">
        <label htmlFor="token-edit-name">{t("admin.fields.name")}</label>
        <input id="token-edit-name" required value={name} onChange={(e) => setName(e.target.value)} />
      </div>
      <div className="field">
        <label htmlFor="token-edit-description">{t("admin.fields.description")}</label>
        <input id="token-edit-description" value={description} onChange={(e) => setDescription(e.target.value)} />
      </div>
      <PermissionPicker
        record={{ grants: { permissions } }}
        onChange={(role) => setPermissions(role.grants?.permissions ?? [])}
        errorFor={() => undefined}
      />
      <p className="hint">{t("admin.tokens.permissionsHint")}</p>
      <ErrorMessage error={save.error} />
      <div className="row">
        <button type="submit" className="primary" aria-disabled={save.isPending}>{t("common.save")}</button>
        <button type="button" onClick={onDone}>{t("common.cancel")}</button>
      </div>
    </form>
  );
}
