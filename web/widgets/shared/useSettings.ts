import { useEffect, useState } from "react";
import type { WidgetApi, WidgetSettings } from "../../src/api/widget";

/** The integration's settings; null while loading or when the server refuses them (then nothing shows). */
export function useSettings(api: WidgetApi): WidgetSettings | null {
  const [settings, setSettings] = useState<WidgetSettings | null>(null);
  useEffect(() => {
    const abort = new AbortController();
    api
      .settings(abort.signal)
      .then((got) => {
        if (got.found && got._source?.enabled !== false) setSettings(got._source);
      })
      .catch((error: unknown) => {
        if (!abort.signal.aborted) console.warn("ruvo widget: the integration's settings could not be read", error);
      });
    return () => abort.abort();
  }, [api]);
  return settings;
}
