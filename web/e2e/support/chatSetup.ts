// What the chat browser tests and the console benchmark set up over the API:
// the stand-in LLM as a model provider, assistants answering through it,
// documents in the stand-in engine, and scripted replies.
import type { RuvoInstance } from "./ruvo";

export interface LLMRule {
  match?: Record<string, unknown>;
  reply: Record<string, unknown>;
  times?: number;
}

async function ok<T>(ruvo: RuvoInstance, method: string, path: string, body?: unknown): Promise<T> {
  const reply = await ruvo.call<T>(method, path, body);
  if (reply.status !== 200) throw new Error(`${method} ${path}: ${reply.status} ${JSON.stringify(reply.body)}`);
  return reply.body;
}

/** Replaces the stand-in LLM's scripted replies. */
export async function scriptLLM(ruvo: RuvoInstance, rules: LLMRule[]): Promise<void> {
  await fetch(`${ruvo.llm}/_standin/script`, { method: "DELETE" });
  const response = await fetch(`${ruvo.llm}/_standin/script`, {
    method: "POST",
    headers: { "Content-Type": "application/json" },
    body: JSON.stringify({ rules }),
  });
  if (!response.ok) throw new Error(`script: ${response.status}`);
}

/** The requests the stand-in LLM has seen, oldest first. */
export async function llmRequests(ruvo: RuvoInstance): Promise<{ path: string; body: unknown }[]> {
  return (await (await fetch(`${ruvo.llm}/_standin/requests`)).json()) as { path: string; body: unknown }[];
}

/** Stores a record straight in the engine under ruvo's index, refreshed. */
export async function enginePut(ruvo: RuvoInstance, index: string, id: string, source: object): Promise<void> {
  const response = await fetch(`${ruvo.engine}/ruvo_${index}-v2/_doc/${encodeURIComponent(id)}?refresh=true`, {
    method: "PUT",
    headers: { "Content-Type": "application/json" },
    body: JSON.stringify(source),
  });
  if (!response.ok) throw new Error(`engine put ${index}/${id}: ${response.status}`);
}

export async function addStandInProvider(ruvo: RuvoInstance): Promise<string> {
  const made = await ok<{ _id: string }>(ruvo, "POST", "/model_provider/", {
    name: "standin", api_type: "openai", base_url: ruvo.llm, api_key: "sk-test", enabled: true, models: [{ name: "m" }],
  });
  return made._id;
}

export async function addAssistant(ruvo: RuvoInstance, assistant: object): Promise<string> {
  const made = await ok<{ _id: string }>(ruvo, "POST", "/assistant/", { enabled: true, ...assistant });
  return made._id;
}

export async function adminId(ruvo: RuvoInstance): Promise<string> {
  return (await ok<{ id: string }>(ruvo, "GET", "/account/profile")).id;
}

export { ok as callOk };
