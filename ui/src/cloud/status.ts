// Tolvarin Cloud as the views see it: one hook over `cloud_status` and the two used-up messages.

import { useCallback, useEffect, useRef, useState } from "react";
import { api } from "../api/client";
import type { CloudStatus, CloudUsage } from "../api/types";
import { useAlive } from "../components/alive";

export const CLOUD_ROUTE = "/cloud";

export const CLOUD_USED_UP_MESSAGES = [
  "This month's Tolvarin Cloud allowance for answers is used up.",
  "This month's Tolvarin Cloud recognition minutes are used up.",
] as const;

export function isCloudUsedUpMessage(message: string): boolean {
  return (CLOUD_USED_UP_MESSAGES as readonly string[]).includes(message);
}

export function allowanceUsedUp(usage: CloudUsage): { recognition: boolean; answers: boolean } {
  return {
    recognition: usage.sttUsedSeconds >= usage.sttAllowanceSeconds,
    answers: usage.llmUsedUsd >= usage.llmAllowanceUsd,
  };
}

export function isPro(usage: CloudUsage | null | undefined): boolean {
  return usage?.plan === "pro";
}

/** The account's cloud status, null before the first answer and after a failure. */
export function useCloudStatus(): { status: CloudStatus | null; refresh: () => void } {
  const [status, setStatus] = useState<CloudStatus | null>(null);
  const alive = useAlive();
  const latest = useRef(0);

  const refresh = useCallback(() => {
    const current = alive();
    const request = ++latest.current;
    api.cloud.status().then(
      (s) => {
        if (current() && request === latest.current) setStatus(s);
      },
      () => {
        if (current() && request === latest.current) setStatus(null);
      },
    );
  }, [alive]);

  useEffect(() => {
    refresh();
  }, [refresh]);

  return { status, refresh };
}
