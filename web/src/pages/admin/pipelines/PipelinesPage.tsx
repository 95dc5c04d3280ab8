import { useMutation, useQuery, useQueryClient } from "@tanstack/react-query";
import { listPipelineTasks, startPipelineTask, stopPipelineTask, type PipelineTask } from "../../../api/pipelines";
import { ErrorMessage } from "../../../app/ErrorMessage";
import { useI18n } from "../../../i18n";
import { Label } from "../records/cells";
import { ListState, RecordTable, type Row } from "../records/RecordTable";
import type { Column } from "../records/types";
import { queryKeys } from "../../../app/queryKeys";

function rowsOf(reply: Awaited<ReturnType<typeof listPipelineTasks>> | undefined): Row<PipelineTask>[] {
  if (!reply) return [];
  if (Array.isArray(reply)) return reply.map((task) => ({ id: String(task.id ?? task.name ?? ""), record: task }));
  return Object.entries(reply).map(([id, task]) => ({ id, record: task }));
}

const stateOf = (task: PipelineTask) => String(task.state ?? task.status ?? "");
const columns: Column<PipelineTask>[] = [{ label: "admin.pipelines.state", render: (task) => <Label labels="admin.pipelines.states" value={stateOf(task)} /> }];

/** The pipeline tasks of the process, with their state and start and stop. */
export function PipelinesPage() {
  const { t } = useI18n();
  const queryClient = useQueryClient();
  const tasks = useQuery({ queryKey: queryKeys.admin.pipelines, queryFn: ({ signal }) => listPipelineTasks(signal), refetchInterval: 5000 });
  const act = useMutation({
    mutationFn: ({ id, start }: { id: string; start: boolean }) => (start ? startPipelineTask(id) : stopPipelineTask(id)),
    onSettled: () => queryClient.invalidateQueries({ queryKey: queryKeys.admin.pipelines }),
  });
  const rows = rowsOf(tasks.data);
  return (
    <div className="page admin-page">
      <h1>{t("admin.pipelines.title")}</h1>
      <p className="muted">{t("admin.pipelines.intro")}</p>
      <ListState list={tasks} count={rows.length} empty={t("admin.pipelines.none")} />
      <ErrorMessage error={act.error} />
      {rows.length > 0 && (
        <RecordTable
          title="admin.pipelines.title"
          rows={rows}
          columns={columns}
          nameOf={(task, id) => String(task.name ?? id)}
          actions={(row, name) => {
            // A kept-running task between runs reads FINISHED or FAILED and is
            // still alive; only a stopped one can be started.
            const running = !/^stopp(ed|ing)$/i.test(stateOf(row.record));
            return (
              <button type="button" disabled={act.isPending} onClick={() => act.mutate({ id: row.id, start: !running })}>
                {running ? t("admin.pipelines.stop") : t("admin.pipelines.start")}
                <span className="visually-hidden"> {name}</span>
              </button>
            );
          }}
        />
      )}
    </div>
  );
}
