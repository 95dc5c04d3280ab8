import { useMutation, useQuery, useQueryClient } from "@tanstack/react-query";
import { listPipelineTasks, startPipelineTask, stopPipelineTask, type PipelineTask } from "../../../api/pipelines";
import { ErrorMessage } from "../../../app/ErrorMessage";
import { useI18n } from "../../../i18n";
import { AdminError } from "../records/AdminError";

const key = ["admin", "pipelines"] as const;

function rowsOf(reply: Awaited<ReturnType<typeof listPipelineTasks>> | undefined): { id: string; task: PipelineTask }[] {
  if (!reply) return [];
  if (Array.isArray(reply)) return reply.map((task) => ({ id: String(task.id ?? task.name ?? ""), task }));
  return Object.entries(reply).map(([id, task]) => ({ id, task }));
}

/** The pipeline tasks of the process, with their state and start and stop. */
export function PipelinesPage() {
  const { t } = useI18n();
  const queryClient = useQueryClient();
  const tasks = useQuery({ queryKey: key, queryFn: ({ signal }) => listPipelineTasks(signal), refetchInterval: 5000 });
  const act = useMutation({
    mutationFn: ({ id, start }: { id: string; start: boolean }) => (start ? startPipelineTask(id) : stopPipelineTask(id)),
    onSettled: () => queryClient.invalidateQueries({ queryKey: key }),
  });
  const rows = rowsOf(tasks.data);
  return (
    <div className="page admin-page">
      <h1>{t("admin.pipelines.title")}</h1>
      <p className="muted">{t("admin.pipelines.intro")}</p>
      {tasks.isPending && <p role="status" className="loading">{t("common.loading")}</p>}
      {tasks.isError && <AdminError error={tasks.error} />}
      <ErrorMessage error={act.error} />
      {tasks.isSuccess && rows.length === 0 && <p className="empty card">{t("admin.pipelines.none")}</p>}
      {rows.length > 0 && (
        <div className="table-wrap">
          <table className="records">
            <caption className="visually-hidden">{t("admin.pipelines.title")}</caption>
            <thead>
              <tr>
                <th scope="col">{t("admin.list.name")}</th>
                <th scope="col">{t("admin.pipelines.state")}</th>
                <th scope="col"><span className="visually-hidden">{t("admin.list.actions")}</span></th>
              </tr>
            </thead>
            <tbody>
              {rows.map(({ id, task }) => {
                const state = String(task.state ?? task.status ?? "");
                const running = /running|started/i.test(state);
                const name = String(task.name ?? id);
                return (
                  <tr key={id}>
                    <th scope="row">{name}</th>
                    <td data-label={t("admin.pipelines.state")}>{state || "—"}</td>
                    <td className="actions">
                      <button type="button" disabled={act.isPending} onClick={() => act.mutate({ id, start: !running })}>
                        {running ? t("admin.pipelines.stop") : t("admin.pipelines.start")}
                        <span className="visually-hidden"> {name}</span>
                      </button>
                    </td>
                  </tr>
                );
              })}
            </tbody>
          </table>
        </div>
      )}
    </div>
  );
}
