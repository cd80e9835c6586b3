// The meeting page's toolbar: back to the list, copy, export, print, e-mail, share, send and delete.

import { useNavigate } from "react-router";
import { ArrowLeft, Copy, Download, Mail, Printer, Trash2 } from "lucide-react";
import { api, openUrl } from "../../api/client";
import type { ActionFailed } from "../../components/actionFailure";
import { useAlive } from "../../components/alive";
import type { ConfirmRequest } from "../../components/confirm";
import { Button } from "../../components/controls";
import { reportFailure } from "../../components/report";
import { Tooltip } from "../../components/Tooltip";
import { useTranslate } from "../../i18n";
import { mailtoUrl, SEND_NOTICE_MS, shortPath } from "./logic";
import { SendMenu } from "./SendMenu";
import { SharePopover } from "./SharePopover";
import type { Notify } from "./useMeeting";

/** Starts the clipboard write inside the click (WebKitGTK refuses one made later) with the text still on its way. */
function writeClipboard(text: Promise<string>): Promise<void> {
  if (typeof ClipboardItem !== "undefined" && navigator.clipboard?.write) {
    const blob = text.then((s) => new Blob([s], { type: "text/plain" }));
    return navigator.clipboard.write([new ClipboardItem({ "text/plain": blob })]);
  }
  return text.then((s) => navigator.clipboard.writeText(s));
}

export function MeetingToolbar({
  id,
  title,
  notes,
  hasTranscript,
  notify,
  onError,
  confirm,
  forPrint,
}: {
  id: string;
  title: string;
  notes: string;
  hasTranscript: boolean;
  notify: Notify;
  /** A failed action, or null when one starts again. */
  onError: (failure: ActionFailed | null) => void;
  confirm: (request: ConfirmRequest) => Promise<boolean>;
  /** Draws the whole transcript before the print dialog takes the page. */
  forPrint: () => void;
}) {
  const t = useTranslate();
  const navigate = useNavigate();
  const alive = useAlive();
  const hasNotes = notes.trim() !== "";

  const copy = () => {
    const current = alive();
    writeClipboard(api.meeting.markdown(id)).then(() => current() && notify({ text: "Copied as Markdown." }), reportFailure);
  };

  const exportFile = async () => {
    onError(null);
    try {
      const path = await api.meeting.exportFile(id);
      notify({ text: "Saved to {path}", values: { path: shortPath(path) }, path });
    } catch (e) {
      onError({ error: e, retry: () => void exportFile() });
    }
  };

  const print = () => {
    forPrint();
    api.windows.print().catch(reportFailure);
  };

  const email = () => {
    void openUrl(mailtoUrl(title, notes, t("Meeting notes"))).catch(reportFailure);
  };

  // Retry deletes again: the question was already answered.
  const erase = async () => {
    const current = alive();
    onError(null);
    try {
      await api.conversations.delete(id);
      if (current()) navigate("/conversations");
    } catch (e) {
      if (current()) onError({ error: e, retry: () => void erase() });
    }
  };

  const remove = async () => {
    const ok = await confirm({
      title: t("Delete this meeting?"),
      body: t("“{title}” with its notes, transcript, answers and recording is deleted from this computer. This cannot be undone.", {
        title: title || t("Meeting"),
      }),
      confirm: t("Delete meeting"),
    });
    if (ok) await erase();
  };

  // Wraps onto a second line when the language's labels do not fit the window's width.
  return (
    <div className="mb-4 flex flex-wrap items-center gap-1 print:hidden" data-testid="meeting-toolbar">
      <Button variant="ghost" size="sm" onClick={() => navigate("/conversations")}>
        <ArrowLeft />
        {t("All conversations")}
      </Button>
      <div className="ml-auto flex flex-wrap items-center justify-end gap-1">
        <Tooltip label={t("Copy notes and transcript as Markdown")}>
          <Button variant="ghost" size="sm" data-testid="meeting-copy" onClick={copy}>
            <Copy />
            {t("Copy")}
          </Button>
        </Tooltip>
        <Tooltip label={t("Save a Markdown file to Downloads")}>
          <Button variant="ghost" size="sm" data-testid="meeting-export" onClick={() => void exportFile()}>
            <Download />
            {t("Export")}
          </Button>
        </Tooltip>
        <Tooltip label={t("Print or save as PDF")}>
          <Button variant="ghost" size="sm" data-testid="meeting-print" onClick={print}>
            <Printer />
            {t("PDF")}
          </Button>
        </Tooltip>
        <Tooltip label={t("Send the notes by email")}>
          <span>
            <Button variant="ghost" size="sm" data-testid="meeting-email" disabled={!hasNotes} onClick={email}>
              <Mail />
              {t("Email")}
            </Button>
          </span>
        </Tooltip>
        <SharePopover conversationId={id} hasNotes={hasNotes} hasTranscript={hasTranscript} />
        <SendMenu
          conversationId={id}
          disabled={!hasNotes}
          onSent={(text, values, url) => notify({ text, values, url: url ?? undefined }, SEND_NOTICE_MS)}
          onError={onError}
          onSetUp={() => navigate("/integrations")}
        />
        <Button
          variant="ghost"
          size="icon"
          className="text-destructive"
          aria-label={t("Delete meeting")}
          data-testid="meeting-delete"
          onClick={() => void remove()}
        >
          <Trash2 />
        </Button>
      </div>
    </div>
  );
}
