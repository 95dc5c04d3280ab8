import { QueryClient, QueryClientProvider } from "@tanstack/react-query";
import { render, screen } from "@testing-library/react";
import { MemoryRouter } from "react-router";
import { afterEach, describe, expect, it, vi } from "vitest";
import { I18nProvider } from "../../i18n";
import { AssistantReply } from "./AssistantReply";
import { emptyReply, type ReplyState } from "./reply";

function show(state: Partial<ReplyState>) {
  return render(
    <QueryClientProvider client={new QueryClient()}>
      <I18nProvider language="en-US">
        <MemoryRouter>
          <AssistantReply state={{ ...emptyReply, end: { reason: "completed" }, ...state }} streaming={false} />
        </MemoryRouter>
      </I18nProvider>
    </QueryClientProvider>,
  );
}

afterEach(() => vi.unstubAllGlobals());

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

  it("shows a Markdown report in the reply, sanitised, and fetches nothing for a PDF", async () => {
    const asked: string[] = [];
    vi.stubGlobal("fetch", async (url: string) => {
      asked.push(url);
      return new Response("## Findings\n\nSee [the plan](https://x.example/p).<img src=x onerror=\"window.__xss=1\">", { status: 200 });
    });
    const { container } = show({
      research: { plan: [], planning: false, reporting: false, report: { title: "R", attachment: "a2", format: "markdown" } },
    });
    expect((await screen.findByRole("heading", { name: "Findings" })).closest(".research-report")).not.toBeNull();
    expect(screen.getByRole("link", { name: "the plan" }).getAttribute("href")).toBe("https://x.example/p");
    expect(container.querySelector("[onerror]")).toBeNull();
    expect(asked).toEqual(["/attachment/a2"]);
  });
});
