// A real listening session driven from the overlay's Listen tab in Chromium: the bridge captures the
// PulseAudio server's system audio and streams it to a loopback realtime speech-to-text service
// whose transcripts come back through the core to the view; Stop ends the stream, and the short
// meeting's question is answered Save (the conversation stays) and Delete (it goes).
//   scripts/with-services.sh node tests/e2e/listen-real.e2e.mjs BUILD_DIR/tests/shell/tolvarin-bridge-proof [ARTIFACTS_DIR]

import { spawn } from "node:child_process";
import { mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";

import { launchBrowser, startBridge } from "./harness.mjs";
import { REALTIME_PATH, startRealtimeSttFake } from "./realtime-stt-fake.mjs";
import { Skip, command, commandOk, expectEqual, runUiChecks, suiteArguments } from "./ui-support.mjs";

const { executable, artifacts } = suiteArguments("listen-real");
const DEADLINE = { timeout: 60000 };
const SPEECH_KEY = "sk-loopback-speech-key";
const SPEAKERS = "tolvarin_speakers";

const fake = await startRealtimeSttFake({ key: SPEECH_KEY });
const bridge = await startBridge(executable, ["--speech-base", fake.origin]);
const browser = await launchBrowser();
const { context } = browser;
const scratch = mkdtempSync(join(tmpdir(), "tolvarin-e2e-listen-"));

/** Two seconds of a 440 Hz tone at half scale, 48 kHz mono 16-bit: loud on any capture of it. */
function toneWav() {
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
  const file = join(scratch, "tone.wav");
  writeFileSync(file, out);
  return file;
}

/** Plays the file into a sink of the test's PulseAudio server; resolves when paplay is done. */
function play(file, sink) {
  return new Promise((resolve, reject) => {
    const child = spawn("paplay", ["-d", sink, file], { stdio: ["ignore", "ignore", "pipe"] });
    let err = "";
    child.stderr.on("data", (d) => (err += d));
    child.once("error", reject);
    child.once("exit", (code) => (code === 0 ? resolve() : reject(new Error(`paplay exited with ${code}: ${err}`))));
  });
}

/** The overlay on its Listen tab, idle. */
async function listenTab(open) {
  const page = await open("overlay");
  await page.waitForSelector("[data-testid=overlay-root]", DEADLINE);
  await page.getByRole("tab", { name: "Listen" }).click();
  await page.waitForSelector("[data-testid=listen-controls]", DEADLINE);
  await page.waitForFunction(() => document.querySelector("[data-testid=listen-controls]")?.dataset.phase === "idle", null, DEADLINE);
  return page;
}

const phaseIs = (page, phase) =>
  page.waitForFunction((p) => document.querySelector("[data-testid=listen-controls]")?.dataset.phase === p, phase, DEADLINE);

const rows = (page) =>
  page.$$eval("[data-testid=transcript-body] [data-line]", (els) =>
    els.map((el) => ["time", "speaker", "text"].map((p) => el.querySelector(`[data-part=${p}]`).textContent)),
  );

/** Requests the page sends to one command, as parsed bodies. */
function watchCommand(page, name) {
  const seen = [];
  page.on("request", (r) => {
    if (new URL(r.url()).pathname === `/ipc/${name}`) seen.push(JSON.parse(r.postData() ?? "null"));
  });
  return seen;
}

/** Polls the bridge until the check holds: for what the core does after a page's request. */
async function until(what, check) {
  const end = Date.now() + DEADLINE.timeout;
  while (!(await check())) {
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await new Promise((resolve) => setTimeout(resolve, 25));
  }
}

/** Clicks Start listening and waits for the session's one recognition stream (system audio) to be
 *  open and carrying audio; resolves with its index at the fake and the conversation's id. */
async function startSession(page) {
  const before = fake.connections.length;
  const starts = watchCommand(page, "listen_start");
  await page.getByRole("button", { name: "Start listening" }).click();
  const index = await fake.until("a recognition stream with audio", () => {
    const i = fake.connections.findIndex((c, n) => n >= before && !c.ended && c.audio > 0);
    return i >= 0 ? i + 1 : 0;
  }) - 1;
  await phaseIs(page, "listening");
  expectEqual(starts, [{ opts: { conversationId: null } }], "listen_start sent");
  const status = await commandOk(bridge.url, "listen_status");
  expectEqual([status.phase, status.sources], ["listening", ["system"]], "the core's status");
  return { index, conversationId: status.conversationId };
}

/** Stop in the view; the core ends the stream after committing what it holds. */
async function stopSession(page, index) {
  const stops = watchCommand(page, "listen_stop");
  await page.getByTestId("listen-stop").click();
  await phaseIs(page, "idle");
  await fake.until("the recognition stream to close", () => fake.connections[index].ended);
  expectEqual(stops.length, 1, "listen_stop sent");
  expectEqual(fake.connections[index].commits >= 1, true, "the held audio committed before closing");
  expectEqual((await commandOk(bridge.url, "listen_status")).phase, "idle", "the core idle");
}

/** The short meeting's question in the view, answered; resolves once the core has the answer. */
async function answerShort(page, conversationId, button) {
  const decided = watchCommand(page, "listen_decide_short");
  await page.getByText("The conversation was short. Are you sure you want to save it?").waitFor(DEADLINE);
  const answered = page.waitForResponse((r) => new URL(r.url()).pathname === "/ipc/listen_decide_short", DEADLINE);
  await page.getByRole("button", { name: button, exact: true }).click();
  expectEqual((await answered).status(), 200, "listen_decide_short answered");
  await page.waitForSelector("[data-testid=short-meeting]", { state: "detached", ...DEADLINE });
  expectEqual(decided, [{ conversationId, keep: button === "Save" }], "the decision sent");
}

const listed = async () => (await commandOk(bridge.url, "conversations_list", { kind: "listen" })).map((c) => c.id);

let keptId = null;

const failures = await runUiChecks(
  "listen-real",
  [
    [
      "the speech key is checked at the service and kept in the keyring",
      async () => {
        const wrong = await command(bridge.url, "stt_check_key", { key: "not-the-key" });
        expectEqual([wrong.status === 200, String(wrong.body?.message).endsWith("ElevenLabs rejected this key.")], [false, true], "a wrong key");
        expectEqual(await commandOk(bridge.url, "stt_check_key", { key: ` ${SPEECH_KEY} ` }), "creator", "the tier");
        expectEqual(fake.keyChecks, ["not-the-key", SPEECH_KEY], "keys sent, trimmed");
        await commandOk(bridge.url, "secret_set", { key: "stt:elevenlabs", value: SPEECH_KEY });
        expectEqual(await commandOk(bridge.url, "secret_exists", { key: "stt:elevenlabs" }), true, "stored");
        expectEqual(await commandOk(bridge.url, "stt_check_key", { key: null }), "creator", "the stored key checked");
        // No model behind this bridge: nothing may call one when a meeting ends or a remark comes.
        await commandOk(bridge.url, "settings_patch", {
          patch: { listen: { autoResponses: "transcriptionOnly", autoSummary: false, recordAudio: false }, stt: { diarize: false } },
        });
      },
    ],
    [
      "a real session: audio streamed, its transcript in the view, elapsed time, Stop ends it, Save keeps it",
      async ({ open }) => {
        if ((await commandOk(bridge.url, "secret_exists", { key: "stt:elevenlabs" })) !== true) throw new Skip("no speech key stored");
        const page = await listenTab(open);
        const { index, conversationId } = await startSession(page);
        const stream = fake.connections[index];
        const target = new URL(stream.target, "http://fake");
        expectEqual(
          [target.pathname, target.searchParams.get("audio_format"), target.searchParams.get("commit_strategy"), stream.headers["xi-api-key"]],
          [REALTIME_PATH, "pcm_16000", "vad", SPEECH_KEY],
          "the stream's address and key",
        );
        expectEqual(stream.malformed, 0, "every message an audio chunk");
        // The system audio is the speakers' monitor: a tone played there reaches the service.
        await play(toneWav(), SPEAKERS);
        await fake.until("loud audio on the stream", () => stream.loud);

        const pill = page.getByTestId("status-pill");
        const firstElapsed = await page.waitForFunction(() => {
          const m = /^Listening · (\d\d):(\d\d)$/.exec(document.querySelector("[data-testid=status-pill]")?.innerText ?? "");
          return m && Number(m[1]) * 60 + Number(m[2]) >= 1 ? Number(m[1]) * 60 + Number(m[2]) : null;
        }, null, DEADLINE);
        const from = await firstElapsed.jsonValue();
        await page.waitForFunction((f) => {
          const m = /^Listening · (\d\d):(\d\d)$/.exec(document.querySelector("[data-testid=status-pill]")?.innerText ?? "");
          return m && Number(m[1]) * 60 + Number(m[2]) > f;
        }, from, DEADLINE);

        fake.partial(index, "so what do");
        await page.waitForFunction(() => document.querySelector("[data-partial=system]")?.lastElementChild?.textContent === "so what do…", null, DEADLINE);
        fake.committed(index, "So what do you think of it?");
        await page.waitForSelector("[data-testid=transcript-body] [data-line]", DEADLINE);
        await page.waitForSelector("[data-partial=system]", { state: "detached", ...DEADLINE });
        const [[time, speaker, text]] = await rows(page);
        expectEqual([/^\d\d:\d\d$/.test(time), speaker, text], [true, "Them", "So what do you think of it?"], "the line shown");
        const stored = await commandOk(bridge.url, "transcript_lines", { conversationId });
        expectEqual(stored.map((l) => [l.source, l.text]), [["system", "So what do you think of it?"]], "the line the core kept");
        expectEqual(await page.locator("[data-testid=transcript-body] [data-line]").getAttribute("data-line"), stored[0].id, "the core's line id");
        expectEqual((await pill.innerText()).startsWith("Listening"), true, "still listening");

        await stopSession(page, index);
        await answerShort(page, conversationId, "Save");
        expectEqual(await rows(page), [[time, "Them", "So what do you think of it?"]], "the view keeps the line");
        expectEqual((await commandOk(bridge.url, "conversation_get", { id: conversationId })).id, conversationId, "kept");
        expectEqual((await listed()).includes(conversationId), true, "listed");
        expectEqual((await commandOk(bridge.url, "transcript_lines", { conversationId })).length, 1, "its transcript kept");
        keptId = conversationId;
      },
    ],
    [
      "a second short session answered Delete removes its conversation",
      async ({ open }) => {
        if (!keptId) throw new Skip("the first session did not run");
        const page = await listenTab(open);
        const { index, conversationId } = await startSession(page);
        expectEqual(conversationId !== keptId, true, "a new conversation");
        fake.committed(index, "Thanks, bye.");
        await page.waitForFunction(() => document.querySelector("[data-line] [data-part=text]")?.textContent === "Thanks, bye.", null, DEADLINE);
        await stopSession(page, index);
        await answerShort(page, conversationId, "Delete");
        await page.waitForSelector("[data-testid=transcript-body] [data-line]", { state: "detached", ...DEADLINE });
        await until("the conversation deleted", async () => (await command(bridge.url, "conversation_get", { id: conversationId })).status !== 200);
        const ids = await listed();
        expectEqual([ids.includes(conversationId), ids.includes(keptId)], [false, true], "only the deleted one gone");
      },
    ],
  ],
  { context, baseUrl: bridge.url, artifacts },
);

// The keyring outlives this bridge: leave no key that would let another suite's bridge listen.
await command(bridge.url, "listen_stop");
await command(bridge.url, "secret_delete", { key: "stt:elevenlabs" });
await browser.close();
await bridge.stop();
await fake.close();
rmSync(scratch, { recursive: true, force: true });
if (fake.others.length) console.log(`  note: other requests at the speech service: ${fake.others.join(", ")}`);
process.exit(failures ? 1 : 0);
