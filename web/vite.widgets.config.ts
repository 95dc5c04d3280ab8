import { resolve } from "node:path";
import { defineConfig } from "vite";

// The two widgets that integrations embed in other sites, one library build
// each (RUVO_WIDGET=searchbox|fullscreen), written into the console's output
// after the console's own build: <out>/widgets/<name>/index.js and index.css.
// They are written against the React API but run on Preact, so a widget
// carries a few kilobytes of framework instead of the console's bundle, and
// they show code in replies without highlight.js's colouring.
const widgets = ["searchbox", "fullscreen"];
const name = process.env.RUVO_WIDGET ?? "";
if (!widgets.includes(name)) throw new Error(`RUVO_WIDGET must be one of ${widgets.join(", ")}`);

export default defineConfig({
  publicDir: false,
  resolve: {
    alias: [
      { find: /^react-dom\/client$/, replacement: "preact/compat/client" },
      { find: /^react-dom$/, replacement: "preact/compat" },
      { find: /^react\/jsx-runtime$/, replacement: "preact/jsx-runtime" },
      { find: /^react\/jsx-dev-runtime$/, replacement: "preact/jsx-runtime" },
      { find: /^react$/, replacement: "preact/compat" },
      { find: /^highlight\.js\/lib\/.*$/, replacement: resolve("widgets", "shared", "plainCode.ts") },
    ],
  },
  build: {
    outDir: resolve(process.env.RUVO_WEB_OUT ?? "dist", "widgets", name),
    emptyOutDir: true,
    sourcemap: false,
    target: "es2020",
    modulePreload: false,
    // An application build rather than library mode, so the module is
    // minified whole; the entry keeps its export.
    rollupOptions: {
      input: resolve("widgets", name, "index.tsx"),
      preserveEntrySignatures: "exports-only",
      output: {
        format: "es",
        entryFileNames: "index.js",
        assetFileNames: (asset) => (asset.names?.some((n) => n.endsWith(".css")) ? "index.css" : "[name][extname]"),
        codeSplitting: false,
      },
    },
  },
});
