import { defineConfig } from "vitest/config";
import react from "@vitejs/plugin-react";
import tailwindcss from "@tailwindcss/vite";

// Pages are served from the embedded asset table under the app's own origin; no inline scripts,
// so the content security policy needs nothing beyond the build's script hashes.
export default defineConfig({
  plugins: [react(), tailwindcss()],
  base: "/",
  build: {
    outDir: "dist",
    emptyOutDir: true,
    target: "es2022",
    modulePreload: { polyfill: false },
    assetsInlineLimit: 0,
    // The dictation pill has a page of its own, so its window never loads the whole UI.
    rollupOptions: {
      input: {
        main: new URL("index.html", import.meta.url).pathname,
        pill: new URL("pill.html", import.meta.url).pathname,
      },
    },
  },
  test: {
    environment: "jsdom",
    include: ["src/**/*.test.ts", "src/**/*.test.tsx"],
  },
});
