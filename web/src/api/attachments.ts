// Files attached to chat messages: upload (with progress) and processing status.
import { ApiError, post, reasonOf, type SearchResponse } from "./client";

export interface UploadReply {
  acknowledged: boolean;
  attachments: string[];
}

/** "initial_parsing" of an attachment's status map. */
export type ParsingStatus = "pending" | "processing" | "completed" | "failed" | "canceled";
export type AttachmentStatus = { initial_parsing?: ParsingStatus | string } & Record<string, unknown>;

export function isFinished(status: AttachmentStatus | undefined): boolean {
  const value = status?.initial_parsing;
  return value === "completed" || value === "failed" || value === "canceled";
}

/**
 * POST /attachment/_upload with one file. Through XMLHttpRequest, the one
 * browser call that reports upload progress; answers and errors take the
 * same shapes as every other call.
 */
export function uploadAttachment(
  file: File,
  onProgress?: (fraction: number) => void,
  signal?: AbortSignal,
): Promise<UploadReply> {
  return new Promise((resolve, reject) => {
    const xhr = new XMLHttpRequest();
    xhr.open("POST", "/attachment/_upload");
    xhr.withCredentials = true;
    xhr.setRequestHeader("Accept", "application/json");
    xhr.upload.onprogress = (event) => {
      if (event.lengthComputable && event.total > 0) onProgress?.(event.loaded / event.total);
    };
    xhr.onload = () => {
      let body: unknown = xhr.responseText;
      try {
        body = JSON.parse(xhr.responseText) as unknown;
      } catch {
        // plain text: kept as it is
      }
      if (xhr.status >= 200 && xhr.status < 300) resolve(body as UploadReply);
      else reject(new ApiError(xhr.status, reasonOf(body, xhr.status), body));
    };
    xhr.onerror = () => reject(new TypeError("upload failed"));
    xhr.onabort = () => reject(new DOMException("upload aborted", "AbortError"));
    signal?.addEventListener("abort", () => xhr.abort(), { once: true });
    const form = new FormData();
    form.append("files", file, file.name);
    xhr.send(form);
  });
}

/** POST /attachment/_status: the status map of each identifier. */
export const getAttachmentStatuses = (ids: string[]) =>
  post<Record<string, AttachmentStatus>>("/attachment/_status", { attachments: ids });

export interface AttachmentRecord {
  id?: string;
  name?: string;
  mime_type?: string;
  size?: number;
}

/** POST /attachment/_search for the named identifiers: their records (the user's own only). */
export const findAttachments = (ids: string[], signal?: AbortSignal) =>
  post<SearchResponse<AttachmentRecord>>(`/attachment/_search?size=${ids.length}`, { attachments: ids }, { signal });
