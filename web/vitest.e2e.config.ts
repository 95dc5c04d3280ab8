import { defineConfig } from "vitest/config";

// Browser tests: each file starts its own ruvo (and stand-in peers) and a
// headless Chromium; files run one after another so they never compete for
// the machine's cores and ports.
export default defineConfig({
  test: {
    include: ["e2e/**/*.e2e.ts"],
    environment: "node",
    fileParallelism: false,
    testTimeout: 120_000,
    hookTimeout: 120_000,
    reporters: ["default"],
  },
});
