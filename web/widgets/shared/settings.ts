// What an integration's settings mean for the widgets.
import type { ReplySwitches } from "../../src/api/chat";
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

/**
 * The switches of a widget's chat, as the console sends them: search the
 * documents, in the integration's datasources when it names some ("*" or none:
 * whatever the guest may read). The server keeps a guest inside its
 * integration's datasources whatever is sent.
 */
export function chatSwitchesOf(settings: WidgetSettings): ReplySwitches {
  const listed = settings.enabled_module?.search?.datasource?.filter((d) => typeof d === "string" && d) ?? [];
  const all = listed.length === 0 || listed.includes("*");
  return { search: true, datasource: all ? undefined : listed.join(",") };
}
