// Lint rules of the web UI: typescript-eslint's recommended set, the rules of hooks, and which
// folders of src/ may import which (see src/README.md).

import js from "@eslint/js";
import importPlugin from "eslint-plugin-import";
import reactHooks from "eslint-plugin-react-hooks";
import globals from "globals";
import { fileURLToPath } from "node:url";
import tseslint from "typescript-eslint";

const root = fileURLToPath(new URL(".", import.meta.url));

// Each window's own views. A window never imports another's: each loads only its own code.
const WINDOWS = ["overlay", "dashboard", "dictation"];
// The pages that start a window (index.html, pill.html) and the core-link check page.
const ENTRIES = ["main.tsx", "pill", "App.tsx", "lazy.ts"];
// Shared code, lowest first: a folder may import those before it, never those after it.
const LAYERS = ["ipc", "api", "settings", "i18n", "lib", "components", "cloud", "frame"];

const src = (path) => `./src/${path}`;
const zones = [
  ...WINDOWS.map((window) => ({
    target: src(window),
    from: [...WINDOWS.filter((other) => other !== window), ...ENTRIES].map(src),
    message: "A window's views import shared folders only, never another window's or an entry page.",
  })),
  ...LAYERS.map((layer, i) => ({
    target: src(layer),
    from: [...LAYERS.slice(i + 1), ...WINDOWS, ...ENTRIES].map(src),
    message: "Shared code imports only the shared folders below it (ipc, api, settings, i18n, lib, components, cloud, frame).",
  })),
  { target: src("**/*"), from: src("test"), message: "The test helpers are for tests only." },
];

const TESTS = ["src/**/*.test.ts", "src/**/*.test.tsx", "src/**/*.bench.tsx", "src/test/**", "src/**/bench/**"];

export default tseslint.config(
  { ignores: ["dist/", "node_modules/"] },
  js.configs.recommended,
  ...tseslint.configs.recommended,
  {
    files: ["**/*.{ts,tsx,js,mjs}"],
    languageOptions: {
      ecmaVersion: 2022,
      sourceType: "module",
      globals: { ...globals.browser },
    },
    plugins: { "react-hooks": reactHooks, import: importPlugin },
    // ./x resolves to x.ts or x.tsx; the packages are not parsed, only the UI's own modules
    settings: { ...importPlugin.flatConfigs.typescript.settings, "import/ignore": ["node_modules"] },
    rules: {
      "react-hooks/rules-of-hooks": "error",
      "react-hooks/exhaustive-deps": "warn",
      // the underscore marks what is left unused on purpose (a skipped tuple slot, a dropped key)
      "@typescript-eslint/no-unused-vars": [
        "error",
        { argsIgnorePattern: "^_", varsIgnorePattern: "^_", caughtErrorsIgnorePattern: "^_", destructuredArrayIgnorePattern: "^_" },
      ],
      "import/no-cycle": ["error", { ignoreExternal: true }],
      "import/no-self-import": "error",
      "import/no-restricted-paths": ["error", { basePath: root, zones }],
    },
  },
  // Tests and benchmarks set up whatever they exercise, from any folder.
  {
    files: TESTS,
    rules: { "import/no-restricted-paths": "off" },
  },
  {
    files: ["eslint.config.js", "vite.config.ts"],
    languageOptions: { globals: { ...globals.node } },
  },
);
