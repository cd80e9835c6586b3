// Earlier texts of the notes, newest first, with a preview and a restore.

import { useRef, useState } from "react";
import type { MeetingPageVersion } from "../../../api/types";
import { Button, cx } from "../../../components/controls";
import { MarkdownView } from "../../../components/MarkdownView";
import { useFocusTrap } from "../../../components/focusTrap";
import { useTranslate } from "../../../i18n";
import { dayLabel, plainPreview, timeLabel } from "../../../lib/helpers";
import { reportFailure } from "../../../components/report";

export const VERSION_PREVIEW_CHARS = 60;

export interface VersionsDialogProps {
  versions: MeetingPageVersion[];
  selected: MeetingPageVersion | null;
  onSelect(version: MeetingPageVersion): void;
  onClose(): void;
  /** Resolves when the restore is done; a rejection leaves the dialog open. */
  onRestore(version: MeetingPageVersion): Promise<void>;
}

export function VersionsDialog({ versions, selected, onSelect, onClose, onRestore }: VersionsDialogProps) {
  const t = useTranslate();
  const [restoring, setRestoring] = useState(false);
  const dialog = useRef<HTMLDivElement>(null);
  useFocusTrap(dialog, onClose);
  const restore = async (version: MeetingPageVersion) => {
    setRestoring(true);
    try {
      await onRestore(version);
    } catch (e) {
      // The dialog stays open and the notes as they are.
      reportFailure(e);
    } finally {
      setRestoring(false);
    }
  };
  return (
    <div
      className="fixed inset-0 z-50 flex items-center justify-center bg-black/40 p-6 print:hidden"
      data-testid="versions-backdrop"
      onClick={(event) => {
        if (event.target === event.currentTarget) onClose();
      }}
    >
      <div
        ref={dialog}
        role="dialog"
        aria-modal="true"
        aria-label={t("Earlier versions")}
        className="flex h-[min(560px,85vh)] w-[min(880px,100%)] overflow-hidden rounded-xl border border-border bg-background shadow-xl"
      >
        <div className="flex w-64 shrink-0 flex-col border-r border-border">
          <h2 className="px-4 pt-4 pb-2 text-sm font-semibold">{t("Earlier versions")}</h2>
          <div className="min-h-0 flex-1 overflow-y-auto px-2 pb-2">
            {versions.length === 0 ? (
              <p className="px-2 py-1 text-xs text-muted-foreground">{t("No earlier versions yet.")}</p>
            ) : (
              versions.map((version) => (
                <button
                  key={version.id}
                  type="button"
                  data-version={version.id}
                  aria-pressed={selected?.id === version.id}
                  onClick={() => onSelect(version)}
                  className={cx(
                    "mb-1 block w-full rounded-md px-2 py-1.5 text-left hover:bg-muted",
                    selected?.id === version.id && "bg-accent text-accent-foreground hover:bg-accent",
                  )}
                >
                  <span className="block text-xs font-medium">
                    {dayLabel(version.createdAt)}, {timeLabel(version.createdAt)}
                  </span>
                  <span className="block truncate text-xs text-muted-foreground">
                    {plainPreview(version.contentMd, VERSION_PREVIEW_CHARS)}
                  </span>
                </button>
              ))
            )}
          </div>
        </div>
        <div className="flex min-w-0 flex-1 flex-col">
          {selected ? (
            <>
              <div className="min-h-0 flex-1 overflow-y-auto p-4" tabIndex={0} role="region" aria-label={t("Preview")}>
                <MarkdownView text={selected.contentMd} />
              </div>
              <div className="flex justify-end gap-2 border-t border-border p-3">
                <Button variant="outline" size="sm" onClick={onClose}>
                  {t("Close")}
                </Button>
                <Button size="sm" disabled={restoring} onClick={() => void restore(selected)}>
                  {t("Restore this version")}
                </Button>
              </div>
            </>
          ) : (
            <p className="m-auto text-sm text-muted-foreground">{t("Pick a version to preview it.")}</p>
          )}
        </div>
      </div>
    </div>
  );
}
