// What an integration's settings mean for the widgets.
import type { WidgetSettings } from "../../src/api/widget";
import { safeColor } from "./links";

export type Theme = "light" | "dark" | "auto";

export function themeOf(settings: WidgetSettings): Theme {
  const theme = settings.appearance?.theme;
  return theme === "light" || theme === "dark" ? theme : "auto";
}

/** The root element's look: theme and the accent colour of the integration's options. */
export function rootLook(settings: WidgetSettings): { "data-theme": Theme; style?: Record<string, string> } {
  const accent = safeColor(settings.options?.accent_color);
  return { "data-theme": themeOf(settings), style: accent ? { "--accent": accent } : undefined };
}

export function searchEnabled(settings: WidgetSettings): boolean {
  return settings.enabled_module?.search?.enabled !== false;
}

export function chatEnabled(settings: WidgetSettings): boolean {
  return settings.enabled_module?.ai_chat?.enabled === true;
}

/** The search box links to the full view only where the integration switches it on. */
export function offersFullView(settings: WidgetSettings): boolean {
  return settings.enabled_module?.features?.includes("fullscreen") === true;
}

export function assistantsOf(settings: WidgetSettings): string[] {
  const listed = settings.enabled_module?.ai_chat?.assistants?.filter((a) => typeof a === "string" && a) ?? [];
  return listed.length ? listed : ["default"];
}
