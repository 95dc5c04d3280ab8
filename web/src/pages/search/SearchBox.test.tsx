import { QueryClient, QueryClientProvider } from "@tanstack/react-query";
import { cleanup, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { I18nProvider } from "../../i18n";
import { SearchBox } from "./SearchBox";

const suggestDocuments = vi.fn();
vi.mock("../../api/search", async (original) => ({
  ...(await original<typeof import("../../api/search")>()),
  suggestDocuments: (...args: unknown[]) => suggestDocuments(...args),
}));

function setup(onSearch = vi.fn(), onOpen = vi.fn()) {
  const client = new QueryClient({ defaultOptions: { queries: { retry: false } } });
  render(
    <I18nProvider language="en-US">
      <QueryClientProvider client={client}>
        <SearchBox value="" onSearch={onSearch} onOpen={onOpen} />
      </QueryClientProvider>
    </I18nProvider>,
  );
  return { box: screen.getByRole("combobox"), onSearch, onOpen };
}

async function type(box: HTMLElement, text: string) {
  fireEvent.change(box, { target: { value: text } });
  await screen.findAllByRole("option");
}

describe("search box", () => {
  beforeEach(() => {
    suggestDocuments.mockReset();
    suggestDocuments.mockResolvedValue({ suggestions: [{ suggestion: "alpha one" }, { suggestion: "alpha two" }] });
  });
  afterEach(() => {
    cleanup();
  });

  it("asks once for what was typed after the pause, not for every key", async () => {
    const { box } = setup();
    fireEvent.change(box, { target: { value: "a" } });
    fireEvent.change(box, { target: { value: "al" } });
    await type(box, "alp");
    // The pause is measured from the last key.
    expect(suggestDocuments).toHaveBeenCalledTimes(1);
    expect(suggestDocuments.mock.calls[0]![0]).toBe("alp");
    expect(screen.getAllByRole("option").map((o) => o.textContent)).toEqual(["alpha one", "alpha two"]);
    expect(box.getAttribute("aria-expanded")).toBe("true");
  });

  it.each([
    [["ArrowDown"], "alpha one"],
    [["ArrowDown", "ArrowDown"], "alpha two"],
    [["ArrowUp"], "alpha two"],
    [["ArrowDown", "ArrowDown", "ArrowDown"], "alp"],
  ])("moves with %j and searches for the active choice on Enter", async (keys, expected) => {
    const { box, onSearch } = setup();
    await type(box, "alp");
    for (const key of keys) fireEvent.keyDown(box, { key });
    const active = box.getAttribute("aria-activedescendant");
    if (expected === "alp") expect(active).toBeNull();
    else expect(document.getElementById(active!)?.textContent).toBe(expected);
    fireEvent.submit(box.closest("form")!);
    expect(onSearch).toHaveBeenCalledWith(expected);
    expect(box.getAttribute("aria-expanded")).toBe("false");
  });

  it("closes the list on Escape and keeps the text", async () => {
    const { box } = setup();
    await type(box, "alp");
    fireEvent.keyDown(box, { key: "Escape" });
    expect(box.getAttribute("aria-expanded")).toBe("false");
    expect((box as HTMLInputElement).value).toBe("alp");
  });

  it.each([
    ["Enter", (box: HTMLElement) => fireEvent.submit(box.closest("form")!)],
    ["a click", () => fireEvent.click(screen.getAllByRole("option")[1]!)],
  ])("opens the document a suggestion names on %s, and searches for typed text", async (_how, pick) => {
    suggestDocuments.mockResolvedValue({
      suggestions: [{ suggestion: "alpha one", payload: { id: "d1" } }, { suggestion: "alpha two", payload: { id: "d2" } }],
    });
    const { box, onSearch, onOpen } = setup();
    await type(box, "alp");
    fireEvent.keyDown(box, { key: "ArrowDown" });
    fireEvent.keyDown(box, { key: "ArrowDown" });
    pick(box);
    expect(onOpen).toHaveBeenCalledWith("d2");
    expect(onSearch).not.toHaveBeenCalled();
    expect(box.getAttribute("aria-expanded")).toBe("false");
    fireEvent.change(box, { target: { value: "beta" } });
    fireEvent.submit(box.closest("form")!);
    expect(onSearch).toHaveBeenCalledWith("beta");
  });
});
