import { useEffect, useId, useRef, useState, type FormEvent, type KeyboardEvent } from "react";
import type { AttachmentStatus } from "../../api/attachments";
import { ErrorMessage } from "../../app/ErrorMessage";
import { useI18n } from "../../i18n";
import type { useAttachments } from "./useAttachments";

export interface SwitchState {
  search?: boolean;
  deep_thinking?: boolean;
  mcp?: boolean;
}

interface Props {
  streaming: boolean;
  canSend: boolean;
  attachments: ReturnType<typeof useAttachments>;
  switches: SwitchState;
  onSwitch: (name: keyof SwitchState, on: boolean) => void;
  onSend: (text: string) => void;
  onStop: () => void;
  /** Each new value moves the focus to the message box (page load, a new chat, the end of a reply). */
  focusRequest: number;
}

function statusKey(status: AttachmentStatus | undefined) {
  const value = status?.initial_parsing;
  return value === "pending" || value === "processing" || value === "completed" || value === "failed" || value === "canceled"
    ? value
    : "unknown";
}

/** The message box with its attachments, reply switches and the send or stop button. */
export function Composer({ streaming, canSend, attachments, switches, onSwitch, onSend, onStop, focusRequest }: Props) {
  const { t } = useI18n();
  const [text, setText] = useState("");
  const fileInput = useRef<HTMLInputElement>(null);
  const box = useRef<HTMLTextAreaElement>(null);
  useEffect(() => box.current?.focus(), [focusRequest]);
  const inputId = useId();
  const ready = canSend && !streaming && !attachments.uploading && (text.trim() !== "" || attachments.ids.length > 0);

  const submit = (event?: FormEvent) => {
    event?.preventDefault();
    if (!ready) return;
    onSend(text.trim());
    setText("");
  };
  const onKeyDown = (event: KeyboardEvent<HTMLTextAreaElement>) => {
    if (event.key === "Enter" && !event.shiftKey && !event.nativeEvent.isComposing) {
      event.preventDefault();
      submit();
    }
  };
  const labels: Record<keyof SwitchState, string> = {
    search: t("chat.searchSwitch"),
    deep_thinking: t("chat.deepThinkSwitch"),
    mcp: t("chat.toolsSwitch"),
  };
  const offered = (Object.keys(labels) as (keyof SwitchState)[]).filter((name) => switches[name] !== undefined);

  return (
    <form className="composer" onSubmit={submit}>
      {attachments.files.length > 0 && (
        <ul className="attachments">
          {attachments.files.map((file) => {
            const status = file.id ? attachments.statuses[file.id] : undefined;
            return (
              <li key={file.key} className="attachment">
                <span className="attachment-name">{file.name}</span>
                {file.error ? (
                  <ErrorMessage error={file.error} />
                ) : !file.id ? (
                  <progress value={file.progress} max={1} aria-label={t("chat.uploading", { percent: Math.round(file.progress * 100) })} />
                ) : (
                  <span className="attachment-status" data-status={statusKey(status)}>
                    {t(`chat.status.${statusKey(status)}`)}
                  </span>
                )}
                <button type="button" className="ghost icon" aria-label={t("chat.removeAttachment", { name: file.name })}
                  onClick={() => attachments.remove(file.key)}>
                  <span aria-hidden="true">×</span>
                </button>
              </li>
            );
          })}
        </ul>
      )}
      <label htmlFor={inputId} className="visually-hidden">{t("chat.message")}</label>
      <textarea ref={box} id={inputId} value={text} rows={3} placeholder={t("chat.placeholder")}
        onChange={(e) => setText(e.target.value)} onKeyDown={onKeyDown} />
      <div className="composer-bar">
        {offered.length > 0 && (
          <fieldset className="switches">
            <legend className="visually-hidden">{t("chat.switches")}</legend>
            {offered.map((name) => (
              <label key={name} className="inline switch">
                <input type="checkbox" role="switch" checked={!!switches[name]} onChange={(e) => onSwitch(name, e.target.checked)} />
                {labels[name]}
              </label>
            ))}
          </fieldset>
        )}
        <div className="composer-actions">
          <input ref={fileInput} type="file" multiple className="visually-hidden" tabIndex={-1} aria-hidden="true"
            onChange={(e) => {
              if (e.target.files) attachments.add(e.target.files);
              e.target.value = "";
            }} />
          <button type="button" onClick={() => fileInput.current?.click()}>{t("chat.attach")}</button>
          {/* Two elements, not one relabelled: the focus on Stop goes when the reply ends. */}
          {streaming ? (
            <button key="stop" type="button" className="danger" onClick={onStop}>{t("chat.stop")}</button>
          ) : (
            <button key="send" type="submit" className="primary" disabled={!ready}>{t("chat.send")}</button>
          )}
        </div>
      </div>
    </form>
  );
}
