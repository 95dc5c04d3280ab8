// The widgets' texts: only the "widget" section of each catalogue is bundled.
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
  return (key, values) => {
    const text = texts[key] ?? enUS[key];
    return values ? text.replace(/\{(\w+)\}/g, (whole, name: string) => String(values[name] ?? whole)) : text;
  };
}
