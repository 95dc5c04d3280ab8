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

/** GET /pipelines/_running: the tasks of the process by identifier (the web
 * server's copy of the task listing, behind the pipeline admin key). */
export const listPipelineTasks = (signal?: AbortSignal) =>
  get<Record<string, PipelineTask> | PipelineTask[]>("/pipelines/_running", { signal });
export const startPipelineTask = (id: string) =>
  post<Acknowledgement>(`/pipelines/${encodeURIComponent(id)}/_start`);
export const stopPipelineTask = (id: string) =>
  post<Acknowledgement>(`/pipelines/${encodeURIComponent(id)}/_stop`);
