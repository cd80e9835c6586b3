// The tools row (captures, files, library, screen context, prompt and model menus), the pending
// attachment chips and the Ask composer.

import { ArrowUp, Camera, ChevronDown, Crop, FileText, FolderOpen, LoaderCircle, MonitorCheck, Paperclip, Sparkles, Square, X } from "lucide-react";
import { forwardRef, useImperativeHandle, useRef, useState, type ClipboardEvent, type KeyboardEvent, type ReactNode } from "react";
import { api, errorMessage } from "../api/client";
import type { ImageInput } from "../api/types";
import { cx } from "../components/controls";
import { Menu, MenuDivider, MenuHeading, MenuItem, MenuPanel, MenuTrigger } from "../components/menu";
import { Tooltip } from "../components/Tooltip";
import { useTranslate } from "../i18n";
import { newId } from "../lib/helpers";
import { useSettings } from "../settings/store";
import { askRequest, ATTACHMENT_ACCEPT, CLAUDE_CODE_MODELS, isClaudeCode, modelLabel, readAttachments, withProviderModel, type Attachment } from "./attachments";
import { chatStore, useChat } from "./chatStore";
import { notify, openDashboard, overlayStore, useOverlay, type Tab } from "./overlayStore";
import { reportFailure } from "../components/report";

export const DEFAULT_PROMPT = "builtin-general";

export function askPromptId(): string {
  return useSettings.getState().settings?.ai.selectedPromptId || DEFAULT_PROMPT;
}

function addAttachments(list: Attachment[]) {
  if (list.length) overlayStore.setState((s) => ({ attachments: [...s.attachments, ...list] }));
}

export async function takeScreenshot(): Promise<ImageInput | null> {
  overlayStore.setState({ capturing: "screen" });
  try {
    const shot = await api.screenshot.capture();
    return { mime: shot.mime, data: shot.data, name: "Screenshot" };
  } catch (e) {
    notify(errorMessage(e));
    return null;
  } finally {
    overlayStore.setState({ capturing: null });
  }
}

export async function screenshotToAttachments(): Promise<void> {
  const image = await takeScreenshot();
  if (image) addAttachments([{ id: newId(), kind: "image", image }]);
}

export async function selectArea(): Promise<void> {
  overlayStore.setState({ capturing: "region" });
  try {
    const shot = await api.screenshot.region();
    if (shot) addAttachments([{ id: newId(), kind: "image", image: { mime: shot.mime, data: shot.data, name: "Selection" } }]);
  } catch (e) {
    notify(errorMessage(e));
  } finally {
    overlayStore.setState({ capturing: null });
  }
}

export async function attachFiles(files: Iterable<File>): Promise<void> {
  const { accepted, refusals } = await readAttachments(files);
  addAttachments(accepted);
  if (refusals.length) notify(refusals.join("; "));
}

/** Sends the typed question with the pending attachments; false when nothing was sent. */
export function sendAsk(text: string): boolean {
  if (chatStore.getState().ask.streaming) return false;
  const attachments = overlayStore.getState().attachments;
  const request = askRequest(text, attachments);
  if (!request) return false;
  overlayStore.setState({ attachments: [] });
  void chatStore.getState().send("ask", request.question, {
    images: request.images,
    context: request.context,
    label: request.label,
    promptId: askPromptId(),
  });
  return true;
}

function ToolButton({ label, onClick, busy, disabled, active, children }: { label: string; onClick: () => void; busy?: boolean; disabled?: boolean; active?: boolean; children: ReactNode }) {
  return (
    <Tooltip label={label}>
      <button
        type="button"
        aria-label={label}
        onClick={onClick}
        disabled={busy || disabled}
        className={cx(
          "flex size-7 items-center justify-center rounded-full text-overlay-muted hover:bg-overlay-chip hover:text-overlay-fg disabled:opacity-50 [&_svg]:size-3.5",
          active && "bg-emerald-500/20 text-emerald-300",
        )}
      >
        {busy ? <LoaderCircle className="animate-spin" /> : children}
      </button>
    </Tooltip>
  );
}

