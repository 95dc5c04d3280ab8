// The search-box widget: `searchbox(host, {id, endpoint, version})` mounts it
// into `host` and returns a handle to take it away again.
import { useMemo } from "react";
import "./style.css";
import { widgetLanguage, widgetTexts } from "../shared/i18n";
import { siblingUrl, startWidget, type WidgetAppProps, type WidgetHandle, type WidgetOptions } from "../shared/mount";
import { rootLook } from "../shared/settings";
import { useSettings } from "../shared/useSettings";
import { SearchBox } from "./SearchBox";

function openFullView(options: WidgetOptions, endpoint: string, query: string) {
  const full = "../fullscreen/index.js";
  import(/* @vite-ignore */ siblingUrl(import.meta.url, full))
    .then((module: { fullscreen: (host: Element, options: object) => WidgetHandle }) => {
      const handle = module.fullscreen(document.body, {
        ...options,
        endpoint,
        overlay: true,
        query,
        onClose: () => handle.destroy(),
      });
    })
    .catch((error: unknown) => console.warn("ruvo widget: the full view could not be loaded", error));
}

function App({ api, options, endpoint }: WidgetAppProps<WidgetOptions>) {
  const settings = useSettings(api);
  const t = useMemo(() => widgetTexts(widgetLanguage(settings?.appearance?.language)), [settings]);
  if (!settings) return null;
  return (
    <div className="ruvo" {...rootLook(settings)} lang={widgetLanguage(settings.appearance?.language)}>
      <SearchBox
        api={api}
        settings={settings}
        endpoint={endpoint}
        t={t}
        onMore={(query) => openFullView(options, endpoint, query)}
      />
    </div>
  );
}

export function searchbox(host: Element, options: WidgetOptions): WidgetHandle {
  return startWidget("searchbox", import.meta.url, App, host, options);
}
