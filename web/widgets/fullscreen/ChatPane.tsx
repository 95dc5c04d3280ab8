// Chat with the integration's assistants: start page, suggested questions,
// the transcript with the reply streaming in, and the message field.
import { useEffect, useId, useMemo, useRef, useState } from "react";
import type { WidgetApi, WidgetSettings } from "../../src/api/widget";
import type { WidgetText } from "../shared/i18n";
import { assistantsOf, chatSwitchesOf } from "../shared/settings";
import { Reply } from "./Reply";
import { readStored, writeStored } from "./stored";
import { useChat } from "./useChat";

interface Props {
  api: WidgetApi;
  integration: string;
  settings: WidgetSettings;
  t: WidgetText;
}

function useAssistantNames(api: WidgetApi, ids: string[]): Record<string, string> {
  const [names, setNames] = useState<Record<string, string>>({});
  const key = ids.join(",");
  // Keyed on the joined ids, so a new array with the same ids fetches nothing.
  useEffect(() => {
    const wanted = key.split(",");
    if (wanted.length < 2) return;
    const abort = new AbortController();
    api
      .assistants(wanted, abort.signal)
      .then((got) => {
        const found: Record<string, string> = {};
        for (const hit of got.hits?.hits ?? []) if (hit._source?.name) found[hit._id] = hit._source.name;
        setNames(found);
      })
      .catch(() => undefined);
    return () => abort.abort();
  }, [api, key]);
  return names;
}

export function ChatPane({ api, integration, settings, t }: Props) {
  const assistants = assistantsOf(settings);
  const stored = readStored(integration).assistant;
  const [assistant, setAssistant] = useState(stored && assistants.includes(stored) ? stored : assistants[0]!);
  const names = useAssistantNames(api, assistants);
  const switches = useMemo(() => chatSwitchesOf(settings), [settings]);
  const chat = useChat(api, integration, assistant, switches);
  const [draft, setDraft] = useState("");
  const [topics, setTopics] = useState<string[]>([]);
  const ids = useId();
  const end = useRef<HTMLDivElement>(null);
  const chatModule = settings.enabled_module?.ai_chat;
  const start = chatModule?.start_page_config;

  useEffect(() => {
    const abort = new AbortController();
    api
      .topics(abort.signal)
      .then((got) => setTopics(Array.isArray(got) ? got.filter((s) => typeof s === "string").slice(0, 3) : []))
      .catch(() => undefined);
    return () => abort.abort();
  }, [api]);

  const last = chat.turns[chat.turns.length - 1];
  const lastAnswer = last?.kind === "assistant" ? last.reply.answer : "";
  useEffect(() => end.current?.scrollIntoView?.({ block: "end" }), [chat.turns.length, lastAnswer]);

  const submit = (text: string) => {
    if (!text.trim() || chat.streaming) return;
    void chat.send(text);
    setDraft("");
  };
  const pick = (next: string) => {
    chat.restart();
    setAssistant(next);
    writeStored(integration, { assistant: next });
  };

  return (
    <section className="chat" aria-labelledby={`${ids}-title`}>
      <h2 id={`${ids}-title`} className="sr-only">{t("tabChat")}</h2>
      <div className="chat-tools">
        {assistants.length > 1 && (
          <label className="assistant-pick">
            <span>{t("assistantLabel")}</span>
            <select value={assistant} onChange={(e) => pick(e.currentTarget.value)}>
              {assistants.map((a) => <option key={a} value={a}>{names[a] ?? a}</option>)}
            </select>
          </label>
        )}
        {chat.turns.length > 0 && (
          <button type="button" className="ghost" onClick={chat.restart}>{t("newChat")}</button>
        )}
      </div>
      <div className="transcript" aria-live="polite">
        {chat.turns.length === 0 && (
          <div className="start">
            {start?.enabled !== false && start?.introduction && <p className="intro">{start.introduction}</p>}
            {topics.length > 0 && (
              <div className="topics">
                <h3>{t("topics")}</h3>
                <ul>
                  {topics.map((topic, i) => (
                    <li key={i}><button type="button" className="topic" onClick={() => submit(topic)}>{topic}</button></li>
                  ))}
                </ul>
              </div>
            )}
          </div>
        )}
        {chat.failed && <p className="error" role="alert">{t("chatFailed")}</p>}
        {chat.turns.map((turn, i) =>
          turn.kind === "user" ? (
            <article key={i} className="turn user">
              <h3 className="sr-only">{t("you")}</h3>
              <p>{turn.text}</p>
            </article>
          ) : (
            <Reply key={i} reply={turn.reply} live={chat.streaming && i === chat.turns.length - 1} t={t} />
          ),
        )}
        <div ref={end} />
      </div>
      <form
        className="composer"
        onSubmit={(e) => {
          e.preventDefault();
          submit(draft);
        }}
      >
        <label htmlFor={`${ids}-message`} className="sr-only">{t("messageLabel")}</label>
        <textarea
          id={`${ids}-message`}
          rows={2}
          value={draft}
          placeholder={chatModule?.placeholder || t("messagePlaceholder")}
          onInput={(e) => setDraft(e.currentTarget.value)}
          onKeyDown={(e) => {
            if (e.key === "Enter" && !e.shiftKey && !e.nativeEvent.isComposing) {
              e.preventDefault();
              submit(draft);
            }
          }}
        />
        <button type="submit" disabled={chat.streaming || !draft.trim()}>{t("send")}</button>
      </form>
    </section>
  );
}
