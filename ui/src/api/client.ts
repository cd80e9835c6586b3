// The one command client of every window: one method per core command, arguments as the command
// decodes them. It adds no time-out, retry or translation; it only notes whether the core answered (connection.ts).

import { Channel, invoke, openUrl as shellOpenUrl, revealItemInDir, appVersion as shellAppVersion } from "../ipc";
import { windowLabel as shellWindowLabel } from "../ipc";
import type * as T from "./types";
import { noteOutcome, setConnectionProbe } from "./connection";

type Args = Record<string, unknown>;

function call<R>(command: string, args: Args = {}): Promise<R> {
  return invoke<R>(command, args).then(
    (value) => {
      noteOutcome(true);
      return value;
    },
    (e) => {
      noteOutcome(false, e);
      throw e;
    },
  );
}

setConnectionProbe(() => shellAppVersion());

const settings = {
  get: () => call<T.Settings>("settings_get"),
  patch: (patch: T.SettingsPatch) => call<T.Settings>("settings_patch", { patch }),
  defaults: () => call<T.Settings>("settings_defaults"),
};

const secrets = {
  set: (key: string, value: string) => call<null>("secret_set", { key, value }),
  exists: (key: string) => call<boolean>("secret_exists", { key }),
  delete: (key: string) => call<null>("secret_delete", { key }),
};

const prompts = {
  list: () => call<T.PromptRecord[]>("prompts_list"),
  create: (input: T.PromptInput) => call<T.PromptRecord>("prompt_create", { input }),
  update: (id: string, input: T.PromptInput) => call<T.PromptRecord | null>("prompt_update", { id, input }),
  delete: (id: string) => call<null>("prompt_delete", { id }),
};

const conversations = {
  get: (id: string) => call<T.Conversation>("conversation_get", { id }),
  list: (filter: T.ConversationFilter = {}) => {
    const args: Args = {};
    if (filter.kind !== undefined) args.kind = filter.kind;
    if (filter.query !== undefined) args.query = filter.query;
    return call<T.ConversationSummary[]>("conversations_list", args);
  },
  messages: (id: string) => call<T.ChatMessage[]>("conversation_messages", { id }),
  delete: (id: string) => call<null>("conversation_delete", { id }),
  deleteAll: () => call<null>("conversations_delete_all"),
  /** What a history limit of `historyDays` would delete; nothing is deleted. */
  countOlderThan: (historyDays: number) => call<T.HistoryLimitCount>("history_limit_count", { historyDays }),
  rename: (id: string, title: string) => call<null>("conversation_rename", { id, title }),
};

const chat = {
  /** Settles once the answer has ended; the answer itself arrives on the channel, in order. */
  async send(input: T.ChatSendInput, onMessage: (event: T.ChatStreamEvent) => void): Promise<unknown> {
    const channel = new Channel<T.ChatStreamEvent>(onMessage);
    try {
      return await call("chat_send", { input, onEvent: channel });
    } finally {
      channel.close();
    }
  },
  cancel: (requestId: string) => call<boolean>("chat_cancel", { requestId }),
  keepDraft: (conversationId: string, text: string, answer: string) =>
    call<null>("chat_keep_draft", { conversationId, text, answer }),
};

const cli = {
  detect: () => call<T.CliToolInfo[]>("cli_detect"),
  codexModels: () => call<T.CodexModel[]>("cli_codex_models"),
};

const meeting = {
  get: (conversationId: string) => call<T.MeetingPage | null>("meeting_page_get", { conversationId }),
  // `force` keeps the replaced text as a version even inside the merge window (a restore).
  save: (conversationId: string, content: string, force = false) =>
    call<T.MeetingPage>("meeting_page_save", { conversationId, content, force }),
  versions: (conversationId: string) => call<T.MeetingPageVersion[]>("meeting_page_versions", { conversationId }),
  generate: (conversationId: string) => call<null>("meeting_page_generate", { conversationId }),
  exportFile: (conversationId: string) => call<string>("meeting_export", { conversationId }),
  markdown: (conversationId: string) => call<string>("meeting_markdown", { conversationId }),
  cleanTranscript: (conversationId: string) => call<null>("meeting_transcript_clean", { conversationId }),
};

