// The events of a listening session as the core sends them to the overlay, second by second of
// meeting time, for the benchmarks that play a long meeting to the page faster than real time
// (listen-memory.mjs in Chromium, listen-memory-webkit.mjs in WebKitGTK).

// A meeting's pace, per second of meeting time: a level event every 160 ms (two levels each, as the
// core sends them), two partials of the side speaking, a committed line every 4 s (sides taking
// turns), a doubt for every fifth line, and a reconnect notice with its "back" every 10 minutes.
export const LEVELS_PER_SEC = 6;
export const PARTIALS_PER_SEC = 2;
export const LINE_EVERY_SECS = 4;
export const NOTICE_EVERY_SECS = 600;

const WORDS = ("we went through the plan for the release and the open questions could you walk me through the design " +
  "of the payment service the budget for the next quarter stays where it was what was the hardest part of your " +
  "previous role let us move the deadline of the migration by a week").split(" ");
const sentence = (seq, words) => Array.from({ length: words }, (_, i) => WORDS[(seq * 7 + i * 3) % WORDS.length]).join(" ");
const uuid = (n) => `00000000-0000-4000-8000-${n.toString(16).padStart(12, "0")}`;

/** The events of meeting second `sec` of the conversation `conversation`, in the order the core sends them. */
export function meetingSecond(sec, conversation) {
  const out = [];
  for (let i = 0; i < LEVELS_PER_SEC; i += 1) {
    const v = ((sec * 13 + i * 7) % 100) / 100;
    out.push({ type: "level", mic: v * 0.3, system: v * 0.2, earlier: [[v * 0.25, v * 0.15]] });
  }
  const line = Math.floor(sec / LINE_EVERY_SECS);
  const source = line % 2 ? "mic" : "system";
  for (let i = 0; i < PARTIALS_PER_SEC; i += 1) {
    out.push({ type: "partial", source, text: sentence(line, 2 + ((sec % LINE_EVERY_SECS) * PARTIALS_PER_SEC + i)) });
  }
  if (sec % LINE_EVERY_SECS === LINE_EVERY_SECS - 1) {
    const id = uuid(line);
    out.push({ type: "partial", source, text: "" });
    out.push({
      type: "line", id, conversationId: conversation, source, speaker: null, text: `#${line} ${sentence(line, 14)}`,
      offsetMs: sec * 1000, createdAt: 1_760_000_000_000 + sec * 1000, doubtful: [], cleanedText: null,
    });
    if (line % 5 === 0) out.push({ type: "doubt", lineId: id, words: [WORDS[line % WORDS.length]] });
  }
  if (sec % NOTICE_EVERY_SECS === NOTICE_EVERY_SECS - 2) out.push({ type: "notice", message: "Lost the connection to speech recognition. Reconnecting...", fatal: false });
  if (sec % NOTICE_EVERY_SECS === NOTICE_EVERY_SECS - 1) out.push({ type: "notice", message: "Speech recognition is back.", fatal: false });
  return out;
}

/** The session's status at meeting second `sec`. */
export function listeningStatus(sec, conversation) {
  return { type: "status", phase: "listening", conversationId: conversation, startedAt: 1_760_000_000_000, elapsedSecs: sec, sources: ["mic", "system"] };
}
