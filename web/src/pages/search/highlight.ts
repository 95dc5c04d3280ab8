import { markClose, markOpen } from "../../api/search";

function escapeHTML(text: string): string {
  return text.replace(/[&<>"']/g, (c) => `&#${c.charCodeAt(0)};`);
}

/**
 * The HTML of an engine fragment whose matches sit between markOpen and markClose:
 * all of the document's own text escaped, only the marks turned into <em>. What
 * the document holds (tags, entities) is shown as the text it is.
 */
export function highlightHTML(fragment: string): string {
  let html = "";
  let open = false;
  for (const piece of fragment.split(new RegExp(`([${markOpen}${markClose}])`))) {
    if (piece === markOpen) {
      if (!open) html += "<em>";
      open = true;
    } else if (piece === markClose) {
      if (open) html += "</em>";
      open = false;
    } else {
      html += escapeHTML(piece);
    }
  }
  return open ? `${html}</em>` : html;
}

/** The text of a fragment without its marks. */
export function plainFragment(fragment: string): string {
  return fragment.split(markOpen).join("").split(markClose).join("");
}

/** The first `length` characters of a text, cut at a word where it can be. */
export function excerpt(text: string, length = 220): string {
  const flat = text.replace(/\s+/g, " ").trim();
  if (flat.length <= length) return flat;
  const cut = flat.lastIndexOf(" ", length);
  return `${flat.slice(0, cut > length / 2 ? cut : length)}…`;
}
