// The widget modules the server serves for integrations, loaded into the
// console for a live preview.

export type WidgetKind = "searchbox" | "fullscreen";

export interface WidgetModuleHandle {
  destroy(): void;
}
type MountWidget = (host: Element, options: { id: string; endpoint?: string; version?: string }) => WidgetModuleHandle;

/** The module an integration's wrapper loads: the full view for the page, pop-up and full-screen types. */
export function widgetKindOf(type: string | undefined): WidgetKind {
  return type === "page" || type === "modal" || type === "fullscreen" ? "fullscreen" : "searchbox";
}

export function widgetModuleUrl(origin: string, kind: WidgetKind): string {
  return `${origin}/widgets/${kind}/index.js`;
}

/** Imports the server's widget module and mounts it in `host` for the integration `id`. */
export async function mountWidget(origin: string, kind: WidgetKind, host: Element, id: string): Promise<WidgetModuleHandle> {
  const module = (await import(/* @vite-ignore */ widgetModuleUrl(origin, kind))) as Record<string, unknown>;
  const mount = module[kind];
  if (typeof mount !== "function") throw new Error(`${kind}: no widget in ${widgetModuleUrl(origin, kind)}`);
  return (mount as MountWidget)(host, { id, endpoint: origin });
}
