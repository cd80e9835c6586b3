// Records exchanged with the core, as the commands answer them (camelCase, times in ms unless noted).

export type ThemeChoice = "system" | "light" | "dark";
export type LanguageSetting = "system" | "en" | "ru" | "es";

export interface ProviderConfig {
  id: string;
  name: string;
  kind: "openAiCompatible" | "anthropic" | "cli" | "tolvarin";
  baseUrl: string | null;
  model: string;
  cliTool: string | null;
  supportsImages: boolean;
  headers: [string, string][];
  reasoningEffort: string | null;
  priceInputPerMtok: number | null;
  priceOutputPerMtok: number | null;
}

export interface QuickActionConfig {
  id: string;
  label: string;
  instruction: string;
  labelFromRemark: boolean;
}

export interface WebhookConfig {
  id: string;
  name: string;
  url: string;
  enabled: boolean;
  auto: boolean;
  includeTranscript: boolean;
}

export interface NotionSettings {
  enabled: boolean;
  auto: boolean;
  databaseId: string | null;
  databaseTitle: string | null;
  includeTranscript: boolean;
}

export interface Settings {
  appearance: {
    theme: ThemeChoice;
    opacity: number;
    overlaySize: "s" | "m" | "l" | "xl" | "full";
    language: LanguageSetting;
    overlayMinimal: boolean;
    minimalText: "white" | "black";
  };
  behavior: {
    hideAppIcon: boolean;
    alwaysOnTop: boolean;
    launchAtLogin: boolean;
    startHidden: boolean;
    meetingDetection: boolean;
    showTooltips: boolean;
    followCursorScreen: boolean;
    historyDays: number | null;
  };
  ai: {
    providers: ProviderConfig[];
    chatProviderId: string | null;
    fastProviderId: string | null;
    selectedPromptId: string | null;
    responseLanguage: string | null;
    responseLength: "short" | "balanced" | "detailed";
  };
  stt: {
    provider: "elevenlabs" | "tolvarin";
    languageCode: string | null;
    micDevice: string | null;
    captureMic: boolean;
    micOptIn: boolean;
    mergeSources: boolean;
    captureSystem: boolean;
    pricePerHour: number | null;
    diarize: boolean;
    keyterms: string[];
  };
  listen: {
    autoResponses: "onQuestions" | "afterPause" | "off" | "transcriptionOnly";
    silenceSecs: number;
    minIntervalSecs: number;
    prepareAhead: boolean;
    promptId: string | null;
    promptPinned: boolean;
    autoSummary: boolean;
    cleanTranscript: boolean;
    quickActions: QuickActionConfig[];
    quickActionsByPrompt: Record<string, QuickActionConfig[]>;
    translateTo: string | null;
    screenContext: boolean;
    recordAudio: boolean;
    offeredActions: string[];
  };
  dictation: {
    enabled: boolean;
    trigger: "shortcut" | "middleMouse";
    style: "asIs" | "clean" | "email" | "code";
    output: "paste" | "clipboard";
    languageCode: string | null;
  };
  costs: { monthlyBudgetUsd: number | null };
  server: { url: string; autoUpload: boolean; crashReports: boolean; timings: boolean };
  shortcuts: {
    toggleOverlay: string;
    toggleDashboard: string;
    focusInput: string;
    screenshot: string;
    toggleListen: string;
    pushToTalk: string;
    answerNow: string;
    moveOverlayModifier: string;
  };
  overlayPosition: [number, number] | null;
  onboardingDone: boolean;
  integrations: { webhooks: WebhookConfig[]; notion: NotionSettings };
}

/** A settings patch: only what changes, nested by section. Lists are always sent whole. */
export type SettingsPatch = {
  [K in keyof Settings]?: Settings[K] extends unknown[] | null
    ? Settings[K]
    : Settings[K] extends object
      ? { [P in keyof Settings[K]]?: Settings[K][P] }
      : Settings[K];
};

export interface PromptRecord {
  id: string;
  name: string;
  content: string;
  isBuiltin: boolean;
  listenMode: boolean;
  sortOrder: number;
  createdAt: number;
  updatedAt: number;
}
export interface PromptInput {
  name: string;
  content: string;
  listenMode: boolean;
}

