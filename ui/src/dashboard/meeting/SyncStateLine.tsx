// Where the meeting's upload stands, asked again every few seconds while the line is shown.

import { useEffect, useState } from "react";
import { Cloud, CloudOff, Loader2 } from "lucide-react";
import { api } from "../../api/client";
import { ActionFailure, type ActionFailed } from "../../components/actionFailure";
import type { SyncStatus } from "../../api/types";
import { currentLocaleTag, useTranslate } from "../../i18n";
import { SYNC_POLL_MS } from "./logic";
import { useAlive } from "../../components/alive";
import { ignore } from "../../components/report";

export function shortDateTime(ms: number): string {
  return new Intl.DateTimeFormat(currentLocaleTag(), { day: "numeric", month: "short", hour: "2-digit", minute: "2-digit" }).format(
    new Date(ms),
  );
}

export function SyncStateLine({ conversationId }: { conversationId: string }) {
  const t = useTranslate();
  const [status, setStatus] = useState<SyncStatus | null>(null);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<ActionFailed | null>(null);

  const alive = useAlive([conversationId]);
  useEffect(() => {
    const current = alive();
    const ask = () =>
      api.share.syncStatus(conversationId).then(
        (found) => current() && setStatus(found),
        ignore("the next poll asks again"),
      );
    ask();
    const timer = setInterval(ask, SYNC_POLL_MS);
    return () => clearInterval(timer);
  }, [alive, conversationId]);

  if (!status || status.state === "off" || status.state === "shared") return null;
  const keep = status.state !== "local";
  const press = async (want: boolean) => {
    const current = alive();
    setBusy(true);
    setError(null);
    try {
      const found = await api.share.setKeepLocal(conversationId, want);
      if (current()) setStatus(found);
    } catch (e) {
      if (current()) setError({ error: e, retry: () => void press(want) });
    } finally {
      if (current()) setBusy(false);
    }
  };
  return (
    <div className="mt-1 flex flex-wrap items-center gap-1.5 text-xs text-muted-foreground print:hidden" data-testid="sync-line" data-state={status.state}>
      {status.state === "local" ? (
        <CloudOff className="size-3.5" />
      ) : status.state === "queued" ? (
        <Loader2 className="size-3.5 animate-spin" />
      ) : (
        <Cloud className="size-3.5" />
      )}
      <span>
        {status.state === "uploaded"
          ? t("In the web cabinet, only you see it · {when}", { when: status.updatedAt ? shortDateTime(status.updatedAt) : "" })
          : status.state === "queued"
            ? t("Waiting to upload")
            : t("Kept on this device")}
      </span>
      <button type="button" className="text-primary hover:underline disabled:opacity-50" disabled={busy} onClick={() => void press(keep)}>
        {keep ? t("Don't upload this meeting") : t("Upload again")}
      </button>
      <ActionFailure failure={error} testId="sync-error" className="basis-full" compact />
    </div>
  );
}
