import { useMutation, useQuery, useQueryClient } from "@tanstack/react-query";
import { ApiError, totalOf } from "../../../api/client";
import {
  countDatasourceDocuments,
  resetLastModified,
  syncNow,
  webhookAddress,
  type DatasourceRecord,
} from "../../../api/datasource_admin";
import { ErrorMessage } from "../../../app/ErrorMessage";
import { useI18n } from "../../../i18n";
import { CopyField } from "../records/CopyField";
import { ShareButton } from "../sharing/ShareDialog";
import { SyncState } from "./SyncState";
import { queryKeys } from "../../../app/queryKeys";
import { formatTime } from "../../search/format";

/** A start refused because a run is going on is news, not a failure. */
const alreadyRunning = (error: unknown) => error instanceof ApiError && error.status === 409 && /running/.test(error.reason);

/** A saved datasource's sync: its settings, what it has indexed, and the two sync actions. */
export function SyncPanel({ record, id }: { record: DatasourceRecord; id: string }) {
  const { t, language } = useI18n();
  const count = useQuery({
    queryKey: queryKeys.admin.documentCount(id),
    queryFn: ({ signal }) => countDatasourceDocuments(id, signal),
    refetchInterval: 5000,
  });
  const queryClient = useQueryClient();
  const onSettled = () => queryClient.invalidateQueries({ queryKey: queryKeys.admin.syncStatus(id) });
  const now = useMutation({ mutationFn: () => syncNow(id), onSettled });
  // A reset forgets the incremental watermark, then starts a run, so everything is read again.
  const reset = useMutation({
    mutationFn: async () => {
      await resetLastModified(id);
      return syncNow(id);
    },
    onSettled,
  });
  const failure = now.error ?? reset.error;
  const running = alreadyRunning(failure);
  const documents = count.data ? String(totalOf(count.data)) : count.isError ? "—" : t("common.loading");

  return (
    <section className="card details" aria-labelledby="sync-title">
      <h2 id="sync-title">{t("admin.datasources.sync")}</h2>
      <dl className="facts">
        <dt>{t("admin.datasources.syncEnabled")}</dt>
        <dd>{record.sync?.enabled ? t("admin.list.on") : t("admin.list.off")}</dd>
        <dt>{t("admin.datasources.interval")}</dt>
        <dd>{record.sync?.interval || t("admin.datasources.defaultInterval")}</dd>
        <dt>{t("admin.datasources.lastUpdated")}</dt>
        <dd>{formatTime(record.updated, language) || "—"}</dd>
        <dt>{t("admin.datasources.documents")}</dt>
        <dd data-testid="document-count">{documents}</dd>
      </dl>
      <ErrorMessage error={count.error} />
      <div className="row">
        <button type="button" onClick={() => now.mutate()} disabled={now.isPending}>
          {t("admin.datasources.syncNow")}
        </button>
        <button type="button" onClick={() => reset.mutate()} disabled={reset.isPending}>
          {t("admin.datasources.resetSync")}
        </button>
        <ShareButton resourceType="datasource" resourceId={id} name={record.name || id} />
      </div>
      {(now.isSuccess || reset.isSuccess) && <p role="status">{t("admin.datasources.syncState.syncStarted")}</p>}
      {running && <p role="status">{t("admin.datasources.syncState.alreadyRunning")}</p>}
      <ErrorMessage error={running ? null : failure} />
      <SyncState id={id} />
      <CopyField label={t("admin.datasources.webhook")} value={webhookAddress(window.location.origin, id)} />
      <p className="hint">{record.webhook?.enabled ? t("admin.datasources.webhookOn") : t("admin.datasources.webhookOff")}</p>
    </section>
  );
}
