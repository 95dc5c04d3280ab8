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

/**
 * A document's Markdown as the words a reader sees: headings, list and quote
 * markers, emphasis, code ticks, table bars and link targets go; the text of
 * links and images stays. Engine marks pass through untouched.
 */
export function stripMarkdown(text: string): string {
  return text
    .replace(/!\[([^\]]*)\]\([^)]*\)/g, "$1")
    .replace(/\[([^\]]*)\]\([^)]*\)/g, "$1")
    .replace(/^[ \t]*(?:#{1,6}[ \t]+|>[ \t]?|[-*+][ \t]+|\d+[.)][ \t]+)/gm, "")
    .replace(/^[ \t]*(?:[-*_][ \t]*){3,}$/gm, "")
    .replace(/^[ \t]*\|?(?:[ \t]*:?-{3,}:?[ \t]*\|)+[ \t]*:?-*:?[ \t]*$/gm, "")
    .replace(/[ \t]*\|[ \t]*/g, " ")
    .replace(/(\*\*|__|`+|~~)/g, "")
    .replace(/(^|[\s(])[*_](?=\S)|(?<=\S)[*_](?=[\s).,;:!?]|$)/gm, "$1");
}

/** The first `length` characters of a text as plain words (no Markdown), cut at a word where it can be. */
export function excerpt(text: string, length = 220): string {
  const flat = stripMarkdown(text).replace(/\s+/g, " ").trim();
  if (flat.length <= length) return flat;
  const cut = flat.lastIndexOf(" ", length);
  return `${flat.slice(0, cut > length / 2 ? cut : length)}…`;
}
