// The meeting's audio recording: played from memory, shown in its folder, deleted on request.

import { useConfirm } from "../../components/confirm";
import { useEffect, useState } from "react";
import { FolderOpen, Trash2 } from "lucide-react";
import { api } from "../../api/client";
import { ActionFailure, type ActionFailed } from "../../components/actionFailure";
import type { RecordingInfo } from "../../api/types";
import { Button } from "../../components/controls";
import { Tooltip } from "../../components/Tooltip";
import { useTranslate } from "../../i18n";
import { recordingMinutes } from "./logic";
import { useAlive } from "../../components/alive";
import { reportFailure } from "../../components/report";

export function RecordingPlayer({ conversationId }: { conversationId: string }) {
  const t = useTranslate();
  const [info, setInfo] = useState<RecordingInfo | null>(null);
  const [src, setSrc] = useState<string | null>(null);
  const [confirmDialog, confirm] = useConfirm();
  const [error, setError] = useState<ActionFailed | null>(null);

  const alive = useAlive([conversationId]);
  useEffect(() => {
    const current = alive();
    let url: string | null = null;
    api.recording.get(conversationId).then(
      (found) => {
        if (!current() || !found) return;
        setInfo(found);
        api.recording.audio(conversationId).then(
          (bytes) => {
            if (!current()) return;
            url = URL.createObjectURL(new Blob([bytes as BlobPart], { type: "audio/mp4" }));
            setSrc(url);
          },
          (e) => current() && setError({ error: e }),
        );
      },
      reportFailure,
    );
    return () => {
      if (url) URL.revokeObjectURL(url);
    };
  }, [alive, conversationId]);

  if (!info) return null;
  const remove = async () => {
    const ok = await confirm({
      title: t("Delete the recording?"),
      body: t("The meeting's audio ({n} min) is deleted from this computer. The notes and the transcript stay.", {
        n: recordingMinutes(info.durationMs),
      }),
      confirm: t("Delete the recording"),
    });
    if (ok) await erase();
  };
  // Retry deletes again: the question was already answered.
  const erase = async () => {
    setError(null);
    try {
      await api.recording.delete(conversationId);
      if (src) URL.revokeObjectURL(src);
      setSrc(null);
      setInfo(null);
    } catch (e) {
      setError({ error: e, retry: () => void erase() });
    }
  };
  const reveal = () => {
    setError(null);
    api.recording.reveal(conversationId).catch((e) => setError({ error: e, retry: reveal }));
  };
  return (
    <div className="mt-3 print:hidden" data-testid="recording">
      <div className="flex items-center gap-2 rounded-lg border border-border p-2">
        {src ? (
          <audio controls preload="metadata" src={src} className="h-9 flex-1" data-testid="recording-audio" />
        ) : (
          <div className="h-9 flex-1" />
        )}
        <Tooltip label={t("Show in folder")}>
          <Button variant="ghost" size="icon" aria-label={t("Show in folder")} onClick={reveal}>
            <FolderOpen />
          </Button>
        </Tooltip>
        {confirmDialog}
        <Tooltip label={t("Delete the recording")}>
          <Button variant="ghost" size="icon" className="text-destructive" aria-label={t("Delete the recording")} data-testid="recording-delete" onClick={() => void remove()}>
            <Trash2 />
          </Button>
        </Tooltip>
      </div>
      <p className="mt-1 text-xs text-muted-foreground" data-testid="recording-caption">
        {t("{n} min recording", { n: recordingMinutes(info.durationMs) })} ·{" "}
        {info.uploadedAt ? t("also in your web account") : t("on this computer; it goes to your web account when the meeting is uploaded")}
      </p>
      <ActionFailure failure={error} testId="recording-error" className="mt-1" compact />
    </div>
  );
}
