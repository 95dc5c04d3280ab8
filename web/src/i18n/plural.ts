// Plural forms of catalogue texts: a key "results" with a numeric {count}
// is first looked up as "results_one", "results_other"… (the language's
// plural rule), so that "1 result" needs no test in the component.

/** The plural key of `key` for the numeric `count` of `values`; none without one. */
export function pluralKey(language: string, key: string, values?: Record<string, string | number>): string | undefined {
  const count = values?.count;
  return typeof count === "number" ? `${key}_${new Intl.PluralRules(language).select(count)}` : undefined;
}