export function ToolsRow({ tab, onPickFiles, listenPromptId, onListenPrompt }: { tab: Tab; onPickFiles: () => void; listenPromptId?: string; onListenPrompt?: (id: string) => void }) {
  const t = useTranslate();
  const capturing = useOverlay((s) => s.capturing);
  const prompts = useOverlay((s) => s.prompts);
  const settings = useSettings((s) => s.settings);
  const patch = (p: Parameters<ReturnType<typeof useSettings.getState>["patch"]>[0]) =>
    void useSettings.getState().patch(p).catch((e) => notify(errorMessage(e)));

  const currentPrompt = tab === "ask" ? settings?.ai.selectedPromptId || DEFAULT_PROMPT : listenPromptId || DEFAULT_PROMPT;
  const promptName = prompts.find((p) => p.id === currentPrompt)?.name ?? "General";
  const providers = settings?.ai.providers ?? [];
  const chosen = providers.find((p) => p.id === settings?.ai.chatProviderId) ?? null;
  const screenContext = settings?.listen.screenContext ?? false;

  const choosePrompt = (id: string) => {
    if (tab === "ask") patch({ ai: { selectedPromptId: id } });
    else if (onListenPrompt) onListenPrompt(id);
    else patch({ listen: { promptId: id, promptPinned: true } });
  };

  return (
    <div className="flex items-center gap-1 border-t border-overlay-border px-3 py-1.5">
      <div className="flex items-center gap-0.5 rounded-full bg-overlay-chip/50 p-0.5">
        <ToolButton label={t("Screenshot")} busy={capturing === "screen"} onClick={() => void screenshotToAttachments()}>
          <Camera />
        </ToolButton>
        <ToolButton label={t("Select an area")} busy={capturing === "region"} onClick={() => void selectArea()}>
          <Crop />
        </ToolButton>
        <ToolButton label={t("Attach an image or text file")} onClick={onPickFiles}>
          <Paperclip />
        </ToolButton>
        <ToolButton label={t("Library: documents the assistant can quote")} onClick={() => void openDashboard("/library")}>
          <FolderOpen />
        </ToolButton>
        {tab === "listen" && (
          <ToolButton
            label={
              screenContext
                ? t("Screen in context: on. The text on your screen is read on this computer every 20 seconds and joins the answers.")
                : t("Screen in context: off. Turn on to let answers see the text on your screen.")
            }
            active={screenContext}
            onClick={() => patch({ listen: { screenContext: !screenContext } })}
          >
            <MonitorCheck />
          </ToolButton>
        )}
      </div>
      <span className="flex-1" />
      <Menu>
        <MenuTrigger asChild>
          <button type="button" className="flex max-w-44 items-center gap-1 rounded-md px-2 py-1 text-[12px] text-overlay-muted hover:bg-overlay-chip hover:text-overlay-fg [&_svg]:size-3.5" data-testid="prompt-menu">
            <Sparkles />
            <span className="truncate">{t(promptName)}</span>
            <ChevronDown />
          </button>
        </MenuTrigger>
        <MenuPanel>
          <MenuHeading>{t("System prompt")}</MenuHeading>
          {prompts.map((p) => (
            <MenuItem key={p.id} checked={p.id === currentPrompt} onSelect={() => choosePrompt(p.id)}>
              {t(p.name)}
            </MenuItem>
          ))}
          <MenuDivider />
          <MenuItem onSelect={() => void openDashboard("/prompts")}>{t("Edit prompts…")}</MenuItem>
        </MenuPanel>
      </Menu>
      <Menu>
        <MenuTrigger asChild>
          <button type="button" className="flex max-w-52 items-center gap-1 rounded-md px-2 py-1 font-mono text-[11px] text-overlay-muted hover:bg-overlay-chip hover:text-overlay-fg [&_svg]:size-3.5" data-testid="model-menu">
            <span className="truncate">{modelLabel(chosen) ?? t("No model")}</span>
            <ChevronDown />
          </button>
        </MenuTrigger>
        <MenuPanel>
          <MenuHeading>{t("Model")}</MenuHeading>
          {providers.length === 0 && <MenuItem onSelect={() => void openDashboard("/providers")}>{t("Connect a provider…")}</MenuItem>}
          {providers.map((p) => (
            <MenuItem
              key={p.id}
              checked={p.id === settings?.ai.chatProviderId}
              description={p.kind === "cli" ? t("Local CLI") : p.kind === "tolvarin" ? t("No key needed") : p.baseUrl}
              onSelect={() => patch({ ai: { chatProviderId: p.id } })}
            >
              {modelLabel(p)}
            </MenuItem>
          ))}
          {chosen && isClaudeCode(chosen) && (
            <>
              <MenuDivider />
              <MenuHeading>{t("Claude Code model")}</MenuHeading>
              {CLAUDE_CODE_MODELS.map((m) => (
                <MenuItem
                  key={m.id || "default"}
                  checked={chosen.model.trim() === m.id}
                  description={t(m.hint)}
                  onSelect={() => patch({ ai: { providers: withProviderModel(providers, chosen.id, m.id) } })}
                >
                  {m.id ? m.label : t(m.label)}
                </MenuItem>
              ))}
            </>
          )}
          <MenuDivider />
          <MenuItem onSelect={() => void openDashboard("/providers")}>{t("All providers…")}</MenuItem>
        </MenuPanel>
      </Menu>
    </div>
  );
}

