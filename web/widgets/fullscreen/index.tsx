// The full-screen widget: `fullscreen(host, {id, endpoint, version})`. An
// integration of type "page" shows the view in `host`; the other types show
// a floating button that opens it over the page.
import { useEffect, useMemo, useRef, useState, type KeyboardEvent } from "react";
import "./style.css";
import { widgetLanguage, widgetTexts } from "../shared/i18n";
import { startWidget, type WidgetAppProps, type WidgetHandle, type WidgetOptions } from "../shared/mount";
import { rootLook } from "../shared/settings";
import { useSettings } from "../shared/useSettings";
import { FullView } from "./FullView";
import { readStored, writeStored } from "./stored";

export interface FullscreenOptions extends WidgetOptions {
  /** Open over the page at once and call onClose when closed (the search box's "more"). */
  overlay?: boolean;
  query?: string;
  onClose?: () => void;
}

function App({ api, options, endpoint }: WidgetAppProps<FullscreenOptions>) {
  const settings = useSettings(api);
  const language = widgetLanguage(settings?.appearance?.language);
  const t = useMemo(() => widgetTexts(language), [language]);
  const [open, setOpen] = useState(() => options.overlay === true || readStored(options.id).open === true);
  const launcher = useRef<HTMLButtonElement>(null);
  const dialog = useRef<HTMLDivElement>(null);
  const inline = settings?.type === "page" && !options.overlay;

  useEffect(() => {
    if (!open || inline) return;
    // The open pane's field first: that is what a reader opens the view for.
    const field = dialog.current?.querySelector<HTMLElement>(".pane input, .pane textarea");
    (field ?? dialog.current?.querySelector<HTMLElement>("button"))?.focus();
  }, [open, inline, settings]);

  if (!settings) return null;
  const viewProps = { api, integration: options.id, settings, endpoint, t, initialQuery: options.query };
  const look = { className: "ruvo", lang: language, ...rootLook(settings) };
  if (inline) return <div {...look} data-layout="page"><FullView {...viewProps} /></div>;

  const close = () => {
    setOpen(false);
    if (options.overlay) options.onClose?.();
    else {
      writeStored(options.id, { open: false });
      setTimeout(() => launcher.current?.focus());
    }
  };
  const onKeyDown = (event: KeyboardEvent) => {
    if (event.key === "Escape") {
      event.stopPropagation();
      close();
    }
  };
  return (
    <div {...look} data-layout="overlay">
      {!options.overlay && !open && (
        <button
          ref={launcher}
          type="button"
          className="launcher"
          aria-haspopup="dialog"
          onClick={() => {
            setOpen(true);
            writeStored(options.id, { open: true });
          }}
        >
          <svg viewBox="0 0 24 24" aria-hidden="true"><path d="M4 5h16v11H8l-4 4z" /></svg>
          <span>{t("open")}</span>
        </button>
      )}
      {open && (
        <div ref={dialog} className="dialog" role="dialog" aria-modal="true" aria-label={settings.name || t("view")} onKeyDown={onKeyDown}>
          <FullView {...viewProps} onClose={close} />
        </div>
      )}
    </div>
  );
}

export function fullscreen(host: Element, options: FullscreenOptions): WidgetHandle {
  return startWidget("fullscreen", import.meta.url, App, host, options);
}
