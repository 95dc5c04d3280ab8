// The state of one assistant reply, built from its stream chunks as they
// arrive or from a stored reply message. Pure functions: the stream hook
// folds chunks with applyChunks, the transcript reads stored replies with
// replyFromMessage, and both render through the same components.
import type { ChatMessage, MessageChunk } from "../../api/chat";
import type { ReportPayload } from "../../api/research";

/** A document the reply searched or picked. */
export interface SourceDoc {
  id?: string;
  title?: string;
  url?: string;
  source?: string;
  explain?: string;
}

export interface ResearchStep {
  plan: string;
  status: "pending" | "working" | "done";
  results?: number;
}

export interface ResearchState {
  plan: ResearchStep[];
  planning: boolean;
  reporting: boolean;
  report?: ReportPayload;
}

export interface ReplyEnd {
  reason: string;
  error?: string;
  type?: string;
}

export interface ReplyState {
  intent: string;
  sourcesText: string;
  sources: SourceDoc[];
  picking: string;
  picked: SourceDoc[];
  deepRead: string;
  tools: string;
  think: string;
  answer: string;
  waiting: string;
  notices: string[];
  research: ResearchState | null;
  end: ReplyEnd | null;
}

export const emptyReply: ReplyState = {
  intent: "",
  sourcesText: "",
  sources: [],
  picking: "",
  picked: [],
  deepRead: "",
  tools: "",
  think: "",
  answer: "",
  waiting: "",
  notices: [],
  research: null,
  end: null,
};

function text(value: unknown): string | undefined {
  return typeof value === "string" && value !== "" ? value : undefined;
}

function parseJSON(raw: string): unknown {
  try {
    return JSON.parse(raw) as unknown;
  } catch {
    return undefined;
  }
}

/** Documents of a list of untrusted objects; only string fields are kept. */
export function toSources(value: unknown): SourceDoc[] {
  if (!Array.isArray(value)) return [];
  const out: SourceDoc[] = [];
  for (const item of value) {
    if (!item || typeof item !== "object") continue;
    const record = item as Record<string, unknown>;
    const source = record.source && typeof record.source === "object" ? (record.source as Record<string, unknown>) : {};
    const doc: SourceDoc = {
      id: text(record.id),
      title: text(record.title),
      url: text(record.url),
      source: text(source.name),
      explain: text(record.explain),
    };
    if (doc.id || doc.url || doc.title) out.push(doc);
  }
  return out;
}

/** The documents of a "<Payload total=N>[…]</Payload>" text, once it is whole. */
export function parseSourcePayload(raw: string): SourceDoc[] {
  const open = raw.indexOf(">");
  const close = raw.lastIndexOf("</Payload>");
  if (!raw.startsWith("<Payload") || open < 0 || close < open) return [];
  return toSources(parseJSON(raw.slice(open + 1, close)));
}

/** The documents of the picking model's "<JSON>[…]</JSON>" answer, once it is whole. */
export function parsePicked(raw: string): SourceDoc[] {
  const open = raw.indexOf("<JSON>");
  const close = raw.indexOf("</JSON>", open);
  if (open < 0 || close < 0) return [];
  return toSources(parseJSON(raw.slice(open + 6, close)));
}

function researchOf(state: ReplyState): ResearchState {
  return state.research ?? { plan: [], planning: false, reporting: false };
}

function planOf(raw: string): string {
  const value = parseJSON(raw);
  return value && typeof value === "object" ? (text((value as { plan?: unknown }).plan) ?? "") : "";
}

function markStep(research: ResearchState, plan: string, change: Partial<ResearchStep>, from: ResearchStep["status"][]) {
  let index = research.plan.findIndex((s) => s.plan === plan && from.includes(s.status));
  const steps = research.plan.slice();
  if (index < 0) {
    steps.push({ plan, status: "pending" });
    index = steps.length - 1;
  }
  steps[index] = { ...steps[index]!, ...change };
  return { ...research, plan: steps };
}

function resultCount(raw: string): number | undefined {
  const value = parseJSON(raw) as { step?: { payload?: { total?: unknown } } } | undefined;
  const total = value?.step?.payload?.total;
  return typeof total === "number" ? total : undefined;
}

