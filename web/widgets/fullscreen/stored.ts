// The conversation's place in session storage, so it survives a reload of
// the page (and only for the page's tab).
export interface StoredView {
  session?: string;
  assistant?: string;
  open?: boolean;
  tab?: "search" | "chat";
}

const keyOf = (integration: string) => `ruvo.widget.${integration}`;

export function readStored(integration: string): StoredView {
  try {
    const value: unknown = JSON.parse(sessionStorage.getItem(keyOf(integration)) ?? "{}");
    if (!value || typeof value !== "object") return {};
    const v = value as Record<string, unknown>;
    return {
      session: typeof v.session === "string" ? v.session : undefined,
      assistant: typeof v.assistant === "string" ? v.assistant : undefined,
      open: v.open === true,
      tab: v.tab === "search" || v.tab === "chat" ? v.tab : undefined,
    };
  } catch {
    return {};
  }
}

export function writeStored(integration: string, change: Partial<StoredView>): void {
  try {
    sessionStorage.setItem(keyOf(integration), JSON.stringify({ ...readStored(integration), ...change }));
  } catch {
    // Storage may be off for the page; the conversation then lasts until a reload.
  }
}
