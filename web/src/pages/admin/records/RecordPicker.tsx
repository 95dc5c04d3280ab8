import { useId, useState } from "react";
import { ErrorMessage } from "../../../app/ErrorMessage";
import { useI18n } from "../../../i18n";
import { labelText } from "./labelText";
import { referenceSources, type Choice } from "./references";
import type { FieldSpec } from "./types";
import { useReferenceSearch, useReferences } from "./useReferences";

interface Props {
  field: FieldSpec & { reference: NonNullable<FieldSpec["reference"]> };
  value: unknown;
  error?: string;
  onChange: (value: unknown) => void;
}

const everything = "*";

function selectedOf(value: unknown): string[] {
  if (Array.isArray(value)) return value.map(String).filter(Boolean);
  return typeof value === "string" && value ? [value] : [];
}

const matches = (choice: Choice, text: string) => {
  const needle = text.trim().toLocaleLowerCase();
  return !needle || `${choice.name} ${choice.detail ?? ""} ${choice.id}`.toLocaleLowerCase().includes(needle);
};

/**
 * A field that points at other records, shown by their names: a filter over
 * the family's records, checkboxes where the field is a list (with "All" where
 * the record allows "*"), radio buttons where it holds one.
 */
export function RecordPicker({ field, value, error, onChange }: Props) {
  const { t } = useI18n();
  const { to, multiple = false, all: allowAll = false } = field.reference;
  const plural = t(referenceSources[to].plural);
  const base = useId();
  const [text, setText] = useState("");
  const { query, choices, complete } = useReferences(to);
  const searched = useReferenceSearch(to, text, query.isSuccess && !complete);
  const selected = selectedOf(value);
  const isAll = allowAll && selected.includes(everything);
  const known = new Map([...choices, ...searched].map((c) => [c.id, c]));
  // What is picked stays in view whatever the filter, a record since deleted by its identifier.
  const picked = selected.filter((id) => id !== everything).map((id) => known.get(id) ?? { id, name: id, missing: true });
  const offered = [...(complete ? choices : [...choices, ...searched]).filter((c) => matches(c, text))]
    .filter((c, i, list) => !selected.includes(c.id) && list.findIndex((o) => o.id === c.id) === i);
  const shown: (Choice & { missing?: boolean })[] = [...picked, ...offered];
  const hintId = field.hint ? `${base}-hint` : undefined;
  const errorId = error ? `${base}-error` : undefined;

  const toggle = (id: string, on: boolean) => {
    if (!multiple) return onChange(on ? id : undefined);
    const rest = selected.filter((s) => s !== id && s !== everything);
    onChange(on ? [...rest, id] : rest);
  };

  return (
    <fieldset className="field picker" aria-describedby={[hintId, errorId].filter(Boolean).join(" ") || undefined} aria-invalid={!!error}>
      <legend>{labelText(t, field)}{field.required && <span aria-hidden="true"> *</span>}</legend>
      {allowAll && (
        <label className="inline">
          <input type="checkbox" checked={isAll} onChange={(e) => onChange(e.target.checked ? [everything] : [])} />
          {t("admin.picker.all", { name: plural })}
        </label>
      )}
      {!isAll && (
        <>
          <label className="compact picker-filter">
            <span>{t("admin.picker.filter", { name: plural })}</span>
            <input type="search" value={text} onChange={(e) => setText(e.target.value)} placeholder={t("admin.picker.filterPlaceholder")} />
          </label>
          {query.isPending && <p role="status" className="loading">{t("common.loading")}</p>}
          <ErrorMessage error={query.error} />
          {query.isSuccess && shown.length === 0 && (
            <p className="muted">{text ? t("admin.list.noMatch", { query: text }) : t("admin.picker.nothing", { name: plural })}</p>
          )}
          {shown.length > 0 && (
            <ul className="picker-list" aria-label={labelText(t, field)}>
              {!multiple && !field.required && (
                <li>
                  <label className="inline">
                    <input type="radio" name={base} checked={selected.length === 0} onChange={() => onChange(undefined)} />
                    {t("admin.form.none")}
                  </label>
                </li>
              )}
              {shown.map((choice) => (
                <li key={choice.id}>
                  <label className="inline">
                    <input
                      type={multiple ? "checkbox" : "radio"}
                      name={multiple ? undefined : base}
                      checked={selected.includes(choice.id)}
                      onChange={(e) => toggle(choice.id, e.target.checked)}
                    />
                    <span className="who">{choice.name}</span>
                    {choice.detail && <span className="muted">{choice.detail}</span>}
                    {choice.missing && <span className="muted">{t("admin.picker.missing")}</span>}
                  </label>
                </li>
              ))}
            </ul>
          )}
        </>
      )}
      {field.hint && <span id={hintId} className="hint">{t(field.hint)}</span>}
      {error && <span id={errorId} className="field-error" role="alert">{error}</span>}
    </fieldset>
  );
}
