import { render } from "@testing-library/react";
import { describe, expect, it } from "vitest";
import { markClose, markOpen } from "../../src/api/search";
import { Marked } from "./marks";

describe("a highlight fragment", () => {
  it.each([
    [`${markOpen}Holi${markClose}day <b>policy</b>`, ["Holi"], "Holiday <b>policy</b>"],
    [`<img src=x onerror=alert(1)>${markOpen}x${markClose}`, ["x"], "<img src=x onerror=alert(1)>x"],
    [`${markOpen}open to the end`, ["open to the end"], "open to the end"],
    [`stray${markClose} close`, [], "stray close"],
  ])("%j keeps its text as text and marks only the matches", (fragment, marked, text) => {
    const { container } = render(<p><Marked fragment={fragment} /></p>);
    expect(container.textContent).toBe(text);
    expect([...container.querySelectorAll("mark")].map((m) => m.textContent)).toEqual(marked);
    expect(container.querySelectorAll("img, b").length).toBe(0);
  });
});
