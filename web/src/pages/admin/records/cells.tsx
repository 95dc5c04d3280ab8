import { isCatalogueKey, useI18n } from "../../../i18n";
import type { ReferenceKind } from "./references";
import { useReferences } from "./useReferences";

/** "On" or "Off" for a switch column. */
export function OnOff({ on }: { on?: boolean }) {
  const { t } = useI18n();
  return <span className={on ? "badge on" : "badge"}>{on ? t("admin.list.on") : t("admin.list.off")}</span>;
}

/** A short text from the server, cut so a row stays one line. */
export function Short({ text }: { text?: string }) {
  if (!text) return <span className="muted">—</span>;
  return <span title={text}>{text.length > 60 ? `${text.slice(0, 60)}…` : text}</span>;
}

/** The name of the record `id` of family `to` points at (its identifier while the names load or when it is gone). */
export function ReferenceName({ to, id }: { to: ReferenceKind; id?: string }) {
  const { choices } = useReferences(to);
  if (!id) return <Short />;
  return <Short text={choices.find((c) => c.id === id)?.name ?? id} />;
}

/** A value's words from the catalogue (`labels` + "." + value); the value itself when the catalogue has none. */
export function Label({ labels, value }: { labels: string; value?: string }) {
  const { t } = useI18n();
  if (!value) return <Short />;
  const key = `${labels}.${value}`;
  return <Short text={isCatalogueKey(key) ? t(key) : value} />;
}
