// A real listening session driven from the overlay's Listen tab in Chromium: the bridge captures the
// PulseAudio server's system audio and streams it to a loopback realtime speech-to-text service
// whose transcripts come back through the core to the view; Stop ends the stream, and the short
// meeting's question is answered Save (the conversation stays) and Delete (it goes).
//   scripts/with-services.sh node tests/e2e/listen-real.e2e.mjs BUILD_DIR/tests/shell/tolvarin-bridge-proof [ARTIFACTS_DIR]

import { spawn } from "node:child_process";
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";

import { launchBrowser, startBridge, toneWav } from "./harness.mjs";
import { REALTIME_PATH, startRealtimeSttFake } from "./realtime-stt-fake.mjs";
import { Skip, command, commandOk, expectEqual, runUiChecks, suiteArguments, until, watchCommand } from "./ui-support.mjs";

const { executable, artifacts } = suiteArguments("listen-real");
const DEADLINE = { timeout: 60000 };
const SPEECH_KEY = "sk-loopback-speech-key";
const SPEAKERS = "tolvarin_speakers";
const MIC_FEED = "tolvarin_mic_feed";

const fake = await startRealtimeSttFake({ key: SPEECH_KEY });
const bridge = await startBridge(executable, ["--speech-base", fake.origin]);
const browser = await launchBrowser();
const { context } = browser;
const scratch = mkdtempSync(join(tmpdir(), "tolvarin-e2e-listen-"));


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

/** Clicks Start listening and waits for the session's two recognition streams (microphone and
 *  system audio) to be open and carrying audio; resolves with their indexes at the fake, in the
 *  order they connected, and the conversation's id. */
async function startSession(page) {
  const before = fake.connections.length;
  const starts = watchCommand(page, "listen_start");
  await page.getByRole("button", { name: "Start listening" }).click();
  const streams = await fake.until("two recognition streams with audio", () => {
    const open = [...fake.connections.keys()].filter((n) => n >= before && !fake.connections[n].ended && fake.connections[n].audio > 0);
    return open.length === 2 && open;
  });
  await phaseIs(page, "listening");
  expectEqual(starts, [{ opts: { conversationId: null } }], "listen_start sent");
  const status = await commandOk(bridge.url, "listen_status");
  expectEqual([status.phase, [...status.sources].sort()], ["listening", ["mic", "system"]], "the core's status");
  return { streams, conversationId: status.conversationId };
}

