// The window a user sees while the core's database cannot be used, in Chromium against the bridge:
// a damaged file (said in Russian, with Retry and Quit; Retry opens a new one once the file is moved
// aside) and a file another program holds with a real write lock (the page waits, then opens by
// itself when the lock is let go).
//   node tests/e2e/database.e2e.mjs BUILD_DIR/tests/shell/tolvarin-bridge-proof [ARTIFACTS_DIR]

import { spawn } from "node:child_process";
import { mkdirSync, renameSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { createInterface } from "node:readline";
import { launchBrowser, runChecks, startBridge } from "./harness.mjs";
import { command, expectEqual, openWindow, suiteArguments } from "./ui-support.mjs";

const { executable, artifacts } = suiteArguments("database");
const DEADLINE = { timeout: 60000 };

const dataDir = (home) => join(home, "data", "com.wendrak.tolvarin");
function prepareData(home, settings) {
  mkdirSync(dataDir(home), { recursive: true, mode: 0o700 });
  writeFileSync(join(dataDir(home), "settings.json"), JSON.stringify(settings));
}

/** The sqlite3 tool holding the database's write lock until `release()`. */
async function holdWriteLock(file) {
  const tool = spawn("sqlite3", [file], { stdio: ["pipe", "pipe", "inherit"] });
  const lines = createInterface({ input: tool.stdout });
  const said = (word) => new Promise((resolve) => lines.on("line", (line) => line === word && resolve()));
  const locked = said("locked");
  tool.stdin.write("PRAGMA journal_mode = WAL;\nCREATE TABLE held (x);\nBEGIN IMMEDIATE;\nINSERT INTO held VALUES (1);\nSELECT 'locked';\n");
  await locked;
  return {
    async release() {
      const done = said("released");
      tool.stdin.write("COMMIT;\nSELECT 'released';\n");
      await done;
      tool.stdin.end();
    },
    kill: () => tool.kill(),
  };
}

const browser = await launchBrowser();

async function withPage(bridge, name, check) {
  const page = await openWindow(browser.context, bridge.url, "dashboard");
  try {
    await check(page);
  } catch (e) {
    mkdirSync(artifacts, { recursive: true });
    await page.screenshot({ path: join(artifacts, `database-${name}.png`), fullPage: true }).catch(() => {});
    throw e;
  } finally {
    await page.close().catch(() => {});
  }
}

const failures = await runChecks([
  [
    "a damaged database is said in the user's language with Retry and Quit, and Retry opens a new one once it is moved aside",
    async () => {
      const bridge = await startBridge(executable, [], {
        prepare: (home) => {
          prepareData(home, { onboardingDone: true, appearance: { language: "ru" } });
          writeFileSync(join(dataDir(home), "tolvarin.db"), "x".repeat(4096));
        },
      });
      try {
        await withPage(bridge, "damaged", async (page) => {
          const gate = page.locator("[data-testid=database-gate][data-view=failed]");
          await gate.waitFor(DEADLINE);
          expectEqual(
            await gate.getByRole("alert").innerText(),
            "База данных Tolvarin повреждена. Переместите файл в другое место или восстановите его из резервной копии и повторите попытку.",
            "the reason, in Russian",
          );
          expectEqual(await gate.getByRole("heading").innerText(), "Tolvarin не может открыть свою базу данных", "title");
          await gate.getByRole("button", { name: "Выйти из Tolvarin" }).waitFor(DEADLINE);
          // Nothing that needs the database runs meanwhile, and the refusal says why.
          const refused = await command(bridge.url, "conversations_list", { kind: null, query: null });
          expectEqual(refused.body, { code: "db", message: "Tolvarin's database is not open yet." }, "a command meanwhile");

          renameSync(join(dataDir(bridge.home), "tolvarin.db"), join(bridge.home, "damaged.db"));
          await gate.getByRole("button", { name: "Повторить" }).click();
          // The page starts again over the opened database: the dashboard's own frame.
          await page.locator("[data-testid=sidebar]").waitFor(DEADLINE);
          expectEqual(await page.locator("[data-testid=database-gate]").count(), 0, "the gate is gone");
          expectEqual((await command(bridge.url, "conversations_list", { kind: null, query: null })).status, 200, "commands run");
        });
      } finally {
        await bridge.stop();
      }
    },
  ],
  [
    "a database held by another program shows that it waits, and opens by itself when the lock is let go",
    async () => {
      let lock;
      const bridge = await startBridge(executable, [], {
        prepare: async (home) => {
          prepareData(home, { onboardingDone: true, appearance: { language: "en" } });
          lock = await holdWriteLock(join(dataDir(home), "tolvarin.db"));
        },
      });
      try {
        await withPage(bridge, "locked", async (page) => {
          const gate = page.locator("[data-testid=database-gate][data-view=waiting]");
          await gate.waitFor(DEADLINE);
          expectEqual(await gate.getByRole("heading").innerText(), "Waiting for Tolvarin's database", "title");
          await gate.getByRole("progressbar").waitFor(DEADLINE);
          await lock.release();
          await page.locator("[data-testid=sidebar]").waitFor(DEADLINE);
          expectEqual(await page.locator("[data-testid=database-gate]").count(), 0, "the gate is gone");
        });
      } finally {
        lock?.kill();
        await bridge.stop();
      }
    },
  ],
]);

await browser.close();
process.exit(failures ? 1 : 0);
