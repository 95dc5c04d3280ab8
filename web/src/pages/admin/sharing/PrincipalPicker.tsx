import { keepPreviousData, useQuery } from "@tanstack/react-query";
import { useEffect, useId, useState } from "react";
import { principalKinds, searchPrincipals, type Principal, type PrincipalKind } from "../../../api/sharing";
import { ErrorMessage } from "../../../app/ErrorMessage";
import { useI18n } from "../../../i18n";
import { queryKeys } from "../../../app/queryKeys";

/** Waits for a pause in typing before a value is used. */
function useSettled(value: string, ms = 250): string {
  const [settled, setSettled] = useState(value);
  useEffect(() => {
    const timer = setTimeout(() => setSettled(value), ms);
    return () => clearTimeout(timer);
  }, [value, ms]);
  return settled;
}

/** One key per principal, for a found principal and a share record alike. */
export const principalKey = (type: string | undefined, id: string) => `${type || "user"}:${id}`;

interface Props {
  selected: Principal | null;
  onSelect: (principal: Principal | null) => void;
  /** Principals that already hold a share, marked and not offered again. */
  taken: ReadonlySet<string>;
}

/** A search over the server's users (and teams), one of them picked with a radio button. */
export function PrincipalPicker({ selected, onSelect, taken }: Props) {
  const { t } = useI18n();
  const [text, setText] = useState("");
  const [kind, setKind] = useState<PrincipalKind>("user");
  const query = useSettled(text);
  const found = useQuery({
    queryKey: queryKeys.admin.principals(kind, query),
    queryFn: ({ signal }) => searchPrincipals(query, kind, signal),
    placeholderData: keepPreviousData,
  });
  const name = useId();
  // A server without teams answers users whatever the kind asked for.
  const principals = (found.data?.hits?.hits ?? [])
    .map((h) => ({ ...h._source, id: h._source?.id || h._id }))
    .filter((p) => (p.type || "user") === kind);

  return (
    <div className="principal-picker">
      <fieldset className="principal-kinds">
        <legend>{t("admin.sharing.kind")}</legend>
        {principalKinds.map((k) => (
          <label className="inline" key={k}>
            <input type="radio" name={`${name}-kind`} checked={kind === k} onChange={() => { setKind(k); onSelect(null); }} />
            {t(`admin.sharing.kinds.${k}`)}
          </label>
        ))}
      </fieldset>
      <label>
        {t(`admin.sharing.find.${kind}`)}
        <input type="search" value={text} onChange={(e) => setText(e.target.value)} placeholder={t("admin.sharing.findPlaceholder")} />
      </label>
      <ErrorMessage error={found.error} />
      {found.isSuccess && principals.length === 0 && (
        <p className="muted" role="status">{query ? t("admin.sharing.noMatch", { query }) : t(`admin.sharing.nobody.${kind}`)}</p>
      )}
      {principals.length > 0 && (
        <fieldset className="principal-list">
          <legend>{t(`admin.sharing.matches.${kind}`)}</legend>
          {principals.map((p) => {
            const key = principalKey(p.type, p.id);
            const has = taken.has(key);
            return (
              <label key={key} className={has ? "inline taken" : "inline"}>
                <input
                  type="radio"
                  name={name}
                  checked={selected !== null && principalKey(selected.type, selected.id) === key}
                  disabled={has}
                  onChange={() => onSelect(p)}
                />
                <span className="who">{p.name || p.id}</span>
                {p.description && <span className="muted"> {p.description}</span>}
                <span className="badge">{t(`admin.sharing.principal.${p.type === "team" ? "team" : "user"}`)}</span>
                {has && <span className="muted"> {t("admin.sharing.alreadyShared")}</span>}
              </label>
            );
          })}
        </fieldset>
      )}
    </div>
  );
}
