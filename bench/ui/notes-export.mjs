// The notes editor in Chromium under the app's content security policy: time from navigation
// until the document of 8,000-character notes is editable, and the editor's Markdown export
// (paid by every save), against 800-character notes side by side.
//   node bench/ui/notes-export.mjs
import { createServer } from "node:http";
import { existsSync, mkdtempSync, readFileSync, rmSync } from "node:fs";
import { createRequire } from "node:module";
import { tmpdir } from "node:os";
import { extname, join } from "node:path";
import { fileURLToPath, pathToFileURL } from "node:url";

const repo = fileURLToPath(new URL("../..", import.meta.url));
const ui = join(repo, "ui");
const require = createRequire(join(ui, "package.json"));
const load = async (name) => (await import(pathToFileURL(require.resolve(name)).href)).default;
const { build } = await import(pathToFileURL(require.resolve("vite")).href);
const react = await load("@vitejs/plugin-react");
const tailwindcss = await load("@tailwindcss/vite");
const { chromium } = require("playwright-core");

const SIZES = [8_000, 800];
const EXPORTS = 50;
// The policy the app serves with its pages (shell/context.cpp), scripts from the origin only.
const CSP =
  "default-src 'self'; img-src 'self' data: blob:; style-src 'self' 'unsafe-inline'; font-src 'self' data:; " +
  "connect-src 'self'; media-src 'self' blob:; script-src 'self'";

const out = mkdtempSync(join(tmpdir(), "tolvarin-notes-bench-"));
await build({
  root: join(ui, "src/dashboard/meeting/notes/bench"),
  configFile: false,
  logLevel: "warn",
  plugins: [react(), tailwindcss()],
  build: { outDir: out, emptyOutDir: true, target: "es2022", modulePreload: { polyfill: false } },
});

const types = { ".html": "text/html", ".js": "text/javascript", ".css": "text/css" };
const server = createServer((request, response) => {
  const path = new URL(request.url, "http://localhost").pathname;
  const file = join(out, path === "/" ? "index.html" : path);
  if (!file.startsWith(out) || !existsSync(file)) return response.writeHead(404).end();
  response.writeHead(200, { "Content-Type": types[extname(file)] ?? "application/octet-stream", "Content-Security-Policy": CSP });
  response.end(readFileSync(file));
}).listen(0, "127.0.0.1");
await new Promise((resolve) => server.once("listening", resolve));
const base = `http://127.0.0.1:${server.address().port}`;

const browser = await chromium.launch({ executablePath: "/usr/bin/chromium", headless: true, args: ["--no-sandbox", "--disable-gpu"] });
const refused = [];
const results = {};
try {
  for (const chars of SIZES) {
    const page = await browser.newPage();
    page.on("console", (m) => /Content Security Policy/.test(m.text()) && refused.push(m.text()));
    await page.goto(`${base}/?chars=${chars}`);
    await page.waitForFunction(() => window.notesBench.readyAt !== null, null, { timeout: 60_000 });
    results[chars] = await page.evaluate((runs) => {
      const { handle, readyAt } = window.notesBench;
      const times = [];
      for (let i = 0; i < runs; i++) {
        const start = performance.now();
        handle.exportMarkdown();
        times.push(performance.now() - start);
      }
      const first = times[0];
      times.sort((a, b) => a - b);
      return { ready: readyAt, first, median: times[runs >> 1], p95: times[Math.floor(runs * 0.95)] };
    }, EXPORTS);
    await page.close();
  }
} finally {
  await browser.close();
  server.close();
  rmSync(out, { recursive: true, force: true });
}

const ms = (v) => `${v.toFixed(1)} ms`;
const [big, small] = SIZES.map((chars) => results[chars]);
console.log(`notes editor in Chromium, ${SIZES[0]} vs ${SIZES[1]} characters`);
console.log(`  navigation to editable   ${ms(big.ready)}  vs ${ms(small.ready)}  (${(big.ready / small.ready).toFixed(2)}x)`);
console.log(`  export, first call       ${ms(big.first)}  vs ${ms(small.first)}`);
console.log(`  export, median of ${EXPORTS}     ${ms(big.median)}  vs ${ms(small.median)}  (${(big.median / small.median).toFixed(2)}x)`);
console.log(`  export, p95              ${ms(big.p95)}  vs ${ms(small.p95)}`);
if (refused.length) {
  console.log(`refused by the content security policy:\n  ${refused.join("\n  ")}`);
  process.exitCode = 1;
}
