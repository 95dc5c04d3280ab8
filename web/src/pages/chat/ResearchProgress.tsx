import { useQuery } from "@tanstack/react-query";
import { fetchReportText, reportDownloadPath, type ReportPayload } from "../../api/research";
import { ErrorMessage } from "../../app/ErrorMessage";
import { useI18n } from "../../i18n";
import { Markdown } from "../../markdown/Markdown";
import type { ResearchState } from "./reply";
import { queryKeys } from "../../app/queryKeys";

const formatNames: Record<string, string> = { markdown: "Markdown", html: "HTML", pdf: "PDF" };

/** A finished Markdown or HTML report in the chat, through the one Markdown renderer. */
function ReportText({ report }: { report: ReportPayload }) {
  const { t } = useI18n();
  const text = useQuery({
    queryKey: queryKeys.chat.report(report.attachment ?? ""),
    queryFn: ({ signal }) => fetchReportText(report, signal),
    enabled: report.format !== "pdf" && !!reportDownloadPath(report),
    staleTime: Infinity,
  });
  if (text.isError) return <ErrorMessage error={text.error} />;
  if (!text.data) return null;
  return (
    <article className="research-report" aria-label={t("chat.research.report", { title: report.title ?? "" })}>
      <Markdown text={text.data} className="answer" />
    </article>
  );
}

/** The research plan with each step's progress, and the finished report: shown, and offered for download. */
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
      {report && report.format !== "pdf" && <ReportText report={report} />}
    </section>
  );
}
