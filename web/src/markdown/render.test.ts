import { describe, expect, it } from "vitest";
import { renderHighlight, renderMarkdown } from "./render";

describe("renderMarkdown", () => {
  it.each([
    ["<script>window.__xss=1</script>", "<script"],
    ['<img src=x onerror="window.__xss=1">', "onerror"],
    ["[x](javascript:alert(1))", "javascript:"],
    ['<a href="https://e.example" onclick="x()">a</a>', "onclick"],
  ])("drops what could run: %s", (input, forbidden) => {
    expect(renderMarkdown(input)).not.toContain(forbidden);
  });

  it("opens links apart from the console", () => {
    const html = renderMarkdown("[docs](https://docs.example/a)");
    expect(html).toContain('rel="noopener noreferrer"');
    expect(html).toContain('target="_blank"');
  });

  it("highlights fenced code of a known language and escapes an unknown one", () => {
    expect(renderMarkdown("```json\n{\"a\":1}\n```")).toContain("hljs-attr");
    expect(renderMarkdown("```nosuch\n<b>x</b>\n```")).toContain("&lt;b&gt;");
  });
});

describe("renderHighlight", () => {
  it("keeps the engine's marks and nothing else", () => {
    expect(renderHighlight('a <em>word</em> <img src=x onerror="y">')).toBe("a <em>word</em> ");
  });
});
