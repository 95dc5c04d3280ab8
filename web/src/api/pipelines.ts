// Pipeline tasks: list, status, start and stop.
import { get, post, type Acknowledgement } from "./client";

export interface PipelineTask {
  id?: string;
  name?: string;
  state?: string;
  status?: string;
  processors?: unknown;
  [key: string]: unknown;
}

/** GET /pipeline/tasks/: the running and stopped tasks by identifier. */
export const listPipelineTasks = (signal?: AbortSignal) =>
  get<Record<string, PipelineTask> | PipelineTask[]>("/pipeline/tasks/", { signal });
export const startPipelineTask = (id: string) =>
  post<Acknowledgement>(`/pipeline/task/${encodeURIComponent(id)}/_start`);
export const stopPipelineTask = (id: string) =>
  post<Acknowledgement>(`/pipeline/task/${encodeURIComponent(id)}/_stop`);