/** Stop in the view; the core ends every stream after committing what it holds. */
async function stopSession(page, streams) {
  const stops = watchCommand(page, "listen_stop");
  await page.getByTestId("listen-stop").click();
  await phaseIs(page, "idle");
  await fake.until("the recognition streams to close", () => streams.every((n) => fake.connections[n].ended));
  expectEqual(stops.length, 1, "listen_stop sent");
  expectEqual(streams.map((n) => fake.connections[n].commits >= 1), [true, true], "the held audio committed before closing");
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
          patch: { listen: { autoResponses: "transcriptionOnly", autoSummary: false, recordAudio: false }, stt: { diarize: false, captureMic: true, captureSystem: true, mergeSources: false } },
        });
      },
    ],
    [
      "a real session: audio streamed, its transcript in the view, elapsed time, Stop ends it, Save keeps it",
      async ({ open }) => {
        if ((await commandOk(bridge.url, "secret_exists", { key: "stt:elevenlabs" })) !== true) throw new Skip("no speech key stored");
        const page = await listenTab(open);
        const { streams, conversationId } = await startSession(page);
        for (const n of streams) {
          const { target, headers, malformed } = fake.connections[n];
          const url = new URL(target, "http://fake");
          expectEqual(
            [url.pathname, url.searchParams.get("audio_format"), url.searchParams.get("commit_strategy"), headers["xi-api-key"], malformed],
            [REALTIME_PATH, "pcm_16000", "vad", SPEECH_KEY, 0],
            "a stream's address, key and messages",
          );
        }
        // The microphone is the feed sink's and the system audio the speakers' monitor: a tone played
        // into one reaches the service on that source's stream only. Lines are placed by when their
        // speech was heard, so the microphone's tone comes first, as its line does below.
        const tone = toneWav(scratch);
        await play(tone, MIC_FEED);
        const mic = await fake.until("loud audio on one stream", () => {
          const loud = streams.filter((n) => fake.connections[n].loud);
          return loud.length === 1 && loud[0] + 1;
        }) - 1;
        const system = streams.find((n) => n !== mic);
        await play(tone, SPEAKERS);
        await fake.until("loud audio on the system's stream", () => fake.connections[system].loud);

        const partials = () => page.$$eval("[data-partial]", (els) => els.map((e) => [e.dataset.partial, e.lastElementChild.textContent]));
        fake.partial(mic, "here is the");
        await page.waitForSelector("[data-partial=mic]", DEADLINE);
        expectEqual(await partials(), [["mic", "here is the…"]], "my partial");
        fake.committed(mic, "Here is the plan for today.");
        await page.waitForSelector("[data-testid=transcript-body] [data-line]", DEADLINE);
        await page.waitForSelector("[data-partial=mic]", { state: "detached", ...DEADLINE });
        fake.partial(system, "so what do");
        await page.waitForSelector("[data-partial=system]", DEADLINE);
        expectEqual(await partials(), [["system", "so what do…"]], "their partial");
        fake.committed(system, "So what do you think of it?");
        await page.waitForFunction(() => document.querySelectorAll("[data-testid=transcript-body] [data-line]").length === 2, null, DEADLINE);
        await page.waitForSelector("[data-partial=system]", { state: "detached", ...DEADLINE });
        const shown = await rows(page);
        expectEqual(
          shown.map(([time, speaker, text]) => [/^\d\d:\d\d$/.test(time), speaker, text]),
          [[true, "You", "Here is the plan for today."], [true, "Them", "So what do you think of it?"]],
          "the lines shown",
        );
        const stored = await commandOk(bridge.url, "transcript_lines", { conversationId });
        expectEqual(
          stored.map((l) => [l.source, l.text]),
          [["mic", "Here is the plan for today."], ["system", "So what do you think of it?"]],
          "the lines the core kept",
        );
        expectEqual(
          await page.$$eval("[data-testid=transcript-body] [data-line]", (els) => els.map((e) => e.dataset.line)),
          stored.map((l) => l.id),
          "the core's line ids",
        );

        // The pill says Listening with a running time: once past the start, and on again later.
        const ticked = (after) => {
          const m = /^Listening · (\d\d):(\d\d)$/.exec(document.querySelector("[data-testid=status-pill]")?.innerText ?? "");
          const secs = m ? Number(m[1]) * 60 + Number(m[2]) : -1;
          return secs > after && secs;
        };
        const from = await (await page.waitForFunction(ticked, 0, DEADLINE)).jsonValue();
        await page.waitForFunction(ticked, from, DEADLINE);

        await stopSession(page, streams);
        await answerShort(page, conversationId, "Save");
        expectEqual(await rows(page), shown, "the view keeps the lines");
        expectEqual((await commandOk(bridge.url, "conversation_get", { id: conversationId })).id, conversationId, "kept");
        expectEqual((await listed()).includes(conversationId), true, "listed");
        expectEqual((await commandOk(bridge.url, "transcript_lines", { conversationId })).length, 2, "its transcript kept");
        keptId = conversationId;
      },
    ],
    [
      "a second short session answered Delete removes its conversation",
      async ({ open }) => {
        if (!keptId) throw new Skip("the first session did not run");
        const page = await listenTab(open);
        const { streams, conversationId } = await startSession(page);
        expectEqual(conversationId !== keptId, true, "a new conversation");
        fake.committed(streams[0], "Thanks, bye.");
        await page.waitForFunction(() => document.querySelector("[data-line] [data-part=text]")?.textContent === "Thanks, bye.", null, DEADLINE);
        await stopSession(page, streams);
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
