import type { ComponentType } from "react";
import type { RecordRoutes } from "../../../api/admin_records";
import type { ReferenceKind } from "./references";
import type { NamedField } from "./serverErrors";

export type FieldKind = "text" | "textarea" | "secret" | "checkbox" | "number" | "select" | "list" | "json" | "url" | "reference" | "model";

/** One control of a record's form, bound to a member of the record. */
export interface FieldSpec extends NamedField {
  /** Catalogue key of the label. */
  label: string;
  kind: FieldKind;
  /** Catalogue key of a hint under the control. */
  hint?: string;
  /** The hint's catalogue key as it depends on the record being edited (in place of `hint`). */
  hintFor?: (record: Record<string, unknown>) => string;
  required?: boolean;
  /** Values of a select, with the catalogue keys of their labels (or literal text from the server). */
  options?: { value: string; label: string; literal?: boolean }[];
  /** Shown only while this holds for the record being edited. */
  when?: (record: Record<string, unknown>) => boolean;
  /** Catalogue key of a text input's placeholder. */
  placeholder?: string;
  /** Kind "reference": the family pointed at; a list of them when `multiple`, "*" offered as "All" when `all`. */
  reference?: { to: ReferenceKind; multiple?: boolean; all?: boolean };
  /** Kind "model": the path of the provider whose models are offered, and the type of model wanted. */
  model?: { providerPath: string; type?: string };
  /** Text that is the server's own (a connector's declared label), shown as it stands. */
  literal?: boolean;
}

export interface Column<T> {
  label: string;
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
  title: string;
  many: string;
  singular: string;
  intro?: string;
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
