import { useI18n } from "../../i18n";
import type { ReplyState } from "./reply";

/** What the reply did before it answered, folded away; its texts are shown as plain text. */
export function ReplySteps({ state }: { state: ReplyState }) {
  const { t } = useI18n();
  const steps: { key: string; label: string; body?: string }[] = [];
  if (state.intent) steps.push({ key: "intent", label: t("chat.step.intent"), body: state.intent });
  if (state.sourcesText || state.sources.length)
    steps.push({ key: "sources", label: t("chat.step.sources", { count: state.sources.length }),
      body: state.sources.map((s) => s.title ?? s.id ?? "").join("\n") });
  if (state.picking || state.picked.length)
    steps.push({ key: "picking", label: t("chat.step.picking"), body: state.picked.length ? state.picked.map((d) => d.title ?? d.id ?? "").join("\n") : undefined });
  if (state.deepRead) steps.push({ key: "deepRead", label: t("chat.step.deepRead"), body: state.deepRead.trim() });
  if (state.tools) steps.push({ key: "tools", label: t("chat.step.tools"), body: state.tools });
  if (state.think) steps.push({ key: "think", label: t("chat.step.think"), body: state.think });
  if (steps.length === 0) return null;
  const latest = steps[steps.length - 1]!;
  return (
    <details className="reply-steps">
      <summary>
        {t("chat.steps")} <span className="muted">· {latest.label}</span>
      </summary>
      <ol>
        {steps.map((step) => (
          <li key={step.key}>
            <strong>{step.label}</strong>
            {step.body && <pre className="step-text">{step.body}</pre>}
          </li>
        ))}
      </ol>
    </details>
  );
}
