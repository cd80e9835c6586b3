// The dashboard's way to show a reported failure: the newest one, until dismissed or a few
// seconds pass.

import { useEffect, useState } from "react";
import { X } from "lucide-react";
import { useTranslate } from "../i18n";
import { Button } from "./controls";
import { showReportedFailures } from "./report";

export const FAILURE_SHOWN_MS = 6_000;

/** The dashboard's toast: the newest reported failure until dismissed or a few seconds pass. */
export function FailureToast() {
  const t = useTranslate();
  const [shown, setShown] = useState<{ id: number; message: string; retry?: () => void } | null>(null);
  useEffect(() => {
    let count = 0;
    return showReportedFailures((message, retry) => setShown({ id: ++count, message, retry }));
  }, []);
  useEffect(() => {
    if (!shown) return;
    const timer = window.setTimeout(() => setShown((s) => (s?.id === shown.id ? null : s)), FAILURE_SHOWN_MS);
    return () => window.clearTimeout(timer);
  }, [shown]);
  if (!shown) return null;
  return (
    <div
      role="alert"
      className="fixed right-4 bottom-4 z-50 flex max-w-sm items-start gap-2 rounded-lg border border-destructive/40 bg-background px-3 py-2 text-sm shadow-lg print:hidden"
      data-testid="failure-toast"
    >
      <p className="min-w-0 flex-1 break-words text-destructive">{t.message(shown.message)}</p>
      {shown.retry ? (
        <Button
          variant="outline"
          size="sm"
          data-testid="failure-retry"
          onClick={() => {
            const retry = shown.retry;
            setShown(null);
            retry?.();
          }}
        >
          {t("Retry")}
        </Button>
      ) : null}
      <Button variant="ghost" size="iconSm" aria-label={t("Dismiss")} onClick={() => setShown(null)}>
        <X />
      </Button>
    </div>
  );
}
