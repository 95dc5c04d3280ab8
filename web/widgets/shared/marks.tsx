// A highlight fragment shown as text: the engine's marks become <mark>
// elements and everything the document holds stays plain text.
import { markClose, markOpen } from "../../src/api/search";

export function Marked({ fragment }: { fragment: string }) {
  const parts: { text: string; marked: boolean }[] = [];
  let marked = false;
  for (const piece of fragment.split(new RegExp(`([${markOpen}${markClose}])`))) {
    if (piece === markOpen) marked = true;
    else if (piece === markClose) marked = false;
    else if (piece) parts.push({ text: piece, marked });
  }
  return <>{parts.map((p, i) => (p.marked ? <mark key={i}>{p.text}</mark> : p.text))}</>;
}
