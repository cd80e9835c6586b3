// Transcript lines for component tests: every field set, the given ones replaced.

import type { TranscriptLine } from "../api/types";

export function transcriptLine(over: Partial<TranscriptLine> = {}): TranscriptLine {
  return {
    id: "l",
    conversationId: "c",
    source: "system",
    speaker: "",
    text: "hello",
    offsetMs: 0,
    createdAt: 0,
    cleanText: null,
    fixes: [],
    doubtful: [],
    speakerN: null,
    ...over,
  };
}
