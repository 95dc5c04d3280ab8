import { useState } from "react";
import { useI18n } from "../../../i18n";
import { labelText } from "./labelText";
import { ListInput } from "./ListInput";
import { ModelSelect } from "./ModelSelect";
import { getPath, masked } from "./path";
import { RecordPicker } from "./RecordPicker";
import type { FieldSpec } from "./types";

interface Props {
  field: FieldSpec;
  record: Record<string, unknown>;
  error?: string;
  onChange: (path: string, value: unknown) => void;
}

const controlId = (path: string) => `field-${path.replace(/[^\w-]/g, "-")}`;

function jsonText(value: unknown): string {
  return value === undefined || value === null ? "" : JSON.stringify(value, null, 2);
}

/**
 * A JSON member edited as text; it is written back only while the text parses.
 * A change made elsewhere in the form (another control bound inside the member)
 * replaces the text, so the box never writes back a stale copy.
 */
function JsonInput({ id, value, describedBy, invalid, onChange }: {
  id: string;
  value: unknown;
  describedBy?: string;
  invalid: boolean;
  onChange: (value: unknown) => void;
}) {
  const { t } = useI18n();
  const [text, setText] = useState(() => jsonText(value));
  const [bad, setBad] = useState(false);
  const [written, setWritten] = useState<unknown>(value);
  if (value !== written) {
    setWritten(value);
    setText(jsonText(value));
    setBad(false);
  }
  const write = (next: unknown) => {
    setWritten(next);
    onChange(next);
  };
  return (
    <>
      <textarea
        id={id}
        className="mono"
        rows={6}
        spellCheck={false}
        value={text}
        aria-invalid={invalid || bad}
        aria-describedby={describedBy}
        onChange={(e) => {
          setText(e.target.value);
          if (!e.target.value.trim()) {
            setBad(false);
            write(undefined);
            return;
          }
          try {
            write(JSON.parse(e.target.value));
            setBad(false);
          } catch {
            setBad(true);
          }
        }}
      />
      {bad && <span className="field-error">{t("admin.form.badJson")}</span>}
    </>
  );
}

/** One labelled control of a record form, with its hint and the server's message about it. */
export function FieldInput({ field: given, record, error, onChange }: Props) {
  const field = given.hintFor ? { ...given, hint: given.hintFor(record) } : given;
  const { t } = useI18n();
  const id = controlId(field.path);
  const value = getPath(record, field.path);
  const hintId = field.hint ? `${id}-hint` : undefined;
  const errorId = error ? `${id}-error` : undefined;
  const describedBy = [hintId, errorId].filter(Boolean).join(" ") || undefined;
  const set = (next: unknown) => onChange(field.path, next);
  const label = labelText(t, field);
  const common = { id, "aria-invalid": !!error, "aria-describedby": describedBy, required: field.required };

  if (field.kind === "checkbox") {
    return (
      <div className="field">
        <label className="inline" htmlFor={id}>
          <input {...common} type="checkbox" checked={value === true} onChange={(e) => set(e.target.checked)} />
          {label}
        </label>
        {field.hint && <span id={hintId} className="hint">{t(field.hint)}</span>}
        {error && <span id={errorId} className="field-error" role="alert">{error}</span>}
      </div>
    );
  }

  if (field.kind === "reference" && field.reference) {
    return <RecordPicker field={{ ...field, reference: field.reference }} value={value} error={error} onChange={set} />;
  }

  let control: React.ReactNode;
  switch (field.kind) {
    case "textarea":
      control = <textarea {...common} rows={4} value={typeof value === "string" ? value : ""} onChange={(e) => set(e.target.value)} />;
      break;
    case "secret": {
      // Write-only: a kept secret reads "***" and stays so until a new one is typed.
      const kept = value === masked;
      control = (
        <input
          {...common}
          // A kept secret is there though its box is empty.
          required={field.required && !kept}
          type="password"
          autoComplete="new-password"
          value={kept || typeof value !== "string" ? "" : value}
          placeholder={kept ? t("admin.form.secretKept") : ""}
          onChange={(e) => set(e.target.value === "" && kept ? masked : e.target.value)}
        />
      );
      break;
    }
    case "number":
      control = (
        <input
          {...common}
          type="number"
          value={typeof value === "number" ? value : ""}
          onChange={(e) => set(e.target.value === "" ? undefined : Number(e.target.value))}
        />
      );
      break;
    case "select":
      control = (
        <select {...common} value={typeof value === "string" ? value : ""} onChange={(e) => set(e.target.value || undefined)}>
          {!field.required && <option value="">{t("admin.form.none")}</option>}
          {field.options?.map((o) => (
            <option key={o.value} value={o.value}>
              {labelText(t, o)}
            </option>
          ))}
        </select>
      );
      break;
    case "list":
      control = <ListInput id={id} value={value} required={field.required} describedBy={describedBy} invalid={!!error} onChange={set} />;
      break;
    case "model":
      control = (
        <ModelSelect
          id={id}
          providerId={String(getPath(record, field.model?.providerPath ?? "") ?? "")}
          modelType={field.model?.type}
          value={typeof value === "string" ? value : ""}
          required={field.required}
          describedBy={describedBy}
          invalid={!!error}
          onChange={set}
        />
      );
      break;
    case "json":
      control = <JsonInput id={id} value={value} describedBy={describedBy} invalid={!!error} onChange={set} />;
      break;
    default:
      control = (
        <input
          {...common}
          type={field.kind === "url" ? "url" : "text"}
          value={typeof value === "string" ? value : ""}
          placeholder={field.placeholder ? t(field.placeholder) : undefined}
          onChange={(e) => set(e.target.value)}
        />
      );
  }
  return (
    <div className="field">
      <label htmlFor={id}>{label}</label>
      {control}
      {field.kind === "list" && !field.hint && <span className="hint">{t("admin.form.onePerLine")}</span>}
      {field.hint && <span id={hintId} className="hint">{t(field.hint)}</span>}
      {error && <span id={errorId} className="field-error" role="alert">{error}</span>}
    </div>
  );
}
