// The proof page in Chromium against the bridge: the same page as in the app, unchanged.
//   node tests/e2e/proof.e2e.mjs BUILD_DIR/tests/shell/tolvarin-bridge-proof

import { createServer } from "node:http";
import { expectEqual, launchBrowser, runChecks, startBridge } from "./harness.mjs";

const executable = process.argv[2];
if (!executable) {
  console.error("usage: proof.e2e.mjs BRIDGE_EXECUTABLE");
  process.exit(2);
}

// A loopback "remote" origin that counts every request it gets.
let remoteHits = 0;
const remote = createServer((req, res) => {
  remoteHits += 1;
  res.end("");
});
await new Promise((resolve) => remote.listen(0, "127.0.0.1", resolve));
const remoteOrigin = `http://127.0.0.1:${remote.address().port}`;

const bridge = await startBridge(executable);
const browser = await launchBrowser();

async function openProof(path) {
  const page = await browser.context.newPage();
  await page.goto(bridge.url + path);
  await page.waitForFunction(
    () =>
      document.getElementById("lazy")?.textContent &&
      document.getElementById("echo")?.textContent &&
      document.documentElement.dataset.listening,
    null,
    { timeout: 60000 },
  );
  return page;
}

const text = (page, id) => page.locator(`#${id}`).textContent();

const failures = await runChecks([
  [
    "page loads with its module script, lazy chunk and a command",
    async () => {
      const page = await openProof("/?proof");
      expectEqual(await text(page, "echo"), '{"value":"hello","window":"overlay"}', "echo");
      expectEqual(await text(page, "lazy"), "lazy chunk loaded", "lazy");
      expectEqual(await text(page, "version"), "0.7.18", "version");
      await page.close();
    },
  ],
  [
    "the window label comes from the address",
    async () => {
      const page = await openProof("/providers?proof&window=dashboard");
      expectEqual(await text(page, "window"), "dashboard", "label");
      expectEqual(await text(page, "echo"), '{"value":"hello","window":"dashboard"}', "echo");
      await page.close();
    },
  ],
  [
    "channel messages arrive in order before the answer",
    async () => {
      const page = await openProof("/?proof");
      const result = await page.evaluate(async () => {
        const ipc = window.__tolvarinIpc;
        const got = [];
        const channel = new ipc.Channel((m) => got.push(m.i));
        const n = await ipc.invoke("proof_count", { count: 500, onEvent: channel });
        return { n, atAnswer: got.length, ordered: got.every((v, i) => v === i) };
      });
      expectEqual(result, { n: 500, atAnswer: 500, ordered: true }, "channel");
      await page.close();
    },
  ],
  [
    "errors and binary answers",
    async () => {
      const page = await openProof("/?proof");
      const result = await page.evaluate(async () => {
        const ipc = window.__tolvarinIpc;
        const fail = await ipc.invoke("proof_fail").then(() => "resolved", (e) => e);
        const unknown = await ipc.invoke("nope").then(() => "resolved", (e) => e);
        const bytes = await ipc.invoke("proof_bytes");
        const size = await ipc.invoke("proof_size", new Uint8Array([9, 8, 7]));
        return { fail, unknown, binary: bytes instanceof Uint8Array, len: bytes.length, last: bytes[255], size };
      });
      expectEqual(
        result,
        {
          fail: { code: "invalid", message: "invalid input: bad input" },
          unknown: "Command nope not found",
          binary: true,
          len: 256,
          last: 255,
          size: 3,
        },
        "answers",
      );
      await page.close();
    },
  ],
  [
    "events reach the target window only",
    async () => {
      const overlay = await openProof("/?proof&window=overlay");
      const dashboard = await openProof("/?proof&window=dashboard");
      const collect = async () => {
        window.__got = [];
        await window.__tolvarinIpc.listen("proof:ping", (e) => window.__got.push(e.payload));
      };
      await overlay.evaluate(collect);
      await dashboard.evaluate(collect);
      await overlay.evaluate(async () => {
        await window.__tolvarinIpc.invoke("proof_emit", { event: "proof:ping", payload: "to dashboard", target: "dashboard" });
        await window.__tolvarinIpc.emit("proof:ping", "to all");
      });
      for (const page of [overlay, dashboard]) {
        await page.waitForFunction(() => window.__got.includes("to all"), null, { timeout: 60000 });
      }
      expectEqual(await overlay.evaluate(() => window.__got), ["to all"], "overlay");
      expectEqual(await dashboard.evaluate(() => window.__got), ["to dashboard", "to all"], "dashboard");
      await dashboard.evaluate(() => window.__tolvarinIpc.emit("proof:event", { from: "dashboard" }));
      await overlay.waitForFunction(() => document.getElementById("event").textContent, null, { timeout: 60000 });
      expectEqual(await text(overlay, "event"), '{"from":"dashboard"}', "proof page event");
      await overlay.close();
      await dashboard.close();
    },
  ],
  [
    "the policy blocks remote loads and allows data images",
    async () => {
      const page = await openProof("/?proof");
      const result = await page.evaluate(async (base) => {
        const load = (make) =>
          new Promise((res) => {
            const el = make();
            el.onload = () => res("loaded");
            el.onerror = () => res("blocked");
          });
        const img = await load(() => Object.assign(new Image(), { src: base + "/x.png" }));
        const script = await load(() => {
          const s = document.createElement("script");
          s.src = base + "/x.js";
          document.head.appendChild(s);
          return s;
        });
        const fetched = await fetch(base + "/x").then(() => "loaded", () => "blocked");
        const dataImg = await load(() =>
          Object.assign(new Image(), {
            src: "data:image/gif;base64,R0lGODlhAQABAIAAAAAAAP///yH5BAEAAAAALAAAAAABAAEAAAIBRAA7",
          }),
        );
        return { img, script, fetched, dataImg };
      }, remoteOrigin);
      expectEqual(result, { img: "blocked", script: "blocked", fetched: "blocked", dataImg: "loaded" }, "loads");
      expectEqual(remoteHits, 0, "requests that reached the remote origin");
      await page.close();
    },
  ],
  [
    "plugin commands are refused to other window labels; open_url keeps its scope",
    async () => {
      const page = await openProof("/?proof&window=intruder");
      const result = await page.evaluate(async () => {
        const ipc = window.__tolvarinIpc;
        return {
          listen: await ipc.invoke("plugin:event|listen", { event: "x" }).then(() => "allowed", (e) => e),
          echo: await ipc.invoke("proof_echo", { value: 1 }),
        };
      });
      expectEqual(
        result,
        { listen: "Command plugin:event|listen not allowed by ACL", echo: { value: 1, window: "intruder" } },
        "intruder",
      );
      const overlay = await openProof("/?proof");
      const opened = await overlay.evaluate(async () => ({
        file: await window.__tolvarinIpc.openUrl("file:///etc/passwd").then(() => "opened", (e) => e),
        web: await window.__tolvarinIpc.openUrl("https://example.com/").then(() => "opened", (e) => e),
      }));
      expectEqual(opened, { file: "Not allowed to open url file:///etc/passwd", web: "opened" }, "opener");
      await page.close();
      await overlay.close();
    },
  ],
]);

await browser.close();
const exit = await bridge.stop();
remote.close();
if (exit.code !== 0) {
  console.log(`e2e: the bridge exited with ${JSON.stringify(exit)} after SIGTERM`);
  process.exit(1);
}
process.exit(failures ? 1 : 0);
