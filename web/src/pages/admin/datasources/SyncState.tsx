import { useQuery } from "@tanstack/react-query";
import { syncStatus, type SyncRun, type SyncStatus } from "../../../api/datasource_admin";
import { ErrorMessage } from "../../../app/ErrorMessage";
import { useI18n } from "../../../i18n";
import { queryKeys } from "../../../app/queryKeys";
import { formatTime } from "../../search/format";

/** A datasource's sync status, read again every few seconds (more often while a run goes on). */
export function useSyncStatus(id: string | undefined) {
  return useQuery({
    queryKey: queryKeys.admin.syncStatus(id),
    queryFn: ({ signal }) => syncStatus(id ?? "", signal),
    enabled: Boolean(id),
    refetchInterval: (query) => (query.state.data?.current ? 1500 : 5000),
  });
}

/** The run a badge speaks of: the one going on, else the newest that ended. */
export function latestRun(status: SyncStatus | undefined): SyncRun | undefined {
  return status?.current ?? status?.runs?.[0];
}

const badgeClass: Record<SyncRun["status"], string> = {
  running: "badge on",
  succeeded: "badge ok",
  partial: "badge warn",
  failed: "badge bad",
};

function StatusBadge({ run }: { run: SyncRun | undefined }) {
  const { t } = useI18n();
  if (!run) return <span className="badge">{t("admin.datasources.syncState.never")}</span>;
  return <span className={badgeClass[run.status] ?? "badge"}>{t(`admin.datasources.syncState.${run.status}`)}</span>;
}

/** The list's status column: the newest run's outcome, its error as the tooltip. */
export function SyncBadge({ id }: { id?: string }) {
  const status = useSyncStatus(id);
  const run = latestRun(status.data);
  if (status.isError) return <span className="muted">—</span>;
  return (
    <span title={run?.error ?? run?.item_errors?.[0]}>
      <StatusBadge run={run} />
    </span>
  );
}

function when(text: string | undefined, language: string): string {
  return formatTime(text, language) || "—";
}

/** The page's view of the sync: the run going on with its progress, and the last run's outcome and errors. */
export function SyncState({ id }: { id: string }) {
  const { t, language } = useI18n();
  const status = useSyncStatus(id);
  const current = status.data?.current;
  const last = status.data?.runs?.[0];
  return (
    <section className="sync-state" aria-labelledby="sync-state-title">
      <h3 id="sync-state-title">{t("admin.datasources.syncState.title")}</h3>
      <p role="status" aria-live="polite" data-testid="sync-progress">
        {current
          ? t("admin.datasources.syncState.progress", {
              start: when(current.start, language),
              seen: String(current.seen),
              sent: String(current.sent),
            })
          : ""}
      </p>
      {last ? (
        <dl className="facts" data-testid="last-sync">
          <dt>{t("admin.datasources.syncState.outcome")}</dt>
          <dd><StatusBadge run={last} /></dd>
          <dt>{t("admin.datasources.syncState.started")}</dt>
          <dd>{when(last.start, language)}</dd>
          <dt>{t("admin.datasources.syncState.ended")}</dt>
          <dd>{when(last.end, language)}</dd>
          <dt>{t("admin.datasources.syncState.items")}</dt>
          <dd>
            {t("admin.datasources.syncState.counts", {
              seen: String(last.seen),
              sent: String(last.sent),
              failed: String(last.failed),
            })}
          </dd>
          {last.error && (
            <>
              <dt>{t("admin.datasources.syncState.error")}</dt>
              <dd className="error">{last.error}</dd>
            </>
          )}
          {last.item_errors && last.item_errors.length > 0 && (
            <>
              <dt>{t("admin.datasources.syncState.itemErrors")}</dt>
              <dd>
                <ul className="item-errors">
                  {last.item_errors.map((e, i) => <li key={i}>{e}</li>)}
                </ul>
              </dd>
            </>
          )}
        </dl>
      ) : (
        !current && <p className="muted">{t("admin.datasources.syncState.never")}</p>
      )}
      <ErrorMessage error={status.error} />
    </section>
  );
}
