// The window a user sees while the core's database cannot be used, in Chromium against the bridge:
// a damaged file (said in Russian, with Retry and Quit; Retry opens a new one once the file is moved
// aside), a data folder on a read-only file system (said in Spanish) and a file another program holds with a real write lock (the page waits, then opens by
// itself when the lock is let go).
//   node tests/e2e/database.e2e.mjs BUILD_DIR/tests/shell/tolvarin-bridge-proof [ARTIFACTS_DIR]

import { execFileSync, spawn } from "node:child_process";
import { lstatSync, mkdirSync, readdirSync, renameSync, writeFileSync } from "node:fs";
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

/** The folder as a read-only mount of itself (read-only even for root); false when mounting is refused. */
function mountReadOnly(dir) {
  try {
    execFileSync("mount", ["--bind", dir, dir], { stdio: "ignore" });
  } catch {
    return false;
  }
  execFileSync("mount", ["-o", "remount,bind,ro", dir], { stdio: "ignore" });
  return true;
}

/** Every entry of the folder with its mode, size and change times. */
function folderState(dir) {
  return readdirSync(dir, { recursive: true })
    .sort()
    .map((name) => {
      const info = lstatSync(join(dir, name), { bigint: true });
      return `${name} ${info.mode} ${info.size} ${info.mtimeNs} ${info.ctimeNs}`;
    });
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
    "a data folder on a read-only file system is said in the user's language with Retry and Quit, and nothing in it changes",
    async () => {
      let mounted = null;
      let before = null;
      const bridge = await startBridge(executable, [], {
        prepare: (home) => {
          prepareData(home, { onboardingDone: true, appearance: { language: "es" } });
          if (mountReadOnly(dataDir(home))) mounted = dataDir(home);
          before = folderState(dataDir(home));
        },
      });
      try {
        if (!mounted) {
          console.log("skipped: cannot mount a read-only folder here");
          return;
        }
        await withPage(bridge, "read-only", async (page) => {
          const gate = page.locator("[data-testid=database-gate][data-view=failed]");
          await gate.waitFor(DEADLINE);
          expectEqual(
            await gate.getByRole("alert").innerText(),
            "No se puede escribir en la base de datos de Tolvarin: su disco o carpeta es de solo lectura. Revisa los permisos de la carpeta y vuelve a intentarlo.",
            "the reason, in Spanish",
          );
          expectEqual(await gate.getByRole("heading").innerText(), "Tolvarin no puede abrir su base de datos", "title");
          await gate.getByText(join(dataDir(bridge.home), "tolvarin.db"), { exact: false }).waitFor(DEADLINE);
          await gate.getByRole("button", { name: "Salir de Tolvarin" }).waitFor(DEADLINE);
          // Retry still finds it read-only: the answer to Retry (opening) may come after the event
          // that says it failed again, and the window stays on the failure all the same.
          const answered = page.waitForResponse((r) => new URL(r.url()).pathname === "/ipc/database_retry");
          await gate.getByRole("button", { name: "Reintentar" }).click();
          expectEqual((await (await answered).json()).phase, "opening", "the answer to Retry");
          // Retry is usable again only once the page has taken the answer in.
          await page.waitForFunction(
            () => {
              const shown = document.querySelector("[data-testid=database-gate]");
              const retry = [...(shown?.querySelectorAll("button") ?? [])].find((b) => b.textContent.trim() === "Reintentar");
              return shown?.dataset.view === "failed" && retry && !retry.disabled;
            },
            null,
            DEADLINE,
          );
          expectEqual(folderState(dataDir(bridge.home)), before, "the folder is as it was");
        });
      } finally {
        if (mounted) execFileSync("umount", ["-l", mounted], { stdio: "ignore" });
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