export type ConversationKind = "ask" | "listen";
export interface Conversation {
  id: string;
  kind: ConversationKind;
  title: string;
  providerId: string | null;
  model: string | null;
  cliSessionId: string | null;
  createdAt: number;
  updatedAt: number;
}
export interface ConversationSummary extends Conversation {
  messageCount: number;
  preview: string;
  matchLine: string | null;
}
export interface ConversationFilter {
  kind?: ConversationKind;
  query?: string;
}
export interface AttachmentMeta {
  kind: string;
  name: string;
  mime: string;
}
export interface ChatMessage {
  id: string;
  conversationId: string;
  role: "user" | "assistant" | "system";
  content: string;
  attachments: AttachmentMeta[];
  createdAt: number;
}

export interface ImageInput {
  mime: string;
  data: string;
  name?: string;
}
export interface ChatSendInput {
  requestId: string;
  conversationId: string | null;
  kind?: ConversationKind;
  text: string;
  images?: ImageInput[];
  context?: string | null;
  promptId?: string | null;
  draft?: boolean;
  providerId?: string | null;
  ephemeral?: boolean;
}
export interface KbHit {
  docId: string;
  name: string;
  page: number | null;
  snippet: string;
}
export type ChatStreamEvent =
  | { type: "started"; conversationId: string }
  | { type: "sources"; items: KbHit[] }
  | { type: "delta"; text: string }
  | { type: "meta"; model: string }
  | { type: "done"; text: string }
  | { type: "error"; message: string };

export interface CliToolInfo {
  id: "claude" | "gemini" | "codex" | "qwen" | "ollama";
  name: string;
  path: string | null;
  suggestedModels: string[];
  supportsImages: boolean;
}
export interface CodexModel {
  id: string;
  label: string;
  isDefault: boolean;
  efforts: string[];
}

export type MeetingPageStatus = "pending" | "ready" | "failed" | "skipped";
export interface MeetingPage {
  conversationId: string;
  status: MeetingPageStatus;
  contentMd: string;
  error: string | null;
  model: string | null;
  generatedAt: number | null;
  updatedAt: number;
}
export interface MeetingPageVersion {
  id: number;
  contentMd: string;
  createdAt: number;
}

export type ShareAccess = "link" | "password" | "private";
export interface ShareInfo {
  conversationId: string;
  slug: string;
  url: string;
  access: ShareAccess;
  includeTranscript: boolean;
  publishedAt: number;
  updatedAt: number;
  views: number;
}
export type SyncStateName = "off" | "queued" | "local" | "shared" | "uploaded";
export interface SyncStatus {
  state: SyncStateName;
  updatedAt: number | null;
}
export interface SyncLogEntry {
  id: number;
  createdAt: number;
  action: "publish" | "recording" | "revoke" | "notion" | "webhook" | "timings";
  conversationId: string | null;
  title: string;
  bytes: number;
  ok: boolean;
  error: string | null;
}
export interface RemoteMeeting {
  slug: string;
  title: string;
  /** Seconds since the epoch. */
  updatedAt: number;
  localId: string | null;
}

export interface UpdateInfo {
  version: string;
  current: string;
  notes: string | null;
  /** The installed copy is not the user's to replace: its package manager brings the update. */
  packageManaged?: boolean;
}
export interface CrashReport {
  version: string;
  os: string;
  kind: "panic" | "native";
  message: string;
  location: string;
  backtrace: string;
  /** Seconds since the epoch. */
  at: number;
}

export interface DictationEntry {
  id: string;
  raw: string;
  formatted: string;
  style: string;
  durationMs: number;
  createdAt: number;
}
export interface DictationStatus {
  accessibility: boolean;
  mouseHook: boolean;
  enabled: boolean;
}
export type DictationState =
  | { phase: "recording"; level: number; elapsedMs: number }
  | { phase: "processing" }
  | { phase: "done"; text: string; pasted: boolean }
  // A short press sends null; older cores left the field out.
  | { phase: "cancelled"; reason?: string | null }
  | { phase: "error"; message: string };

export interface KbDocument {
  id: string;
  name: string;
  kind: string;
  size: number;
  pages: number | null;
  chunkCount: number;
  charCount: number;
  createdAt: number;
}
export interface KbImportResult {
  name: string;
  document: KbDocument | null;
  error: string | null;
}

export type PermissionName = "microphone" | "screenRecording" | "accessibility";
export type PermissionState = "granted" | "denied" | "notAsked";
export type PermissionsStatus = Record<PermissionName, PermissionState>;

