import { memo, useMemo } from "react";
import { renderHighlight, renderMarkdown } from "./render";

/** Renders untrusted Markdown; the only component that sets HTML, always sanitised. */
export const Markdown = memo(function Markdown({ text, className }: { text: string; className?: string }) {
  const html = useMemo(() => renderMarkdown(text), [text]);
  return <div className={className ? `markdown ${className}` : "markdown"} dangerouslySetInnerHTML={{ __html: html }} />;
});

/** A search engine's highlight fragment, with only its emphasis marks kept. */
export const Highlight = memo(function Highlight({ fragment }: { fragment: string }) {
  const html = useMemo(() => renderHighlight(fragment), [fragment]);
  return <span className="highlight" dangerouslySetInnerHTML={{ __html: html }} />;
});
