// Saves the edits of one notes editor after a quiet time, one save at a time: a second save sent
// while the first is on its way could land first and leave the older text stored while the
// baseline already holds the newer one, which would then never be sent.

import type { MeetingPage } from "../../../api/types";
import { reportFailure } from "../../../components/report";

export const NOTES_SAVE_DELAY = 800;

export interface NotesSaverOptions {
  /** The editor's Markdown export of this moment; read only while the editor exists. */
  read(): string;
  save(text: string): Promise<MeetingPage>;
  onSaving(saving: boolean): void;
  onPage(page: MeetingPage): void;
  /** The editor's text is not stored: the failure of the last save, or null once a save stores it.
   *  Without it a failure is reported to the window's notice. */
  onUnsaved?(failure: unknown): void;
}

export class NotesSaver {
  /** The trimmed Markdown last known to be stored. */
  baseline: string;
  private timer: ReturnType<typeof setTimeout> | null = null;
  private running: Promise<boolean> | null = null;
  /** The newest export taken while a save was on its way; sent after its answer. */
  private waiting: string | null = null;
  private gone = false;
  private savedSomething = false;

  constructor(
    private readonly options: NotesSaverOptions,
    baseline: string,
  ) {
    this.baseline = baseline.trim();
  }

  /** A change waits for its timer, or a save runs. */
  get pending(): boolean {
    return this.timer !== null || this.running !== null;
  }

  /** A change of the document: the quiet time starts again. */
  changed(): void {
    if (this.gone) return;
    this.cancelTimer();
    this.timer = setTimeout(() => {
      this.timer = null;
      void this.send(this.options.read());
    }, NOTES_SAVE_DELAY);
  }

  /** Sends a pending change at once and resolves when no save runs or waits; true when this
   *  call's round stored any text. */
  flush(): Promise<boolean> {
    const pending = this.timer !== null;
    this.cancelTimer();
    if (!pending && !this.running) return Promise.resolve(false);
    return this.send(this.options.read());
  }

  /** Sends the editor's text again after a failed save. */
  retry(): Promise<boolean> {
    this.cancelTimer();
    return this.send(this.options.read());
  }

  /** The editor goes away: its pending change is saved at once, and nothing is read after. */
  dispose(): Promise<boolean> {
    const done = this.flush();
    this.gone = true;
    return done;
  }

  private cancelTimer(): void {
    if (this.timer !== null) clearTimeout(this.timer);
    this.timer = null;
  }

  private send(raw: string): Promise<boolean> {
    const text = raw.trim();
    if (this.running) {
      this.waiting = text;
      return this.running;
    }
    if (text === this.baseline) return Promise.resolve(false);
    this.savedSomething = false;
    this.options.onSaving(true);
    this.running = this.loop(text);
    return this.running;
  }

  private async loop(first: string): Promise<boolean> {
    let next: string | null = first;
    try {
      while (next !== null) {
        try {
          const page = await this.options.save(next);
          this.baseline = next;
          this.savedSomething = true;
          this.options.onPage(page);
          this.options.onUnsaved?.(null);
        } catch (e) {
          // The baseline stays, so the next change (or a retry) sends the whole text again.
          if (this.options.onUnsaved) this.options.onUnsaved(e);
          else reportFailure(e);
        }
        next = this.waiting;
        this.waiting = null;
        if (next === this.baseline) next = null;
      }
      return this.savedSomething;
    } finally {
      this.running = null;
      this.options.onSaving(false);
    }
  }
}
