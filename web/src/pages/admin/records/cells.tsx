import { useI18n } from "../../../i18n";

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
