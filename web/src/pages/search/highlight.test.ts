import { describe, expect, it } from "vitest";
import { markClose, markOpen } from "../../api/search";
import { renderHighlight } from "../../markdown/render";
import { excerpt, highlightHTML, stripMarkdown } from "./highlight";

const m = (text: string) => `${markOpen}${text}${markClose}`;

describe("highlight fragments", () => {
  it.each([
    ["plain", `a ${m("report")} b`, "a <em>report</em> b"],
    ["markup in the document stays text", `<img src=x onerror="alert(1)"> ${m("x")}`, `&#60;img src=x onerror=&#34;alert(1)&#34;&#62; <em>x</em>`],
    ["engine tags are not trusted", "<em>x</em>", "&#60;em&#62;x&#60;/em&#62;"],
    ["unclosed mark", `${markOpen}x`, "<em>x</em>"],
    ["stray close", `x${markClose}y`, "xy"],
  ])("%s", (_name, fragment, html) => {
    expect(highlightHTML(fragment)).toBe(html);
  });

  it("keeps a hostile title visible as text after sanitising", () => {
    const title = `<img src=x onerror="window.__xss=1"> ${m("report")}`;
    const div = document.createElement("div");
    div.innerHTML = renderHighlight(highlightHTML(title));
    expect(div.querySelector("img")).toBeNull();
    expect(div.textContent).toBe('<img src=x onerror="window.__xss=1"> report');
    expect(div.querySelector("em")?.textContent).toBe("report");
  });

  it("cuts long text at a word", () => {
    expect(excerpt("alpha beta gamma", 12)).toBe("alpha beta…");
    expect(excerpt("  short\n text ")).toBe("short text");
  });

  it.each([
    ["heading and emphasis", "# Leave\n\nYou get **31** days of _paid_ leave.", "Leave You get 31 days of paid leave."],
    ["lists and quotes", "- one\n* two\n1. three\n> said", "one two three said"],
    ["links and images keep their text", "See [the handbook](https://x/y) and ![a chart](c.png).", "See the handbook and a chart."],
    ["code and tables", "Run `make` now\n| a | b |\n|---|---|\n| 1 | 2 |", "Run make now a b 1 2"],
    ["names with underscores stay", "set file_name and max_size", "set file_name and max_size"],
    ["marks survive", `**${m("leave")}** rules`, `${m("leave")} rules`],
  ])("shows snippets without Markdown: %s", (_name, text, want) => {
    expect(excerpt(stripMarkdown(text), 400)).toBe(want);
  });
});
