import { defineConfig, type Plugin } from "vitest/config";
import react from "@vitejs/plugin-react";
import tailwindcss from "@tailwindcss/vite";
import messages from "./src/i18n/messages.json";

const MESSAGES_PREFIX = "virtual:messages/";

// One module per language out of the shared translation table ("virtual:messages/ru"), so a window
// loads only the language it shows, as its own chunk, and never the others.
function languageTables(): Plugin {
  return {
    name: "tolvarin-language-tables",
    resolveId(id) {
      return id.startsWith(MESSAGES_PREFIX) ? "\0" + id : undefined;
    },
    load(id) {
      if (!id.startsWith("\0" + MESSAGES_PREFIX)) return undefined;
      const language = id.slice(MESSAGES_PREFIX.length + 1);
      const table = (messages as Record<string, Record<string, string>>)[language];
      if (!table) this.error(`no translation table for "${language}"`);
      // JSON.parse of a string literal is faster to start than the same object as a literal.
      return `export default JSON.parse(${JSON.stringify(JSON.stringify(table))});`;
    },
  };
}

// Pages are served from the embedded asset table under the app's own origin; no inline scripts,
// so the content security policy needs nothing beyond the build's script hashes.
export default defineConfig({
  plugins: [react(), tailwindcss(), languageTables()],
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
    setupFiles: ["src/test/setup.ts"],
  },
});
