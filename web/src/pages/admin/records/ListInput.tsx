import { useState } from "react";

/** The entries of a one-per-line text, as saved: each line trimmed, empty lines left out. */
export function splitLines(text: string): string[] {
  return text.split("\n").map((line) => line.trim()).filter(Boolean);
}

const sameList = (a: string[], b: string[]) => a.length === b.length && a.every((item, i) => item === b[i]);
const listOf = (value: unknown) => (Array.isArray(value) ? value.map(String) : []);

interface Props {
  id: string;
  value: unknown;
  required?: boolean;
  describedBy?: string;
  invalid: boolean;
  onChange: (value: string[]) => void;
}

/**
 * A list edited one entry per line. The text stays as typed (a new empty
 * line, spaces inside an entry) and the record gets its entries; only a
 * change of the record from elsewhere replaces the text.
 */
export function ListInput({ id, value, required, describedBy, invalid, onChange }: Props) {
  const [text, setText] = useState(() => listOf(value).join("\n"));
  const list = listOf(value);
  // Compared as saved, so a stored entry with spaces at its ends cannot make the text reset again and again.
  if (!sameList(splitLines(text), splitLines(list.join("\n")))) setText(list.join("\n"));
  return (
    <textarea
      id={id}
      rows={3}
      required={required}
      aria-invalid={invalid}
      aria-describedby={describedBy}
      value={text}
      onChange={(e) => {
        setText(e.target.value);
        onChange(splitLines(e.target.value));
      }}
    />
  );
}
