// One ruvo with the stand-in engine and LLM for a browser-test file,
// started by serve.py beside this file and stopped when the file is done.
import { execFileSync, spawn, type ChildProcess } from "node:child_process";
import { createInterface } from "node:readline";
import { dirname, join, resolve } from "node:path";
import { fileURLToPath } from "node:url";

const here = dirname(fileURLToPath(import.meta.url));

let interpreter = process.env.RUVO_PYTHON;
/**
 * The interpreter for the stand-ins and serve.py: the one "python3" resolves
 * to, asked once, as "python3" on the PATH may be a version manager's shim that
 * costs seconds of shell start-up on every call.
 */
export function python(): string {
  interpreter ??= execFileSync("python3", ["-c", "import sys; print(sys.executable)"], { encoding: "utf8" }).trim() || "python3";
  return interpreter;
}

export interface Admin {
  name: string;
  email: string;
  password: string;
  language: string;
}
export interface RuvoInstance {
  web: string;
  api: string;
  engine: string;
  llm: string;
  workdir: string;
  log: string;
  admin: Admin;
  token?: string;
  /** A call to the web server with the administrator's token. */
  call<T = unknown>(method: string, path: string, body?: unknown): Promise<{ status: number; body: T }>;
  stop(): Promise<void>;
}

export interface StartOptions {
  /** Complete first-run setup and sign the administrator in (token). */
  setup?: boolean;
  /** Settings merged over the test configuration. */
  config?: object[];
}

export async function startRuvo(options: StartOptions = {}): Promise<RuvoInstance> {
  const args = [join(here, "serve.py")];
  if (options.setup) args.push("--setup");
  for (const extra of options.config ?? []) args.push("--config", JSON.stringify(extra));
  const child: ChildProcess = spawn(python(), args, {
    stdio: ["pipe", "pipe", "inherit"],
    env: { ...process.env, RUVO_ROOT: process.env.RUVO_ROOT ?? resolve(here, "..", "..", "..") },
  });
  const lines = createInterface({ input: child.stdout! });
  const first = await new Promise<string>((resolveLine, reject) => {
    lines.once("line", resolveLine);
    child.once("exit", (code) => reject(new Error(`serve.py ended with ${code} before ruvo was up`)));
  });
  const info = JSON.parse(first) as Omit<RuvoInstance, "call" | "stop">;
  const instance: RuvoInstance = {
    ...info,
    async call<T>(method: string, path: string, body?: unknown) {
      const response = await fetch(info.web + path, {
        method,
        headers: {
          "Content-Type": "application/json",
          ...(instance.token ? { Authorization: `Bearer ${instance.token}` } : {}),
        },
        body: body === undefined ? undefined : JSON.stringify(body),
      });
      const text = await response.text();
      let decoded: unknown = text;
      try {
        decoded = JSON.parse(text);
      } catch {
        // not JSON: kept as text
      }
      return { status: response.status, body: decoded as T };
    },
    stop: () =>
      new Promise<void>((done, reject) => {
        child.once("exit", (code) => (code === 0 ? done() : reject(new Error(`ruvo did not stop cleanly (${code})`))));
        child.stdin!.end();
      }),
  };
  return instance;
}
