// One document of a result list: title and excerpt with their matches marked.
import type { SearchHit } from "../../src/api/client";
import type { SearchDocument } from "../../src/api/search";
import { stripMarkdown } from "../../src/pages/search/highlight";
import { Marked } from "./marks";
import type { WidgetText } from "./i18n";

function firstFragment(hit: SearchHit<SearchDocument>, field: string): string | undefined {
  const fragment = hit.highlight?.[field]?.[0];
  return typeof fragment === "string" ? fragment : undefined;
}

export function ResultBody({ hit, t }: { hit: SearchHit<SearchDocument>; t: WidgetText }) {
  const doc = hit._source ?? {};
  const title = firstFragment(hit, "title") ?? (typeof doc.title === "string" && doc.title ? doc.title : t("untitled"));
  // Snippets show the words, not the document's Markdown.
  const excerpt = stripMarkdown(firstFragment(hit, "summary") ?? firstFragment(hit, "content") ??
    (typeof doc.summary === "string" ? doc.summary.slice(0, 200) : ""));
  const where = [doc.source?.name, doc.category].filter((s) => typeof s === "string" && s).join(" · ");
  return (
    <>
      <span className="title"><Marked fragment={title} /></span>
      {excerpt && <span className="excerpt"><Marked fragment={excerpt} /></span>}
      {where && <span className="where">{where}</span>}
    </>
  );
}