function applyResearch(state: ReplyState, type: string, raw: string): ReplyState {
  const research = researchOf(state);
  switch (type) {
    case "research_planner_start":
      return { ...state, research: { ...research, planning: true } };
    case "research_planner_end": {
      const steps = parseJSON(raw);
      const plan = Array.isArray(steps)
        ? steps.filter((s): s is string => typeof s === "string").map((s) => ({ plan: s, status: "pending" as const }))
        : research.plan;
      return { ...state, research: { ...research, planning: false, plan } };
    }
    case "research_researcher_start":
      return { ...state, research: markStep(research, planOf(raw), { status: "working" }, ["pending"]) };
    case "research_researcher_step_end": {
      const results = resultCount(raw);
      return { ...state, research: markStep(research, planOf(raw), { results }, ["working"]) };
    }
    case "research_researcher_end":
      return { ...state, research: markStep(research, planOf(raw), { status: "done" }, ["working", "pending"]) };
    case "research_reporter_start":
      return { ...state, research: { ...research, reporting: true } };
    case "research_reporter_end": {
      const report = parseJSON(raw);
      return {
        ...state,
        research: {
          ...research,
          reporting: false,
          report: report && typeof report === "object" ? (report as ReportPayload) : research.report,
        },
      };
    }
    default:
      return state;
  }
}

/** The state after one chunk; unknown chunk types change nothing. */
export function applyChunk(state: ReplyState, chunk: Pick<MessageChunk, "chunk_type" | "message_type" | "message_chunk">): ReplyState {
  const raw = typeof chunk.message_chunk === "string" ? chunk.message_chunk : "";
  const type = chunk.chunk_type;
  if (type.startsWith("research_")) return applyResearch(state, type, raw);
  switch (type) {
    case "reply_start":
      return state;
    case "attachment_waiting":
      return { ...state, waiting: raw };
    case "query_intent":
      return { ...state, intent: state.intent + raw };
    case "fetch_source": {
      const sourcesText = state.sourcesText + raw;
      const sources = parseSourcePayload(sourcesText);
      return { ...state, sourcesText, sources: sources.length ? sources : state.sources };
    }
    case "pick_source": {
      const picking = state.picking + raw;
      return { ...state, picking, picked: parsePicked(picking) };
    }
    case "deep_read":
      return { ...state, deepRead: state.deepRead + raw };
    case "tools":
      return { ...state, tools: state.tools + raw };
    case "think":
      return { ...state, think: state.think + raw };
    case "response":
      if (chunk.message_type === "system") return raw ? { ...state, notices: [...state.notices, raw] } : state;
      return raw ? { ...state, answer: state.answer + raw, waiting: "" } : state;
    case "reply_end": {
      const end = parseJSON(raw) as Partial<ReplyEnd> | undefined;
      return { ...state, waiting: "", end: { reason: text(end?.reason) ?? "completed", error: text(end?.error), type: text(end?.type) } };
    }
    default:
      return state;
  }
}

export function applyChunks(state: ReplyState, chunks: readonly MessageChunk[]): ReplyState {
  let next = state;
  for (const chunk of chunks) next = applyChunk(next, chunk);
  return next;
}

/** A stored assistant message read back into the same state a live reply ends in. */
export function replyFromMessage(message: ChatMessage): ReplyState {
  let state: ReplyState = { ...emptyReply, answer: message.message ?? "" };
  for (const detail of message.details ?? []) {
    switch (detail.type) {
      case "query_intent":
        state = { ...state, intent: detail.payload ? JSON.stringify(detail.payload) : "" };
        break;
      case "fetch_source":
        state = { ...state, sources: toSources(detail.payload) };
        break;
      case "pick_source":
        state = { ...state, picked: toSources(detail.payload) };
        break;
      case "deep_read":
        state = { ...state, deepRead: detail.description ?? "" };
        break;
      case "tools":
        state = { ...state, tools: detail.description ?? "" };
        break;
      case "think":
        state = { ...state, think: detail.description ?? "" };
        break;
      case "deep_research":
        if (Array.isArray(detail.payload)) {
          for (const record of detail.payload as { chunk_type?: unknown; message_chunk?: unknown }[]) {
            if (typeof record?.chunk_type !== "string") continue;
            state = applyChunk(state, {
              chunk_type: record.chunk_type,
              message_type: "assistant",
              message_chunk: typeof record.message_chunk === "string" ? record.message_chunk : "",
            });
          }
        }
        break;
      case "reply_end": {
        const end = detail.payload as Partial<ReplyEnd> | undefined;
        if (end && typeof end === "object") state = { ...state, end: { reason: text(end.reason) ?? "completed", error: text(end.error), type: text(end.type) } };
        break;
      }
    }
  }
  const payload = message.payload as ReportPayload | undefined;
  if (payload && typeof payload === "object" && payload.attachment) {
    state = { ...state, research: { ...researchOf(state), reporting: false, report: payload } };
  }
  if (!state.end) state = { ...state, end: { reason: "completed" } };
  return state;
}

/** The documents a reply's references list shows: the picked ones when it picked, else those found. */
export function referencesOf(state: ReplyState): SourceDoc[] {
  return state.picked.length ? state.picked : state.sources;
}
