// Meeting notes through tolvarin-bridge: a page's event socket sees `meeting:page` "pending" then
// "ready" after `meeting_page_generate`, with the notes written by a loopback model peer.
//   node tests/e2e/meeting.e2e.mjs BUILD_DIR/tests/shell/tolvarin-bridge-proof

import { expectEqual, launchBrowser, runChecks, startBridge } from "./harness.mjs";
import { openAiProvider, startChatPeer } from "./peers.mjs";
import { commandOk, suiteArguments } from "./ui-support.mjs";

const { executable } = suiteArguments("meeting");

const peer = await startChatPeer(({ last }) =>
  last === "Write the meeting notes." ? { pieces: ["# Weekly sync\n\n", "## Summary\n", "We talked."] } : { status: 400, error: { message: "unexpected" } },
);
const bridge = await startBridge(executable);
const browser = await launchBrowser();

const words = Array.from({ length: 45 }, (_, i) => `word${i}`).join(" ");

const failures = await runChecks([
  [
    "meeting_page_generate reports pending, then ready, on the event socket",
    async () => {
      await commandOk(bridge.url, "settings_patch", {
        // The transcript clean-up that follows a notes run would be a second model call.
        patch: {
          ai: { chatProviderId: "peer", providers: [openAiProvider({ id: "peer", baseUrl: `${peer.url}/v1` })] },
          listen: { cleanTranscript: false },
        },
      });
      const id = await commandOk(bridge.url, "proof_transcript_seed", { title: "Meeting Mar 5, 14:03", lines: [words] });
      const page = await browser.context.newPage();
      await page.goto(`${bridge.url}/?proof&window=dashboard`);
      const seen = await page.evaluate(async (conversationId) => {
        const socket = new WebSocket(`${location.origin.replace("http", "ws")}/events?window=dashboard`);
        await new Promise((resolve, reject) => {
          socket.onopen = resolve;
          socket.onerror = reject;
        });
        const events = [];
        const done = new Promise((resolve) => {
          socket.onmessage = (m) => {
            const { event, payload } = JSON.parse(m.data);
            if (event !== "meeting:page") return;
            events.push(payload);
            if (payload.status !== "pending") resolve();
          };
        });
        const answer = await fetch("/ipc/meeting_page_generate", {
          method: "POST",
          headers: { "Content-Type": "application/json", "X-Tolvarin-Window": "dashboard" },
          body: JSON.stringify({ conversationId }),
        });
        const body = await answer.text();
        await Promise.race([done, new Promise((resolve) => setTimeout(resolve, 30000))]);
        socket.close();
        return { status: answer.status, body, events };
      }, id);
      expectEqual(seen, {
        status: 200,
        body: "null",
        events: [
          { conversationId: id, status: "pending" },
          { conversationId: id, status: "ready" },
        ],
      }, "generate");
      const notes = await commandOk(bridge.url, "meeting_markdown", { conversationId: id });
      if (!notes.startsWith("# Weekly sync\n\n_") || !notes.includes("## Summary\nWe talked.\n\n## Transcript\n\n")) {
        throw new Error(`unexpected document: ${JSON.stringify(notes)}`);
      }
      expectEqual(peer.requests.length, 1, "model calls");
      await page.close();
    },
  ],
]);

await browser.close();
const exit = await bridge.stop();
peer.server.close();
if (exit.code !== 0) {
  console.log(`e2e: the bridge exited with ${JSON.stringify(exit)} after SIGTERM`);
  process.exit(1);
}
process.exit(failures ? 1 : 0);
