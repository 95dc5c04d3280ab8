// The full view: the integration's name and logo, a tab per enabled module
// (search, chat) and the pane of the chosen one.
import { useId, useState } from "react";
import type { WidgetApi, WidgetSettings } from "../../src/api/widget";
import type { WidgetText } from "../shared/i18n";
import { safeLink } from "../shared/links";
import { chatEnabled, searchEnabled, themeOf } from "../shared/settings";
import { ChatPane } from "./ChatPane";
import { SearchPane } from "./SearchPane";
import { readStored, writeStored } from "./stored";

interface Props {
  api: WidgetApi;
  integration: string;
  settings: WidgetSettings;
  endpoint: string;
  t: WidgetText;
  initialQuery?: string;
  onClose?: () => void;
}

type Tab = "search" | "chat";

function logoOf(settings: WidgetSettings, endpoint: string): string | undefined {
  const logo = settings.enabled_module?.ai_chat?.start_page_config?.logo;
  const dark = themeOf(settings) === "dark" || (themeOf(settings) === "auto" && matchMedia("(prefers-color-scheme: dark)").matches);
  return safeLink((dark ? logo?.dark : logo?.light) || logo?.light || logo?.dark, endpoint);
}

export function FullView({ api, integration, settings, endpoint, t, initialQuery, onClose }: Props) {
  const tabs: Tab[] = [...(searchEnabled(settings) ? ["search" as const] : []), ...(chatEnabled(settings) ? ["chat" as const] : [])];
  const stored = readStored(integration).tab;
  const [tab, setTab] = useState<Tab>(initialQuery ? "search" : stored && tabs.includes(stored) ? stored : tabs[0] ?? "search");
  const ids = useId();
  const logo = logoOf(settings, endpoint);
  const choose = (next: Tab) => {
    setTab(next);
    writeStored(integration, { tab: next });
  };
  return (
    <div className="full">
      <header className="bar">
        {logo && <img className="logo" src={logo} alt="" />}
        <h1 className="name">{settings.name || t("view")}</h1>
        {tabs.length > 1 && (
          <div role="tablist" aria-label={t("view")} className="tabs">
            {tabs.map((name) => (
              <button
                key={name}
                type="button"
                role="tab"
                id={`${ids}-${name}`}
                aria-selected={tab === name}
                aria-controls={`${ids}-panel`}
                onClick={() => choose(name)}
                onKeyDown={(e) => {
                  if (e.key === "ArrowRight" || e.key === "ArrowLeft") {
                    const next = tabs[(tabs.indexOf(name) + (e.key === "ArrowRight" ? 1 : tabs.length - 1)) % tabs.length]!;
                    choose(next);
                    (e.currentTarget.parentElement?.querySelector(`#${CSS.escape(`${ids}-${next}`)}`) as HTMLElement | null)?.focus();
                  }
                }}
                tabIndex={tab === name ? 0 : -1}
              >
                {t(name === "search" ? "tabSearch" : "tabChat")}
              </button>
            ))}
          </div>
        )}
        {onClose && (
          <button type="button" className="close" onClick={onClose} aria-label={t("close")}>
            <svg viewBox="0 0 24 24" aria-hidden="true"><path d="M6 6l12 12M18 6 6 18" /></svg>
          </button>
        )}
      </header>
      <div className="pane" id={`${ids}-panel`} role={tabs.length > 1 ? "tabpanel" : undefined} aria-labelledby={tabs.length > 1 ? `${ids}-${tab}` : undefined}>
        {tab === "chat" ? (
          <ChatPane api={api} integration={integration} settings={settings} t={t} />
        ) : (
          <SearchPane api={api} settings={settings} endpoint={endpoint} t={t} initialQuery={initialQuery} />
        )}
      </div>
    </div>
  );
}
