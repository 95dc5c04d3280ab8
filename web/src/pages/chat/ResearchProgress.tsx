import { reportDownloadPath } from "../../api/research";
import { useI18n } from "../../i18n";
import type { ResearchState } from "./reply";

const formatNames: Record<string, string> = { markdown: "Markdown", html: "HTML", pdf: "PDF" };

/** The research plan with each step's progress, and the finished report's download. */
export function ResearchProgress({ research }: { research: ResearchState }) {
  const { t } = useI18n();
  const report = research.report;
  const download = report ? reportDownloadPath(report) : null;
  const format = formatNames[report?.format ?? "markdown"] ?? report?.format ?? "Markdown";
  return (
    <section className="research" aria-label={t("chat.research.title")}>
      <h3>{t("chat.research.title")}</h3>
      {research.planning && <p className="muted">{t("chat.research.planning")}</p>}
      {research.plan.length > 0 && (
        <ol className="research-steps">
          {research.plan.map((step, index) => (
            <li key={index} data-status={step.status}>
              <span>{step.plan}</span>{" "}
              <span className="research-status">
                ({t(`chat.research.${step.status}`)}
                {step.results !== undefined ? `, ${t("chat.research.results", { count: step.results })}` : ""})
              </span>
            </li>
          ))}
        </ol>
      )}
      {research.reporting && <p className="muted">{t("chat.research.reporting")}</p>}
      {report && (
        <p className="report">
          <span>{t("chat.research.report", { title: report.title ?? "" })}</span>{" "}
          {download && (
            <a className="button" href={download} download>
              {t("chat.research.download", { format })}
            </a>
          )}
        </p>
      )}
    </section>
  );
}
