import react from "@vitejs/plugin-react";
import { defineConfig } from "vitest/config";

// Set by the CMake build; the config runs under Node.
declare const process: { env: Record<string, string | undefined> };

export default defineConfig({
  plugins: [react()],
  base: "/",
  build: {
    // The build folder's web/dist, which the program embeds, when the CMake
    // build runs this; dist/ here for a build by hand.
    outDir: process.env.VELMOR_WEB_DIST_DIR ?? "dist",
    emptyOutDir: true,
    target: "es2020",
    // Small images and fonts stay inside the stylesheet: one script, one
    // stylesheet.
    assetsInlineLimit: 8192,
  },
  server: {
    // Development builds of the backend (the debug preset) allow this origin;
    // run the program with -port 8080.
    host: "127.0.0.1",
    port: 5173,
    proxy: {
      "/api": { target: "http://127.0.0.1:8080", ws: true, changeOrigin: true },
    },
  },
  test: {
    environment: "node",
    include: ["src/**/*.test.ts"],
  },
});