export interface UsageRow {
  category: "answers" | "recognition" | "dictation" | "notes";
  provider: string;
  model: string;
  requests: number;
  inputTokens: number;
  outputTokens: number;
  audioMs: number;
  billedUsd: number;
  estimatedUsd: number;
  subscriptionUsd: number;
  unpriced: number;
}
export interface UsageSummary {
  monthStart: number;
  budgetUsd: number | null;
  billedUsd: number;
  rows: UsageRow[];
}

export interface CloudUsage {
  plan: string;
  /** Seconds since the epoch. */
  periodEnd: number;
  llmUsedUsd: number;
  llmAllowanceUsd: number;
  sttUsedSeconds: number;
  sttAllowanceSeconds: number;
  claude: boolean;
  speech: boolean;
}
export interface CloudModel {
  id: string;
  label: string;
  available: boolean;
}
export interface CloudModels {
  models: CloudModel[];
  defaults: unknown;
}
export interface CloudStatus {
  signedIn: boolean;
  available: boolean;
  usage: CloudUsage | null;
  models: CloudModels | null;
}

export interface RecordingInfo {
  conversationId: string;
  durationMs: number;
  bytes: number;
  updatedAt: number;
  uploadedAt: number | null;
}

export interface WindowState {
  overlayVisible: boolean;
  dashboardVisible: boolean;
}

export type ListenPhase = "idle" | "starting" | "listening" | "paused" | "stopping";
export interface ListenStatus {
  phase: ListenPhase;
  conversationId: string | null;
  startedAt: number | null;
  elapsedSecs: number;
  sources: ("mic" | "system")[];
}
export interface Fix {
  from: string;
  to: string;
}
export interface TranscriptLine {
  id: string;
  conversationId: string;
  source: "mic" | "system";
  speaker: string;
  text: string;
  offsetMs: number;
  createdAt: number;
  cleanText: string | null;
  fixes: Fix[];
  doubtful: string[];
  speakerN: number | null;
}
export type ListenEvent =
  | ({ type: "status" } & ListenStatus)
  | ({ type: "line" } & Omit<TranscriptLine, "fixes">)
  | { type: "partial"; source: "mic" | "system"; text: string }
  | { type: "doubt"; lineId: string; words: string[] }
  /** `earlier`: the levels measured before this one, oldest first, as [mic, system]. */
  | { type: "level"; mic: number; system: number; earlier?: [number, number][] }
  | { type: "notice"; message: string; fatal: boolean }
  | { type: "shortMeeting"; conversationId: string; secs: number };
export interface AudioInputDevice {
  name: string;
  isDefault: boolean;
}

export interface ScreenshotImage {
  mime: string;
  data: string;
  width: number;
  height: number;
  bytes: number;
}
export type ShortcutAction =
  | "toggle_overlay"
  | "toggle_dashboard"
  | "focus_input"
  | "screenshot"
  | "toggle_listen"
  | "push_to_talk"
  | "answer_now"
  | "move_up"
  | "move_down"
  | "move_left"
  | "move_right";
export interface ShortcutCheck {
  action: ShortcutAction;
  binding: string;
  registered: boolean;
  error: string | null;
}

/** What a history limit would delete at its next pass. */
export interface HistoryLimitCount {
  conversations: number;
  meetings: number;
  dictations: number;
}

/** Whether the core's database can be used yet ("database:state", `database_state`). */
export interface DatabaseState {
  phase: "opening" | "ready" | "failed";
  /** Opening: another program holds the database and the core waits for it. */
  waiting: boolean;
  /** Opening: the stored rows whose search index an upgrade rebuilds (0: none). */
  rebuildingRows: number;
  /** Opening: how many of those rows are indexed so far. */
  rebuiltRows: number;
  /** Opening: the seconds the rest should take at the pace so far; null while the core cannot tell. */
  secondsLeft: number | null;
  /** Failed: "locked", "full", "readOnly", "corrupt" or "other". */
  reason: string | null;
  /** Failed: the sentence to show (a translation key). */
  message: string | null;
  /** Failed: the engine's or the system's own words. */
  detail: string | null;
  file: string;
  /** Counts the core's changes: answers and events may arrive out of order, the higher one is newer. */
  revision: number;
}
