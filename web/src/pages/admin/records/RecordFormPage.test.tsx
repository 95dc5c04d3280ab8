import { QueryClient, QueryClientProvider } from "@tanstack/react-query";
import { cleanup, fireEvent, render, screen, waitFor, within } from "@testing-library/react";
import { MemoryRouter, Route, Routes } from "react-router";
import { afterEach, describe, expect, it, vi } from "vitest";
import type { RecordRoutes } from "../../../api/admin_records";
import { ApiError } from "../../../api/client";
import { I18nProvider } from "../../../i18n";
import { RecordFormPage } from "./RecordFormPage";
import type { RecordType } from "./types";

interface Thing {
  name?: string;
  api_key?: string;
  models?: string[];
}

function typeWith(routes: Partial<RecordRoutes<Thing>>): RecordType<Thing> {
  return {
    key: "things",
    title: "admin.modelProviders.title",
    many: "admin.modelProviders.many",
    singular: "admin.modelProviders.singular",
    permission: "x",
    routes: routes as RecordRoutes<Thing>,
    columns: [],
    nameOf: (t) => t.name ?? "",
    blank: () => ({ name: "" }),
    fields: [
      { path: "name", label: "admin.fields.name", kind: "text" },
      { path: "api_key", label: "admin.fields.apiKey", kind: "secret" },
      { path: "models", label: "admin.modelProviders.models", kind: "list", errorKeys: ["support_reasoning"] },
    ],
  };
}

function show(type: RecordType<Thing>, route: string) {
  const client = new QueryClient({ defaultOptions: { queries: { retry: false } } });
  render(
    <I18nProvider language="en-US">
      <QueryClientProvider client={client}>
        <MemoryRouter initialEntries={[route]}>
          <Routes>
            <Route path="/admin/things/new" element={<RecordFormPage type={type} />} />
            <Route path="/admin/things/:id" element={<RecordFormPage type={type} />} />
          </Routes>
        </MemoryRouter>
      </QueryClientProvider>
    </I18nProvider>,
  );
}

afterEach(cleanup);

describe("record form", () => {
  it("keeps a masked secret unless a new one is typed", async () => {
    const update = vi.fn().mockResolvedValue({ _id: "p1", result: "updated" });
    const get = vi.fn().mockResolvedValue({ found: true, _id: "p1", _source: { name: "p", api_key: "***" } });
    show(typeWith({ get, update }), "/admin/things/p1");
    const key = await screen.findByLabelText("API key");
    expect((key as HTMLInputElement).value).toBe("");
    expect(key.getAttribute("type")).toBe("password");

    fireEvent.click(screen.getByRole("button", { name: "Save" }));
    await waitFor(() => expect(update).toHaveBeenCalledTimes(1));
    expect(update.mock.calls[0]?.[1]).toMatchObject({ api_key: "***" });

    fireEvent.change(key, { target: { value: "sk-new" } });
    fireEvent.click(screen.getByRole("button", { name: "Save" }));
    await waitFor(() => expect(update).toHaveBeenCalledTimes(2));
    expect(update.mock.calls[1]?.[1]).toMatchObject({ api_key: "sk-new" });
  });

  it.each([
    ['model "m": support_reasoning is only valid for language models', "Models"],
    ["name: must not be empty", "Name"],
  ])("shows the server's message %j beside the field it names", async (reason, label) => {
    const create = vi.fn().mockRejectedValue(new ApiError(400, reason, {}));
    show(typeWith({ create }), "/admin/things/new");
    fireEvent.click(screen.getByRole("button", { name: "Create" }));
    const alert = await screen.findByRole("alert");
    expect(alert.textContent).toBe(reason);
    const control = screen.getByLabelText(label);
    expect(control.getAttribute("aria-invalid")).toBe("true");
    expect(control.getAttribute("aria-describedby")).toContain(alert.id);
  });

  it("shows a message that names no field under the form", async () => {
    const create = vi.fn().mockRejectedValue(new ApiError(500, "invalid connector", {}));
    show(typeWith({ create }), "/admin/things/new");
    fireEvent.click(screen.getByRole("button", { name: "Create" }));
    expect((await screen.findByRole("alert")).textContent).toBe("invalid connector");
    for (const label of ["Name", "Models"]) expect(screen.getByLabelText(label).getAttribute("aria-invalid")).toBe("false");
  });

  it.each([
    // Each keystroke's text, as the textarea holds it while one types.
    [["a", "a\n", "a\nb", "a\nb ", "a\nb c"], ["a", "b c"]],
    [["  x  ", "  x  \n\n", "  x  \n\n y"], ["x", "y"]],
  ])("keeps a one-per-line field's text as typed (%j) and saves its entries", async (keystrokes, saved) => {
    const create = vi.fn().mockResolvedValue({ _id: "t1", result: "created" });
    show(typeWith({ create }), "/admin/things/new");
    const list = (await screen.findByLabelText("Models")) as HTMLTextAreaElement;
    for (const text of keystrokes) {
      fireEvent.change(list, { target: { value: text } });
      expect(list.value).toBe(text);
    }
    fireEvent.click(screen.getByRole("button", { name: "Create" }));
    await waitFor(() => expect(create).toHaveBeenCalledTimes(1));
    expect(create.mock.calls[0]?.[0]).toMatchObject({ models: saved });
  });

  it("deleting the record from its own page does not read it again", async () => {
    const get = vi.fn().mockResolvedValue({ found: true, _id: "p1", _source: { name: "p" } });
    const remove = vi.fn().mockResolvedValue({ _id: "p1", result: "deleted" });
    // jsdom has no modal dialogs.
    HTMLDialogElement.prototype.showModal ??= function (this: HTMLDialogElement) { this.open = true; };
    HTMLDialogElement.prototype.close ??= function (this: HTMLDialogElement) { this.open = false; };
    show(typeWith({ get, remove }), "/admin/things/p1");
    fireEvent.click(await screen.findByRole("button", { name: "Delete" }));
    const dialog = await screen.findByRole("dialog");
    fireEvent.click(within(dialog).getByRole("button", { name: "Delete" }));
    await waitFor(() => expect(remove).toHaveBeenCalledWith("p1"));
    await new Promise((done) => setTimeout(done, 50));
    expect(get).toHaveBeenCalledTimes(1);
  });
});
