/** A new webhook secret: 32 random bytes as hex, from the browser's cryptographic source. */
export function newWebhookSecret(): string {
  const bytes = crypto.getRandomValues(new Uint8Array(32));
  return Array.from(bytes, (b) => b.toString(16).padStart(2, "0")).join("");
}

/** The definition a GitLab merge-request review starts from; the administrator fills in its settings. */
export const gitlabReviewPipeline = {
  name: "gitlab_merge_request_review",
  processor: [
    {
      gitlab_incoming_message: {
        endpoint: "https://gitlab.example.com",
        token: "",
        summary_assistant: "",
        report_assistant: "",
        on_events: ["open", "update"],
      },
    },
  ],
};

export type PipelineChoice = "none" | "gitlab" | "custom";

export function pipelineChoiceOf(pipeline: unknown): PipelineChoice {
  if (!pipeline || typeof pipeline !== "object") return "none";
  const processors = (pipeline as { processor?: unknown }).processor;
  const only = Array.isArray(processors) && processors.length === 1 ? processors[0] : null;
  return only && typeof only === "object" && "gitlab_incoming_message" in only ? "gitlab" : "custom";
}
