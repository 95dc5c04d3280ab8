import { createContext, useCallback, useContext, useMemo, useState, type ReactNode } from "react";
import enUS from "./en-US.json";
import { pluralKey } from "./plural";
import zhCN from "./zh-CN.json";

export type Language = "en-US" | "zh-CN";
type Catalogue = { [key: string]: string | Catalogue };

type Leaves<T> = {
  [K in keyof T & string]: T[K] extends string ? K : `${K}.${Leaves<T[K]>}`;
}[keyof T & string];
type PluralBase<K> = K extends `${infer Base}_${"zero" | "one" | "two" | "few" | "many" | "other"}` ? Base : never;
/**
 * A dotted key of an English text ("search.results"), or the base key of a
 * plural's forms: the texts every language falls back to, so a key that is
 * not one is a compile error.
 */
export type CatalogueKey = Leaves<typeof enUS> | PluralBase<Leaves<typeof enUS>>;

const catalogues: Record<Language, Catalogue> = { "en-US": enUS, "zh-CN": zhCN };
const storageKey = "ruvo.language";

function lookup(catalogue: Catalogue, key: string): string | undefined {
  let node: string | Catalogue | undefined = catalogue;
  for (const part of key.split(".")) {
    if (!node || typeof node === "string") return undefined;
    node = node[part];
  }
  return typeof node === "string" ? node : undefined;
}

/**
 * The catalogue text of `key` in `language` (English where it is missing),
 * its plural form for a numeric {count} where one is given, with {name}
 * filled in.
 */
export function translate(language: Language, key: string, values?: Record<string, string | number>): string {
  const plural = pluralKey(language, key, values);
  const find = (catalogue: Catalogue) => (plural && lookup(catalogue, plural)) || lookup(catalogue, key);
  const text = find(catalogues[language]) ?? find(catalogues["en-US"]) ?? key;
  if (!values) return text;
  return text.replace(/\{(\w+)\}/g, (whole, name: string) => (name in values ? String(values[name]) : whole));
}

/**
 * Whether a key made of run-time data ("admin.store.types." + a server's
 * type) names a text, so the caller can show the data itself when not.
 */
export function isCatalogueKey(key: string): key is CatalogueKey {
  const english = catalogues["en-US"];
  return lookup(english, key) !== undefined || lookup(english, `${key}_other`) !== undefined;
}

export function initialLanguage(): Language {
  const stored = localStorage.getItem(storageKey);
  if (stored === "en-US" || stored === "zh-CN") return stored;
  return navigator.language.toLowerCase().startsWith("zh") ? "zh-CN" : "en-US";
}

export type Translate = (key: CatalogueKey, values?: Record<string, string | number>) => string;
interface I18n {
  language: Language;
  setLanguage: (language: Language) => void;
  t: Translate;
}
const I18nContext = createContext<I18n | null>(null);

export function I18nProvider({ children, language: fixed }: { children: ReactNode; language?: Language }) {
  const [language, setState] = useState<Language>(fixed ?? initialLanguage);
  const setLanguage = useCallback((next: Language) => {
    localStorage.setItem(storageKey, next);
    document.documentElement.lang = next;
    setState(next);
  }, []);
  const value = useMemo<I18n>(
    () => ({ language, setLanguage, t: (key, values) => translate(language, key, values) }),
    [language, setLanguage],
  );
  return <I18nContext.Provider value={value}>{children}</I18nContext.Provider>;
}

export function useI18n(): I18n {
  const context = useContext(I18nContext);
  if (!context) throw new Error("useI18n outside I18nProvider");
  return context;
}
