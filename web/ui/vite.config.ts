import react from "@vitejs/plugin-react";
import { defineConfig } from "vitest/config";

export default defineConfig({
  plugins: [react()],
  base: "/",
  build: {
    // web/dist beside this folder (npm runs scripts here), which the program
    // embeds.
    outDir: "../dist",
    emptyOutDir: true,
    target: "es2020",
    // Small images and fonts stay inside the stylesheet: one script, one
    // stylesheet.
    assetsInlineLimit: 8192,
  },
  server: {
    // The backend allows this origin for development; run it with -port 8080.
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