export function AttachmentChips() {
  const t = useTranslate();
  const attachments = useOverlay((s) => s.attachments);
  if (!attachments.length) return null;
  const remove = (id: string) => overlayStore.setState((s) => ({ attachments: s.attachments.filter((a) => a.id !== id) }));
  return (
    <div className="flex flex-wrap gap-1.5 px-3 pb-1.5" data-testid="attachments">
      {attachments.map((a) => (
        <div key={a.id} className="flex h-9 max-w-56 items-center gap-2 rounded-lg bg-overlay-chip pr-1 pl-1 text-[12px]">
          {a.kind === "image" ? (
            <img src={`data:${a.image.mime};base64,${a.image.data}`} alt="" className="h-7 w-10 rounded object-cover" />
          ) : (
            <FileText className="size-4 text-overlay-muted" />
          )}
          <span className={cx("min-w-0 truncate", a.kind === "image" && !a.image.name && "text-overlay-muted")}>
            {a.kind === "image" ? a.image.name || t("Image") : a.name}
          </span>
          <button type="button" aria-label={t("Remove")} onClick={() => remove(a.id)} className="rounded p-0.5 text-overlay-muted hover:text-overlay-fg [&_svg]:size-3">
            <X />
          </button>
        </div>
      ))}
    </div>
  );
}

export interface ComposerHandle {
  focus(): void;
  text(): string;
  clear(): void;
}

export const Composer = forwardRef<ComposerHandle>(function Composer(_props, ref) {
  const t = useTranslate();
  const [text, setText] = useState("");
  const area = useRef<HTMLTextAreaElement>(null);
  const streaming = useChat((s) => s.ask.streaming);
  const pending = useOverlay((s) => s.attachments.length);
  const hasProvider = useSettings((s) => !!s.settings?.ai.chatProviderId);

  useImperativeHandle(ref, () => ({
    focus: () => area.current?.focus(),
    text: () => area.current?.value ?? "",
    clear: () => setText(""),
  }));

  const grow = (el: HTMLTextAreaElement) => {
    el.style.height = "auto";
    el.style.height = `${Math.min(el.scrollHeight, 144)}px`;
  };

  const submit = () => {
    if (sendAsk(text)) {
      setText("");
      requestAnimationFrame(() => area.current && grow(area.current));
    }
  };

  const onKeyDown = (e: KeyboardEvent<HTMLTextAreaElement>) => {
    if (e.key === "Enter" && !e.shiftKey && !e.nativeEvent.isComposing) {
      e.preventDefault();
      submit();
    } else if (e.key === "Escape") {
      e.preventDefault();
      if (text) setText("");
      else void api.windows.overlayHide().catch(reportFailure);
    }
  };

  const onPaste = (e: ClipboardEvent<HTMLTextAreaElement>) => {
    const files = Array.from(e.clipboardData?.files ?? []);
    if (!files.length) return;
    e.preventDefault();
    void attachFiles(files);
  };

  return (
    <div className="px-3 pb-2">
      <div className="flex items-end gap-2 rounded-xl border border-overlay-border bg-overlay-chip/40 px-3 py-1.5 focus-within:border-white/30">
        <textarea
          ref={area}
          rows={1}
          spellCheck={false}
          value={text}
          data-testid="composer"
          placeholder={hasProvider ? t("Ask anything, or paste a screenshot…") : t("Connect an AI provider in settings to start")}
          onChange={(e) => {
            setText(e.target.value);
            grow(e.target);
          }}
          onKeyDown={onKeyDown}
          onPaste={onPaste}
          className="max-h-36 min-h-[22px] flex-1 resize-none overflow-y-auto bg-transparent text-[14px] leading-[22px] text-overlay-fg outline-none placeholder:text-overlay-muted"
        />
        {streaming ? (
          <Tooltip label={t("Stop")}>
            <button type="button" aria-label={t("Stop")} onClick={() => chatStore.getState().cancel("ask")} className="flex size-7 items-center justify-center rounded-full bg-overlay-fg text-black [&_svg]:size-3">
              <Square />
            </button>
          </Tooltip>
        ) : (
          <Tooltip label={t("Send (Enter)")}>
            <button
              type="button"
              aria-label={t("Send")}
              disabled={!text.trim() && !pending}
              onClick={submit}
              className="flex size-7 items-center justify-center rounded-full bg-overlay-fg text-black disabled:opacity-40 [&_svg]:size-4"
            >
              <ArrowUp />
            </button>
          </Tooltip>
        )}
      </div>
    </div>
  );
});

export { ATTACHMENT_ACCEPT };
