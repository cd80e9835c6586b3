// A failed action (a delete, a save, a send) said where it was asked for: the core's sentence in
// the reader's language, and Retry when doing it again is the next step. The error is kept as it
// came, so a change of language redraws the sentence.

import { RotateCw } from "lucide-react";
import { isAppError } from "../api/client";
import { isConnectionFailure } from "../api/connection";
import { useTranslate } from "../i18n";
import { Button, cx } from "./controls";
import { useFailureDetail } from "./load";

export interface ActionFailed {
  error: unknown;
  /** Does the failed action again, without asking what was already answered. */
  retry?: () => void;
}

/** The sentence an action's failure shows, in the reader's language. */
export function useActionFailureText(): (error: unknown) => string {
  const t = useTranslate();
  const detail = useFailureDetail();
  return (error) => (isConnectionFailure(error) ? t("Tolvarin's core did not answer. Retry when it is back.") : detail(error));
}

export function ActionFailure({
  failure,
  testId,
  className,
  compact = false,
}: {
  failure: ActionFailed | null;
  testId: string;
  className?: string;
  /** A line inside a small control (a popover, a status line) rather than under a page's header. */
  compact?: boolean;
}) {
  const t = useTranslate();
  const text = useActionFailureText();
  if (!failure) return null;
  return (
    <div
      role="alert"
      data-testid={testId}
      className={cx("flex min-w-0 flex-wrap items-center gap-2 text-destructive", compact ? "text-xs" : "mb-3 text-sm", className)}
    >
      <p className="min-w-0 flex-1 break-words" data-testid={`${testId}-text`}>
        {text(failure.error)}
      </p>
      {/* Input the core refused needs changing, not sending again. */}
      {failure.retry && !(isAppError(failure.error) && failure.error.code === "invalid") ? (
        <Button size="sm" variant="outline" onClick={failure.retry} data-testid={`${testId}-retry`}>
          <RotateCw />
          {t("Retry")}
        </Button>
      ) : null}
    </div>
  );
}
