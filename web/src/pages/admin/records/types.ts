import type { ComponentType } from "react";
import type { CatalogueKey } from "../../../i18n";
import type { RecordRoutes } from "../../../api/admin_records";
import type { ReferenceKind } from "./references";
import type { NamedField } from "./serverErrors";

export type FieldKind = "text" | "textarea" | "secret" | "checkbox" | "number" | "select" | "list" | "json" | "url" | "reference" | "model";

/** A catalogue key, or text that is the server's own (a connector's declared label), shown as it stands. */
export type Labelled = { label: CatalogueKey; literal?: false } | { label: string; literal: true };

/** One control of a record's form, bound to a member of the record. */
export type FieldSpec = NamedField & Labelled & {
  kind: FieldKind;
  /** Catalogue key of a hint under the control. */
  hint?: CatalogueKey;
  /** The hint's catalogue key as it depends on the record being edited (in place of `hint`). */
  hintFor?: (record: Record<string, unknown>) => CatalogueKey;
  required?: boolean;
  /** Values of a select, with the catalogue keys of their labels (or literal text from the server). */
  options?: ({ value: string } & Labelled)[];
  /** Shown only while this holds for the record being edited. */
  when?: (record: Record<string, unknown>) => boolean;
  /** Catalogue key of a text input's placeholder. */
  placeholder?: CatalogueKey;
  /** Kind "reference": the family pointed at; a list of them when `multiple`, "*" offered as "All" when `all`. */
  reference?: { to: ReferenceKind; multiple?: boolean; all?: boolean };
  /** Kind "model": the path of the provider whose models are offered, and the type of model wanted. */
  model?: { providerPath: string; type?: string };
};

export interface Column<T> {
  label: CatalogueKey;
  render: (record: T, id: string) => React.ReactNode;
}

export interface FormPartProps<T> {
  record: T;
  id?: string;
  onChange: (next: T) => void;
  errorFor: (path: string) => string | undefined;
}

/** Everything the shared list and form need to manage one record family. */
export interface RecordType<T extends object> {
  /** Route segment under /admin. */
  key: string;
  /** Catalogue keys: plural title, plural inside a sentence, singular name, description on the overview. */
  title: CatalogueKey;
  many: CatalogueKey;
  singular: CatalogueKey;
  intro?: CatalogueKey;
  /** The key that lets the user list these records (the menu entry is hidden without it). */
  permission: string;
  routes: RecordRoutes<T>;
  columns: Column<T>[];
  fields: FieldSpec[];
  blank: () => T;
  /** The record's name in lists, headings and the delete confirmation. */
  nameOf: (record: T) => string;
  /** Extra controls inside the form (generated connector settings and the like). */
  FormPart?: ComponentType<FormPartProps<T>>;
  /** Shown under the form of a saved record (sync state, tools, embed snippet). */
  Details?: ComponentType<{ record: T; id: string }>;
  /** Shown once after a create (a generated password, say). */
  Created?: ComponentType<{ reply: unknown }>;
  /** The body sent on save, from the edited record. */
  toBody?: (record: T, isNew: boolean) => T;
  canDelete?: (record: T) => boolean;
}
