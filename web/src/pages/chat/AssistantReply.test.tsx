import { render, screen } from "@testing-library/react";
import { MemoryRouter } from "react-router";
import { describe, expect, it } from "vitest";
import { I18nProvider } from "../../i18n";
import { AssistantReply } from "./AssistantReply";
import { emptyReply, type ReplyState } from "./reply";

function show(state: Partial<ReplyState>) {
  return render(
    <I18nProvider language="en-US">
      <MemoryRouter>
        <AssistantReply state={{ ...emptyReply, end: { reason: "completed" }, ...state }} streaming={false} />
      </MemoryRouter>
    </I18nProvider>,
  );
}

describe("AssistantReply", () => {
  it("never runs what a reply carries", () => {
    const { container } = show({
      answer: "<script>window.__xss=1</script><img src=x onerror=\"window.__xss=1\">ok",
      think: "<b>bold?</b>",
    });
    expect(container.querySelector("script")).toBeNull();
    expect(container.querySelector("[onerror]")).toBeNull();
    expect(container.querySelector("b")).toBeNull();
    expect(container.textContent).toContain("<b>bold?</b>");
  });

  it("links references to the console's document and to a web source apart from the console", () => {
    show({
      sources: [
        { id: "d 1", title: "Plan", url: "https://x.example/p" },
        { id: "d2", title: "Sneaky", url: "javascript:alert(1)" },
      ],
    });
    expect(screen.getByRole("link", { name: "Open document Plan" }).getAttribute("href")).toBe("/document/d%201");
    const sources = screen.getAllByRole("link", { name: "Source" });
    expect(sources).toHaveLength(1);
    expect(sources[0]!.getAttribute("rel")).toBe("noopener noreferrer");
    expect(sources[0]!.getAttribute("href")).toBe("https://x.example/p");
  });

  it("offers the research report from our own attachment route only", () => {
    show({
      research: { plan: [], planning: false, reporting: false,
        report: { title: "R", attachment: "a1", format: "pdf", url: "https://evil.example/r" } },
    });
    expect(screen.getByRole("link", { name: "Download report (PDF)" }).getAttribute("href")).toBe("/attachment/a1");
  });
});
