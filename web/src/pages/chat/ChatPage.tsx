// The chat page: conversations on the side, the transcript, and the
// composer whose message starts a streamed reply.
import { useQuery, useQueryClient } from "@tanstack/react-query";
import { useEffect, useMemo, useState } from "react";
import { useNavigate, useParams } from "react-router";
import type { Assistant } from "../../api/assistants";
import { searchAssistants } from "../../api/assistants";
import { getSessionHistory } from "../../api/chat";
import { ErrorMessage } from "../../app/ErrorMessage";
import { useI18n } from "../../i18n";
import "./chat.css";
import { Composer, type SwitchState } from "./Composer";
import { SessionList } from "./SessionList";
import { Transcript } from "./Transcript";
import { useAttachments } from "./useAttachments";
import { useReplyStream } from "./useReplyStream";
import { queryKeys } from "../../app/queryKeys";

/** The switches an assistant offers, each on by default where it has the feature enabled. */
export function defaultSwitches(assistant: Assistant | undefined): SwitchState {
  if (!assistant) return {};
  const switches: SwitchState = {};
  if (assistant.datasource?.enabled) switches.search = true;
  if (assistant.type === "deep_think") switches.deep_thinking = true;
  if (assistant.mcp_servers?.enabled || assistant.tools?.enabled) switches.mcp = true;
  return switches;
}

function datasourceParam(assistant: Assistant | undefined): string | undefined {
  const ids = assistant?.datasource?.ids?.filter((id) => id && id !== "*") ?? [];
  return ids.length ? ids.join(",") : undefined;
}

export default function ChatPage() {
  const { t } = useI18n();
  const { sessionId } = useParams();
  const navigate = useNavigate();
  const queryClient = useQueryClient();
  const [sidebarOpen, setSidebarOpen] = useState(false);
  // Read afresh on every visit and when the tab comes back, so a changed
  // assistant (its datasources, its model) is used without a reload.
  const assistants = useQuery({
    queryKey: queryKeys.assistants,
    queryFn: () => searchAssistants(100),
    staleTime: 0,
    refetchOnMount: "always",
    refetchOnWindowFocus: true,
  });
  const history = useQuery({
    queryKey: queryKeys.chat.history(sessionId ?? ""),
    queryFn: () => getSessionHistory(sessionId!),
    enabled: !!sessionId,
  });
  const reply = useReplyStream();
  const attachments = useAttachments();
  const [chosen, setChosen] = useState<string | undefined>();
  const [switches, setSwitches] = useState<SwitchState>({});

  const hits = useMemo(() => (sessionId ? (history.data?.hits?.hits ?? []) : []), [sessionId, history.data]);
  const list = useMemo(
    () => (assistants.data?.hits?.hits ?? []).filter((h) => h._source.enabled !== false),
    [assistants.data],
  );
  const sessionAssistant = [...hits].reverse().find((h) => h._source.assistant_id)?._source.assistant_id;
  const assistantId = chosen ?? sessionAssistant ?? list[0]?._id;
  const assistant = list.find((h) => h._id === assistantId)?._source;

  useEffect(() => setSwitches(defaultSwitches(assistant)), [assistant]);
  useEffect(() => {
    setChosen(undefined);
    setSidebarOpen(false);
  }, [sessionId]);

  const live = reply.live && (reply.live.sessionId ?? undefined) === sessionId ? reply.live : null;
  const streaming = !!reply.live?.streaming;

  // The message box takes the focus on load and on "New chat"; at the end
  // of a reply only when the focus fell to the page (the Stop button went).
  const [focusRequest, setFocusRequest] = useState(0);
  useEffect(() => {
    if (!sessionId) setFocusRequest((n) => n + 1);
  }, [sessionId]);
  useEffect(() => {
    const at = document.activeElement;
    if (!streaming && (at === null || at === document.body || (at as HTMLButtonElement).disabled === true)) {
      setFocusRequest((n) => n + 1);
    }
  }, [streaming]);

  const send = (text: string) => {
    if (!assistantId) return;
    const request = { message: text, attachments: attachments.ids.length ? attachments.ids : undefined };
    attachments.clear();
    void reply.start({
      sessionId,
      assistantId,
      request,
      switches: { ...switches, datasource: switches.search ? datasourceParam(assistant) : undefined },
      onStart: (begun) => {
        if (!sessionId && begun.sessionId) {
          navigate(`/chat/${encodeURIComponent(begun.sessionId)}`, { replace: true });
          void queryClient.invalidateQueries({ queryKey: queryKeys.chat.sessions });
        }
      },
      onEnd: (ended) => {
        if (ended.sessionId) void queryClient.invalidateQueries({ queryKey: queryKeys.chat.history(ended.sessionId) });
        void queryClient.invalidateQueries({ queryKey: queryKeys.chat.sessions });
      },
    });
  };

  const end = reply.live?.state.end;
  const announcement = !reply.live
    ? ""
    : reply.live.streaming
      ? t("chat.replying")
      : end?.reason === "completed"
        ? t("chat.replied")
        : end?.reason === "user_cancelled"
          ? t("chat.stopped")
          : end?.reason === "timeout"
            ? t("chat.timedOut")
            : end
              ? t("chat.failed", { error: end.error ?? end.reason })
              : "";
  const empty = !sessionId && !live;

  return (
    <div className="chat-page">
      <SessionList id="chat-sessions" current={sessionId} open={sidebarOpen} />
      <section className="chat-main" aria-labelledby="chat-heading">
        <header className="chat-header">
          <button type="button" className="sidebar-toggle" aria-expanded={sidebarOpen} aria-controls="chat-sessions"
            onClick={() => setSidebarOpen((open) => !open)}>
            {sidebarOpen ? t("chat.hideSessions") : t("chat.showSessions")}
          </button>
          <h1 id="chat-heading">{t("chat.title")}</h1>
          <label className="compact assistant-picker">
            <span>{t("chat.assistant")}</span>
            <select value={assistantId ?? ""} disabled={list.length === 0 || streaming}
              onChange={(e) => setChosen(e.target.value)}>
              {list.map((h) => <option key={h._id} value={h._id}>{h._source.name || h._id}</option>)}
            </select>
          </label>
        </header>
        <ErrorMessage error={assistants.error} />
        {assistants.isSuccess && list.length === 0 && <p className="muted chat-note">{t("chat.noAssistants")}</p>}
        {history.isError && <ErrorMessage error={history.error} />}
        {empty ? (
          <div className="chat-empty">
            <h2>{t("chat.emptyTitle")}</h2>
            <p className="muted">{t("chat.emptyHint")}</p>
          </div>
        ) : (
          <Transcript hits={hits} live={live} />
        )}
        <p className="visually-hidden" role="status" aria-live="polite">{announcement}</p>
        {reply.live?.error ? <ErrorMessage error={reply.live.error} /> : null}
        <Composer streaming={streaming} canSend={!!assistantId} attachments={attachments} switches={switches}
          onSwitch={(name, on) => setSwitches((s) => ({ ...s, [name]: on }))}
          onSend={send} onStop={() => void reply.stop()} focusRequest={focusRequest} />
      </section>
    </div>
  );
}
