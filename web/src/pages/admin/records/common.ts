// Fields and columns most record families share.
import { createElement } from "react";
import { Label, OnOff, Short } from "./cells";
import type { CatalogueKey } from "../../../i18n";
import type { Column, FieldSpec } from "./types";

export const nameField: FieldSpec = { path: "name", label: "admin.fields.name", kind: "text", required: true };
export const descriptionField: FieldSpec = { path: "description", label: "admin.fields.description", kind: "textarea" };
export const enabledField: FieldSpec = { path: "enabled", label: "admin.fields.enabled", kind: "checkbox" };

/** A required select of `type` among `values`, each labelled by `labelOf`. */
export function typeField<const V extends string>(values: readonly V[], labelOf: (value: V) => CatalogueKey): FieldSpec {
  return {
    path: "type",
    label: "admin.fields.type",
    kind: "select",
    required: true,
    options: values.map((value) => ({ value, label: labelOf(value) })),
  };
}

type Common = { type?: string; description?: string; enabled?: boolean };
/** The record's type in words, its labels under `labels` + "." + value as for `typeField`. */
export const typeColumn = (labels: string): Column<Common> => ({
  label: "admin.fields.type",
  render: (r) => createElement(Label, { labels, value: r.type }),
});
export const descriptionColumn: Column<Common> = { label: "admin.fields.description", render: (r) => createElement(Short, { text: r.description }) };
export const enabledColumn: Column<Common> = { label: "admin.fields.enabled", render: (r) => createElement(OnOff, { on: r.enabled }) };
