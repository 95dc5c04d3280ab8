import { useMutation, useQuery, useQueryClient } from "@tanstack/react-query";
import { useEffect, useRef, useState, type FormEvent } from "react";
import { listShares, setShares, shareLevels, type Principal, type ShareLevel, type ShareRecord } from "../../../api/sharing";
import { ErrorMessage } from "../../../app/ErrorMessage";
import { useI18n } from "../../../i18n";
import { PrincipalPicker, principalKey } from "./PrincipalPicker";
import { queryKeys } from "../../../app/queryKeys";

interface Props {
  resourceType: string;
  resourceId: string;
  name: string;
}

/** The "Share" button of a shareable record and its dialog: who has access, at which level. */
export function ShareButton({ resourceType, resourceId, name }: Props) {
  const { t } = useI18n();
  const ref = useRef<HTMLDialogElement>(null);
  const [open, setOpen] = useState(false);
  useEffect(() => {
    if (open) ref.current?.showModal();
    else ref.current?.close();
  }, [open]);
  return (
    <>
      <button type="button" onClick={() => setOpen(true)}>{t("admin.sharing.share")}</button>
      <dialog ref={ref} className="admin-dialog share-dialog" aria-labelledby="share-title" onClose={() => setOpen(false)}>
        <h2 id="share-title">{t("admin.sharing.title", { name })}</h2>
        {open && <ShareList resourceType={resourceType} resourceId={resourceId} />}
        <div className="row end">
          <button type="button" onClick={() => setOpen(false)}>{t("common.close")}</button>
        </div>
      </dialog>
    </>
  );
}

function ShareList({ resourceType, resourceId }: Omit<Props, "name">) {
  const { t } = useI18n();
  const queryClient = useQueryClient();
  const key = queryKeys.admin.shares(resourceType, resourceId);
  const shares = useQuery({ queryKey: key, queryFn: () => listShares(resourceType, resourceId) });
  const change = useMutation({
    mutationFn: (body: Parameters<typeof setShares>[2]) => setShares(resourceType, resourceId, body),
    onSuccess: () => queryClient.invalidateQueries({ queryKey: key }),
  });
  const [picked, setPicked] = useState<Principal | null>(null);
  const [level, setLevel] = useState<ShareLevel>(1);
  const share = (record: Omit<ShareRecord, "resource_type" | "resource_id">) =>
    change.mutate({ shares: [{ ...record, resource_type: resourceType, resource_id: resourceId }] });
  const add = (event: FormEvent) => {
    event.preventDefault();
    if (!picked) return;
    share({ principal_type: picked.type || "user", principal_id: picked.id, display_name: picked.name, permission: level });
    setPicked(null);
  };
  const direct = (shares.data ?? []).filter((s) => s.resource_id === resourceId && s.resource_type === resourceType);
  const taken = new Set(direct.map((s) => principalKey(s.principal_type, s.principal_id)));

  return (
    <div>
      {shares.isPending && <p role="status">{t("common.loading")}</p>}
      <ErrorMessage error={shares.error ?? change.error} />
      {shares.isSuccess && direct.length === 0 && <p className="muted">{t("admin.sharing.none")}</p>}
      {direct.length > 0 && (
        <ul className="share-list">
          {direct.map((s) => {
            const who = s.display_name || s.principal_id;
            return (
              <li key={s.id ?? `${s.principal_type}:${s.principal_id}`}>
                <span>{who} <span className="muted">({t(`admin.sharing.principal.${s.principal_type === "team" ? "team" : "user"}`)})</span></span>
                <label className="compact">
                  <span className="visually-hidden">{t("admin.sharing.levelOf", { name: who })}</span>
                  <select value={s.permission} onChange={(e) => share({ ...s, permission: Number(e.target.value) as ShareLevel })}>
                    {shareLevels.map((l) => <option key={l.value} value={l.value}>{t(`admin.sharing.levels.${l.key}`)}</option>)}
                  </select>
                </label>
                {s.id && (
                  <button type="button" className="ghost danger" onClick={() => change.mutate({ revokes: [{ id: s.id! }] })}>
                    {t("admin.sharing.remove", { name: who })}
                  </button>
                )}
              </li>
            );
          })}
        </ul>
      )}
      <form className="share-add" onSubmit={add}>
        <PrincipalPicker selected={picked} onSelect={setPicked} taken={taken} />
        <label>
          {t("admin.sharing.level")}
          <select value={level} onChange={(e) => setLevel(Number(e.target.value) as ShareLevel)}>
            {shareLevels.map((l) => <option key={l.value} value={l.value}>{t(`admin.sharing.levels.${l.key}`)}</option>)}
          </select>
        </label>
        <button type="submit" className="primary" disabled={change.isPending || !picked}>
          {picked ? t("admin.sharing.addNamed", { name: picked.name || picked.id }) : t("admin.sharing.add")}
        </button>
      </form>
    </div>
  );
}