const share = {
  get: (conversationId: string) => call<T.ShareInfo | null>("share_get", { conversationId }),
  publish: (conversationId: string, access: T.ShareAccess, password: string | null, includeTranscript: boolean) =>
    call<T.ShareInfo>("share_publish", { conversationId, access, password, includeTranscript }),
  revoke: (conversationId: string) => call<null>("share_revoke", { conversationId }),
  pull: (conversationId: string) => call<boolean>("share_pull", { conversationId }),
  syncStatus: (conversationId: string) => call<T.SyncStatus>("sync_status", { conversationId }),
  setKeepLocal: (conversationId: string, keep: boolean) =>
    call<T.SyncStatus>("set_keep_local", { conversationId, keep }),
  refresh: () => call<T.ShareInfo[]>("share_refresh"),
  log: () => call<T.SyncLogEntry[]>("sync_log"),
};

const account = {
  status: () => call<string | null>("account_status"),
  requestLink: (email: string) => call<null>("account_request_link", { email: email.trim() }),
  signOut: () => call<null>("account_sign_out"),
  googleUrl: () => call<string>("account_google_url"),
  uploadAll: () => call<number>("account_upload_all"),
  remoteMeetings: () => call<T.RemoteMeeting[]>("account_remote_meetings"),
  importMeeting: (slug: string) => call<string>("account_import_meeting", { slug }),
};

const app = {
  updateCheck: () => call<T.UpdateInfo | null>("update_check"),
  updateInstall: () => call<null>("update_install"),
  crashPending: () => call<T.CrashReport | null>("crash_pending"),
  crashSend: () => call<null>("crash_send"),
  crashDismiss: () => call<null>("crash_dismiss"),
};

const integrations = {
  send: (conversationId: string, target: string) =>
    call<string | null>("integration_send", { conversationId, target }),
  notionConnect: (token: string | null, database: string) =>
    call<null>("notion_connect", { token: token === null ? null : token.trim(), database: database.trim() }),
  notionDisconnect: () => call<null>("notion_disconnect"),
  webhookSetSecret: (id: string, secret: string) => call<null>("webhook_set_secret", { id, secret }),
  webhookTest: (id: string) => call<null>("webhook_test", { id }),
};

const dictation = {
  history: (limit = 100) => call<T.DictationEntry[]>("dictation_history", { limit }),
  delete: (id: string) => call<null>("dictation_delete", { id }),
  clear: () => call<null>("dictation_clear"),
  status: () => call<T.DictationStatus>("dictation_status"),
  setup: () => call<T.DictationStatus>("dictation_setup"),
  openPrivacy: () => call<null>("dictation_open_privacy"),
};

const kb = {
  add: (name: string, data: string) => call<T.KbImportResult>("kb_add", { name, data }),
  addPaths: (paths: string[]) => call<T.KbImportResult[]>("kb_add_paths", { paths }),
  list: () => call<T.KbDocument[]>("kb_list"),
  delete: (id: string) => call<null>("kb_delete", { id }),
  chunks: (docId: string) => call<[number | null, string][]>("kb_chunks", { docId }),
  search: (query: string, promptId: string | null = null) => call<T.KbHit[]>("kb_search", { query, promptId }),
  promptDocuments: (promptId: string) => call<string[]>("prompt_documents_get", { promptId }),
  setPromptDocuments: (promptId: string, docIds: string[]) =>
    call<null>("prompt_documents_set", { promptId, docIds }),
};

const permissions = {
  status: () => call<T.PermissionsStatus>("permissions_status"),
  request: (permission: T.PermissionName) => call<null>("permission_request", { permission }),
  openSettings: (permission: T.PermissionName) => call<null>("permission_open_settings", { permission }),
};

const stt = {
  checkKey: (key: string | null = null) => call<string>("stt_check_key", { key }),
};

const usage = {
  summary: () => call<T.UsageSummary>("usage_summary"),
};

