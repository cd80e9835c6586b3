// Minimal browser-test harness: starts a bridge executable, drives Debian's Chromium through
// playwright-core, and reports "e2e: N passed, M failed".

import { spawn } from "node:child_process";
import { mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { createRequire } from "node:module";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { createInterface } from "node:readline";

const require = createRequire(new URL("../../ui/package.json", import.meta.url));
const { chromium } = require("playwright-core");

export const CHROMIUM_ARGS = [
  "--headless",
  "--no-sandbox",
  "--disable-gpu",
  "--disable-quic",
  "--no-first-run",
  "--disable-background-networking",
  "--disable-component-update",
  "--disable-sync",
];

/** Starts `tolvarin-bridge`-style executable in a temporary HOME; resolves with its base URL.
 *  `prepare(home)` runs before the start, to leave files (a settings file, a database) in its HOME. */
export async function startBridge(executable, extraArgs = [], { prepare } = {}) {
  const home = mkdtempSync(join(tmpdir(), "tolvarin-e2e-home-"));
  if (prepare) await prepare(home);
  const child = spawn(executable, ["--port", "0", ...extraArgs], {
    env: { ...process.env, HOME: home, XDG_DATA_HOME: join(home, "data"), XDG_CONFIG_HOME: join(home, "config") },
    stdio: ["ignore", "pipe", "inherit"],
  });
  const lines = createInterface({ input: child.stdout });
  const first = await new Promise((resolve, reject) => {
    lines.once("line", resolve);
    child.once("exit", (code) => reject(new Error(`bridge exited with ${code} before listening`)));
  });
  const match = /^listening on (http:\/\/127\.0\.0\.1:\d+)$/.exec(first);
  if (!match) throw new Error(`unexpected first line: ${first}`);
  return {
    url: match[1],
    // For benchmarks that read the process's own CPU time and memory.
    pid: child.pid,
    // The bridge's HOME: its data (the database under data/) lives here until stop.
    home,
    async stop() {
      const exited = new Promise((resolve) => child.once("exit", (code, signal) => resolve({ code, signal })));
      child.kill("SIGTERM");
      const result = await exited;
      rmSync(home, { recursive: true, force: true });
      return result;
    },
  };
}

/** `locale` sets the browser's own language (navigator.language), as a webview's system language. */
export async function launchBrowser({ locale, args = [] } = {}) {
  const profile = mkdtempSync(join(tmpdir(), "tolvarin-e2e-chromium-"));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: "/usr/bin/chromium",
    headless: true,
    args: [...CHROMIUM_ARGS, ...args],
    ...(locale ? { locale } : {}),
  });
  return {
    context,
    // Its processes carry this directory on their command lines (benchmarks find them by it).
    profile,
    async close() {
      await context.close();
      rmSync(profile, { recursive: true, force: true });
    },
  };
}

/** Runs named async checks in order; prints each and the summary; returns the failure count. */
export async function runChecks(checks) {
  let passed = 0;
  let failed = 0;
  for (const [name, check] of checks) {
    try {
      await check();
      passed += 1;
      console.log(`  ok   ${name}`);
    } catch (e) {
      failed += 1;
      console.log(`  FAIL ${name}\n       ${String(e?.stack ?? e).split("\n").join("\n       ")}`);
    }
  }
  console.log(`e2e: ${passed} passed, ${failed} failed`);
  return failed;
}

export function expectEqual(actual, expected, what = "value") {
  const a = JSON.stringify(actual);
  const b = JSON.stringify(expected);
  if (a !== b) throw new Error(`${what}: expected ${b}, got ${a}`);
}

/** Two seconds of a 440 Hz tone at half scale, 48 kHz mono 16-bit, written as `tone.wav` in `dir`: loud on any capture of it. */
export function toneWav(dir) {
  const rate = 48000;
  const samples = rate * 2;
  const out = Buffer.alloc(44 + samples * 2);
  out.write("RIFF", 0);
  out.writeUInt32LE(36 + samples * 2, 4);
  out.write("WAVEfmt ", 8);
  out.writeUInt32LE(16, 16);
  out.writeUInt16LE(1, 20);
  out.writeUInt16LE(1, 22);
  out.writeUInt32LE(rate, 24);
  out.writeUInt32LE(rate * 2, 28);
  out.writeUInt16LE(2, 32);
  out.writeUInt16LE(16, 34);
  out.write("data", 36);
  out.writeUInt32LE(samples * 2, 40);
  for (let i = 0; i < samples; i += 1) out.writeInt16LE(Math.round(16000 * Math.sin((2 * Math.PI * 440 * i) / rate)), 44 + i * 2);
  const file = join(dir, "tone.wav");
  writeFileSync(file, out);
  return file;
}
