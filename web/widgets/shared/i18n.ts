// The widgets' texts: only the "widget" section of each catalogue is bundled.
import { pluralKey } from "../../src/i18n/plural";
import { widget as enUS } from "../../src/i18n/en-US.json";
import { widget as zhCN } from "../../src/i18n/zh-CN.json";

type Texts = typeof enUS;
export type WidgetText = (key: keyof Texts, values?: Record<string, string | number>) => string;

/** The language asked for by the integration, else the browser's. */
export function widgetLanguage(asked?: string): "en-US" | "zh-CN" {
  const wanted = (asked || navigator.language || "").toLowerCase();
  return wanted.startsWith("zh") ? "zh-CN" : "en-US";
}

export function widgetTexts(language: "en-US" | "zh-CN"): WidgetText {
  const texts: Partial<Texts> = language === "zh-CN" ? zhCN : enUS;
  const all = texts as Record<string, string | undefined>;
  return (key, values) => {
    const plural = pluralKey(language, key, values);
    const text = (plural && all[plural]) || texts[key] || enUS[key];
    return values ? text.replace(/\{(\w+)\}/g, (whole, name: string) => String(values[name] ?? whole)) : text;
  };
}