const cloud = {
  status: () => call<T.CloudStatus>("cloud_status"),
};

const recording = {
  get: (id: string) => call<T.RecordingInfo | null>("recording_get", { id }),
  audio: (id: string) => call<Uint8Array>("recording_audio", { id }),
  reveal: (id: string) => call<null>("recording_reveal", { id }),
  delete: (id: string) => call<null>("recording_delete", { id }),
};

const llm = {
  prewarm: (promptId: string | null) => call<null>("llm_prewarm", { promptId }),
};

const windows = {
  state: () => call<T.WindowState>("window_state"),
  overlayResize: (width: number, height: number) =>
    call<null>("overlay_resize", { width, height: Math.ceil(height) }),
  overlayHide: () => call<null>("overlay_hide"),
  overlayShow: () => call<null>("overlay_show"),
  dashboardOpen: () => call<null>("dashboard_open"),
  dashboardClose: () => call<null>("dashboard_close"),
  dashboardToggle: () => call<null>("dashboard_toggle"),
  quit: () => call<null>("app_quit"),
  databaseState: () => call<T.DatabaseState>("database_state"),
  databaseRetry: () => call<T.DatabaseState>("database_retry"),
  /** The window has drawn the database screen: work the core held back for that paint starts. */
  databaseDrawn: () => call<null>("database_drawn"),
  print: () => call<null>("dashboard_print"),
};

const listen = {
  start: (conversationId: string | null = null) => call<T.ListenStatus>("listen_start", { opts: { conversationId } }),
  pause: () => call<T.ListenStatus>("listen_pause"),
  resume: () => call<T.ListenStatus>("listen_resume"),
  stop: () => call<null>("listen_stop"),
  decideShort: (conversationId: string, keep: boolean) => call<null>("listen_decide_short", { conversationId, keep }),
  status: () => call<T.ListenStatus>("listen_status"),
  lines: (conversationId: string) => call<T.TranscriptLine[]>("transcript_lines", { conversationId }),
  text: (conversationId: string) => call<string>("transcript_text", { conversationId }),
  inputDevices: () => call<T.AudioInputDevice[]>("audio_input_devices"),
};

const screenshot = {
  capture: () => call<T.ScreenshotImage>("screenshot_capture"),
  region: () => call<T.ScreenshotImage | null>("screenshot_region"),
};

const shortcuts = {
  apply: () => call<T.ShortcutCheck[]>("shortcuts_apply"),
  validate: (binding: string) => call<null>("shortcut_validate", { binding }),
};

export const api = {
  settings,
  secrets,
  prompts,
  conversations,
  chat,
  cli,
  meeting,
  share,
  account,
  app,
  integrations,
  dictation,
  kb,
  permissions,
  stt,
  usage,
  cloud,
  recording,
  llm,
  windows,
  listen,
  screenshot,
  shortcuts,
};

export const STT_SECRET_KEY = "stt:elevenlabs";

export function providerSecretKey(providerId: string): string {
  return `provider:${providerId}`;
}

export const FALLBACK_ERROR = "Something went wrong.";

/** True for the core's error object: a non-null object with both `code` and `message`. */
export function isAppError(value: unknown): value is { code: string; message: string } {
  return typeof value === "object" && value !== null && "code" in value && "message" in value;
}

/** The sentence to show for any rejection. */
export function errorMessage(value: unknown): string {
  if (isAppError(value)) return String(value.message);
  if (value instanceof Error) return value.message;
  if (typeof value === "string") return value;
  return FALLBACK_ERROR;
}

export function openUrl(url: string, app?: string): Promise<void> {
  if (app === undefined) return shellOpenUrl(url);
  return invoke("plugin:opener|open_url", { url, with: app });
}

export async function revealInFinder(paths: string | string[]): Promise<void> {
  for (const path of Array.isArray(paths) ? paths : [paths]) await revealItemInDir(path);
}

export function appVersion(): Promise<string> {
  return shellAppVersion();
}

let label: string | undefined;

/** The label of this window; read once, then kept. */
export function windowLabel(): string {
  label ??= shellWindowLabel();
  return label;
}
