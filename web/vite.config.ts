import { defineConfig } from "vite";
import react from "@vitejs/plugin-react";

// The console is a single-page application at the web server's root; every
// reference in index.html stays relative so the bundle can be served from
// any folder the server is told to use.
export default defineConfig({
  base: "./",
  plugins: [react()],
  // Static files (favicon, icons, widgets) are laid out in the tree's .public/.
  publicDir: process.env.RUVO_WEB_PUBLIC ?? "../.public",
  build: {
    outDir: process.env.RUVO_WEB_OUT ?? "dist",
    emptyOutDir: true,
    assetsDir: "assets",
    sourcemap: false,
    chunkSizeWarningLimit: 600,
  },
  test: {
    environment: "jsdom",
    include: ["src/**/*.test.{ts,tsx}", "widgets/**/*.test.{ts,tsx}"],
  },
});
