import { useState } from "react";
import { useI18n } from "../../../i18n";

/** A read-only text (an address, a snippet, a token) with a button that copies it. */
export function CopyField({ label, value, multiline }: { label: string; value: string; multiline?: boolean }) {
  const { t } = useI18n();
  const [state, setState] = useState<"" | "copied" | "failed">("");
  const id = `copy-${label.replace(/\W+/g, "-")}`;
  const copy = async () => {
    try {
      await navigator.clipboard.writeText(value);
      setState("copied");
    } catch {
      setState("failed");
    }
  };
  return (
    <div className="field copy-field">
      <label htmlFor={id}>{label}</label>
      <div className="row nowrap">
        {multiline ? (
          <textarea id={id} className="mono" readOnly rows={3} value={value} onFocus={(e) => e.currentTarget.select()} />
        ) : (
          <input id={id} className="mono" readOnly value={value} onFocus={(e) => e.currentTarget.select()} />
        )}
        <button type="button" onClick={copy}>
          {t("admin.copy")}
          <span className="visually-hidden"> {label}</span>
        </button>
      </div>
      <span role="status" className="hint">
        {state === "copied" ? t("admin.copied") : state === "failed" ? t("admin.copyFailed") : ""}
      </span>
    </div>
  );
}
