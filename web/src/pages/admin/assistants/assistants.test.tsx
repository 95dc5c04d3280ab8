import { QueryClient, QueryClientProvider } from "@tanstack/react-query";
import { cleanup, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { MemoryRouter, Route, Routes } from "react-router";
import { afterEach, describe, expect, it, vi } from "vitest";
import type { RecordRoutes } from "../../../api/admin_records";
import type { AssistantRecord } from "../../../api/assistant_admin";
import { I18nProvider } from "../../../i18n";
import { RecordFormPage } from "../records/RecordFormPage";
import { assistantType } from "./assistants";

function showNew(create: RecordRoutes<AssistantRecord>["create"]) {
  const type = { ...assistantType, routes: { ...assistantType.routes, create } };
  const client = new QueryClient({ defaultOptions: { queries: { retry: false } } });
  render(
    <I18nProvider language="en-US">
      <QueryClientProvider client={client}>
        <MemoryRouter initialEntries={["/admin/assistants/new"]}>
          <Routes>
            <Route path="/admin/assistants/new" element={<RecordFormPage type={type} />} />
            <Route path="/admin/assistants/:id" element={<p>saved</p>} />
          </Routes>
        </MemoryRouter>
      </QueryClientProvider>
    </I18nProvider>,
  );
}

afterEach(cleanup);

describe("assistant form, deep research", () => {
  it("offers the report formats and the search engine as choices that the settings box follows", async () => {
    const create = vi.fn().mockResolvedValue({ _id: "a1", result: "created" });
    showNew(create);
    fireEvent.change(await screen.findByLabelText("Name"), { target: { value: "Researcher" } });
    fireEvent.change(screen.getByLabelText("Type"), { target: { value: "deep_research" } });

    const format = screen.getByLabelText("Report format") as HTMLSelectElement;
    expect([...format.options].map((o) => o.text)).toEqual(["Markdown", "HTML", "PDF"]);
    const engine = screen.getByLabelText("External search engine") as HTMLSelectElement;
    expect([...engine.options].map((o) => o.text)).toEqual(["DuckDuckGo", "Wikipedia", "Tavily"]);
    expect(engine.getAttribute("aria-describedby")).toBeTruthy();
    expect(document.getElementById(engine.getAttribute("aria-describedby")!)?.textContent)
      .toContain("sends its search questions to this engine");

    fireEvent.change(format, { target: { value: "pdf" } });
    const box = screen.getByLabelText("Deep research settings (JSON)") as HTMLTextAreaElement;
    const shown = JSON.parse(box.value || "{}") as Record<string, unknown>;
    expect(shown).toEqual({ report_format: "pdf" });
    fireEvent.change(box, { target: { value: JSON.stringify({ ...shown, max_steps: 3 }) } });
    fireEvent.change(engine, { target: { value: "wikipedia" } });

    fireEvent.click(screen.getByRole("button", { name: "Create" }));
    await waitFor(() => expect(create).toHaveBeenCalledTimes(1));
    expect((create.mock.calls[0]?.[0] as AssistantRecord).config).toEqual({
      report_format: "pdf", max_steps: 3, external_search: { engine: "wikipedia" },
    });
  });
});
