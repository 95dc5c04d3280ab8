// Deep-research reports: stored as attachments, downloaded by their identifier.
import { send } from "./client";

/** The payload of "research_reporter_end" and of a stored research reply. */
export interface ReportPayload {
  title?: string;
  url?: string;
  created?: string;
  attachment?: string;
  format?: string;
}

/** The download link of a report; only our own attachment route, never a URL from the stream. */
export function reportDownloadPath(report: ReportPayload): string | null {
  const id = report.attachment;
  if (!id || !/^[A-Za-z0-9_-]+$/.test(id)) return null;
  return `/attachment/${id}`;
}

/** The text of a Markdown or HTML report, to be shown through the Markdown renderer; none for a PDF. */
export async function fetchReportText(report: ReportPayload, signal?: AbortSignal): Promise<string | null> {
  const path = reportDownloadPath(report);
  if (!path || report.format === "pdf") return null;
  const response = await send("GET", path, { signal, headers: { Accept: "text/markdown, text/html, text/plain" } });
  return response.text();
}
