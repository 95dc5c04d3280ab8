// Placing a server's validation message beside the form field it names.

export interface NamedField {
  path: string;
  /** Further words by which the server refers to the field. */
  errorKeys?: string[];
}

function namesOf(field: NamedField): string[] {
  const last = field.path.split(".").pop() ?? field.path;
  return [field.path, last, ...(field.errorKeys ?? [])];
}

const escape = (text: string) => text.replace(/[.*+?^${}()|[\]\\]/g, "\\$&");

/**
 * The path of the field a message is about: one whose name opens the message
 * ("answering_model: …") wins over one merely named in it as a whole word; none
 * when no field is named.
 */
export function fieldOfReason(reason: string, fields: NamedField[]): string | null {
  const text = reason.trim();
  for (const field of fields) {
    if (namesOf(field).some((name) => new RegExp(`^${escape(name)}\\b`, "i").test(text))) return field.path;
  }
  for (const field of fields) {
    if (namesOf(field).some((name) => new RegExp(`(^|[^\\w.])${escape(name)}([^\\w]|$)`, "i").test(text))) {
      return field.path;
    }
  }
  return null;
}
