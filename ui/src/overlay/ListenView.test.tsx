import { act } from "react";
import { afterEach, describe, expect, it } from "vitest";
import type { ListenStatus, Settings, TranscriptLine } from "../api/types";
import { TooltipProvider } from "../components/Tooltip";
import { useSettings } from "../settings/store";
import { mountPerTest, recordingTransport } from "../test/mount";
import { IDLE_STATUS, listenStore } from "./listenStore";
import { ListenControlBar, ShortMeetingPrompt, TranscriptPanel } from "./ListenView";
import { setOverlayShown } from "./shown";

const transport = recordingTransport((command) => (command === "listen_start" ? { err: { code: "invalid", message: "No speech key." } } : undefined));
const mounted = mountPerTest();

const status = (phase: ListenStatus["phase"]): ListenStatus => ({ phase, conversationId: null, startedAt: 1, elapsedSecs: 0, sources: ["mic", "system"] });
const line = (id: string, source: "mic" | "system", text: string, offsetMs: number, doubtful: string[] = []): TranscriptLine => ({
  id,
  conversationId: "c1",
  source,
  speaker: "Speaker 2",
  text,
  offsetMs,
  createdAt: 0,
  cleanText: null,
  fixes: [],
  doubtful,
  speakerN: 2,
});
function settings(listen: Partial<Settings["listen"]> = {}, stt: Partial<Settings["stt"]> = {}) {
  useSettings.setState({
    settings: {
      appearance: { language: "en", overlaySize: "m" },
      ai: { selectedPromptId: null },
      stt: { languageCode: null, captureMic: true, mergeSources: false, ...stt },
      shortcuts: { answerNow: "CmdOrCtrl+Shift+Enter" },
      listen: { autoResponses: "onQuestions", recordAudio: false, promptPinned: false, promptId: null, quickActions: [], quickActionsByPrompt: {}, translateTo: null, ...listen },
    } as unknown as Settings,
  });
}

afterEach(() => {
  setOverlayShown(true);
  listenStore.setState({ status: IDLE_STATUS, lines: [], partials: { mic: "", system: "" }, levels: [], shortMeeting: null, busy: false });
  useSettings.setState({ settings: null });
});

const draw = (node: React.ReactNode) => mounted.render(<TooltipProvider>{node}</TooltipProvider>);
const text = (selector: string) => [...mounted.host.querySelectorAll(selector)].map((e) => e.textContent);

describe("TranscriptPanel", () => {
  it("shows the hint of the phase, then the lines with You and Them, times and marks, then cleaned partials", async () => {
    settings();
    await draw(<TranscriptPanel />);
    expect(text("[data-testid=transcript-hint]")).toEqual([
      "Press Start to transcribe the conversation. Your microphone is labelled You, the call audio is labelled Them.",
    ]);
    act(() => listenStore.setState({ status: status("listening") }));
    expect(text("[data-testid=transcript-hint]")).toEqual(["Listening. Speech appears here as it is recognised."]);
    act(() =>
      listenStore.setState({
        lines: [line("a", "mic", "Hello there", 5_000), line("b", "system", "Fine, thanks", 3_723_000, ["thanks"])],
        partials: { mic: "(cough) still", system: "[music] (inaudible)" },
      }),
    );
    expect(text("[data-part=time]")).toEqual(["00:05", "1:02:03"]);
    expect(text("[data-part=speaker]")).toEqual(["You", "Them"]);
    expect(text("[data-mark=doubtful]")).toEqual(["thanks"]);
    expect(text("[data-partial]")).toEqual(["Youstill…"]);
  });

  it("says the microphone is off when it is not captured, and turns it on", async () => {
    settings({}, { captureMic: false });
    await draw(<TranscriptPanel />);
    expect(text("[data-testid=transcript-hint]")).toEqual([
      "Press Start to transcribe the call audio, labelled Them. Your microphone is off, so your own words are not transcribed. Turn the microphone on",
    ]);
    await act(async () => (mounted.host.querySelector("[data-testid=mic-on]") as HTMLButtonElement).click());
    expect(transport.calls.find(([c]) => c === "settings_patch")?.[1]).toEqual({ patch: { stt: { captureMic: true, micOptIn: true } } });
    // Mixed into the call audio, the microphone is heard: the usual hint.
    settings({}, { captureMic: false, mergeSources: true });
    await draw(<TranscriptPanel />);
    expect(text("[data-testid=transcript-hint]")[0]).toContain("Your microphone is labelled You");
  });
});

describe("TranscriptPanel while the overlay is hidden", () => {
  it("draws nothing new until the overlay is shown, then everything that came meanwhile", async () => {
    settings();
    listenStore.setState({ status: status("listening"), lines: [line("a", "mic", "Before", 0)] });
    await draw(<TranscriptPanel />);
    act(() => setOverlayShown(false));
    act(() => {
      listenStore.getState().handleEvent({ type: "line", ...line("b", "system", "While hidden", 1_000) });
      listenStore.getState().handleEvent({ type: "partial", source: "mic", text: "still talking" });
    });
    expect([text("[data-part=text]"), text("[data-partial]")]).toEqual([["Before"], []]);
    act(() => setOverlayShown(true));
    expect([text("[data-part=text]"), text("[data-partial]")]).toEqual([["Before", "While hidden"], ["Youstill talking…"]]);
  });
});

describe("ListenControlBar", () => {
  it("starts through the core, shows its refusal as a fatal notice and frees the button", async () => {
    settings();
    const { overlayStore } = await import("./overlayStore");
    await draw(<ListenControlBar onAnswerNow={() => undefined} />);
    const start = mounted.host.querySelector<HTMLButtonElement>("[data-testid=listen-start]")!;
    await act(async () => start.click());
    expect(transport.calls.filter(([c]) => c === "listen_start")).toEqual([["listen_start", { opts: { conversationId: null } }]]);
    expect(overlayStore.getState().notice).toMatchObject({ message: "No speech key.", fatal: true });
    expect(start.disabled).toBe(false);
  });

  it("shows REC while recording a running session, and Answer now is off in transcription only", async () => {
    settings({ recordAudio: true, autoResponses: "transcriptionOnly" });
    listenStore.setState({ status: status("paused") });
    await draw(<ListenControlBar onAnswerNow={() => undefined} />);
    expect(text("[data-testid=rec]")).toEqual(["REC"]);
    expect(mounted.host.querySelector<HTMLButtonElement>("[data-testid=answer-now]")!.disabled).toBe(true);
    expect(text("button")).toContain("Resume");
    expect(text("[data-testid=auto-responses]")).toEqual(["Auto responses · Transcription only"]);
  });
});

describe("ShortMeetingPrompt", () => {
  it("Delete asks the core and empties the transcript", async () => {
    settings();
    listenStore.setState({ lines: [line("a", "mic", "Hi", 0)], shortMeeting: { conversationId: "c1", secs: 20 } });
    await draw(<ShortMeetingPrompt />);
    const remove = [...mounted.host.querySelectorAll("button")].find((b) => b.textContent === "Delete")!;
    await act(async () => remove.click());
    expect(transport.calls.filter(([c]) => c === "listen_decide_short")).toEqual([["listen_decide_short", { conversationId: "c1", keep: false }]]);
    expect(listenStore.getState()).toMatchObject({ lines: [], shortMeeting: null });
    expect(mounted.host.querySelector("[data-testid=short-meeting]")).toBeNull();
  });
});
