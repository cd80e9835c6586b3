// The three desktop permissions: a 2-second poll of their state and the rows that ask for them.

import { useEffect, useState } from "react";
import { api } from "../api/client";
import type { PermissionName, PermissionsStatus, PermissionState } from "../api/types";
import { RefreshCw } from "lucide-react";
import { Button, Card, cx, PageHeader, SettingRow } from "../components/controls";
import { LoadFailure } from "../components/load";
import { markText, useTranslate } from "../i18n";
import { useAlive } from "../components/alive";

export const PERMISSION_POLL_MS = 2000;

export const PERMISSION_ITEMS: readonly { id: PermissionName; title: string; reason: string; required: boolean }[] = [
  {
    id: "microphone",
    title: markText("Microphone"),
    reason: markText("Transcribes your side of a conversation and your dictation."),
    required: true,
  },
  {
    id: "screenRecording",
    title: markText("Screen & system audio"),
    reason: markText("Hears the other side of a call and reads your screen when you ask about it."),
    required: true,
  },
  {
    id: "accessibility",
    title: markText("Accessibility"),
    reason: markText("Lets dictation use the middle mouse button and paste into other apps."),
    required: false,
  },
];

export function stateOf(status: PermissionsStatus | null, id: PermissionName): PermissionState {
  return status?.[id] ?? "notAsked";
}

export function requiredGranted(status: PermissionsStatus | null): boolean {
  return stateOf(status, "microphone") === "granted" && stateOf(status, "screenRecording") === "granted";
}

/** The latest answer of permissions_status, asked now and every two seconds while the page is
 *  visible; null before the first. Each probe opens a record stream and an X connection in the core,
 *  so a hidden dashboard window asks nothing, and asks again at once when shown. */
export function usePermissionStatus(): PermissionsStatus | null {
  return usePermissionCheck().status;
}

/** The poll's latest answer and, while the latest ask failed, that failure (the last answer stays). */
export function usePermissionCheck(): { status: PermissionsStatus | null; failure: unknown; retry: () => void } {
  const [status, setStatus] = useState<PermissionsStatus | null>(null);
  const [failure, setFailure] = useState<unknown>(null);
  const [asks, setAsks] = useState(0);
  const alive = useAlive([asks]);
  useEffect(() => {
    const current = alive();
    let timer: number | undefined;
    const ask = () => {
      api.permissions.status().then(
        (s) => {
          if (!current()) return;
          setStatus(s);
          setFailure(null);
        },
        (e) => {
          if (current()) setFailure(e);
        },
      );
    };
    const follow = () => {
      const visible = document.visibilityState !== "hidden";
      if (visible && timer === undefined) {
        ask();
        timer = window.setInterval(ask, PERMISSION_POLL_MS);
      } else if (!visible && timer !== undefined) {
        window.clearInterval(timer);
        timer = undefined;
      }
    };
    follow();
    document.addEventListener("visibilitychange", follow);
    return () => {
      document.removeEventListener("visibilitychange", follow);
      window.clearInterval(timer);
    };
  }, [alive, asks]);
  return { status, failure, retry: () => setAsks((n) => n + 1) };
}

/** Said over the rows when the state could not be read: never a false "Not allowed yet". */
export function PermissionFailure({ failure, onRetry }: { failure: unknown; onRetry: () => void }) {
  const t = useTranslate();
  if (failure === null) return null;
  return <LoadFailure what={t("Could not check what Tolvarin can use.")} error={failure} onRetry={onRetry} testId="permission-failure" />;
}

/** What is missing and what the user can do about it, for a state that is not "granted". Linux asks
 *  no permission for any of these: each is a thing that is there or not. */
export function permissionHint(id: PermissionName, state: PermissionState): string {
  switch (id) {
    case "microphone":
      return state === "denied"
        ? markText("The sound server would not open the microphone. Connect or unmute a microphone, or pick another input in your desktop's sound settings.")
        : markText("No microphone found, or the sound server (PulseAudio or PipeWire) is not running. Connect a microphone or start the sound server.");
    case "screenRecording":
      return markText("The screen cannot be read. Tolvarin needs an X11 session: log out and choose an X11 (Xorg) session on the login screen.");
    case "accessibility":
      return markText("Pasting and the mouse-button trigger need an X11 session with the XTest and XInput2 extensions. Log in to an X11 session.");
  }
}

export function PermissionRows({
  status,
  unknown = false,
  onCheck,
}: {
  status: PermissionsStatus | null;
  unknown?: boolean;
  /** Asks the desktop again now. */
  onCheck: () => void;
}) {
  const t = useTranslate();
  return (
    <div data-testid="permission-rows">
      {PERMISSION_ITEMS.map((item) => {
        // Nothing known yet (not answered, or the ask failed) is not a refusal.
        const known = status !== null;
        const state = known ? stateOf(status, item.id) : "unknown";
        const granted = state === "granted";
        const label = !known
          ? unknown
            ? t("Not checked")
            : t("Checking…")
          : granted
            ? t("Working")
            : state === "denied"
              ? t("Blocked")
              : t("Not found");
        const tone = !known
          ? "text-muted-foreground"
          : granted
            ? "text-green-700 dark:text-green-400"
            : item.required
              ? "text-destructive"
              : "text-muted-foreground";
        const missing = known && !granted;
        return (
          <SettingRow
            key={item.id}
            data-permission={item.id}
            data-state={state}
            title={item.required ? t(item.title) : `${t(item.title)} (${t("optional")})`}
            description={
              <>
                {t(item.reason)}
                {missing && (
                  <span className="mt-1 block text-foreground" data-testid="permission-hint">
                    {t(permissionHint(item.id, stateOf(status, item.id)))}
                  </span>
                )}
              </>
            }
            control={
              <div className="flex items-center gap-3">
                <span className={cx("text-xs", tone)} data-testid="permission-state">
                  {label}
                </span>
                {missing && (
                  <Button variant="outline" size="sm" onClick={onCheck} data-testid="permission-check-again" aria-label={`${t("Check again")}: ${t(item.title)}`}>
                    <RefreshCw />
                    {t("Check again")}
                  </Button>
                )}
              </div>
            }
          />
        );
      })}
      <p className="mt-3 text-xs text-muted-foreground">
        {t(
          "Linux asks no permission for these: Tolvarin checks that it can open the sound server's default microphone and the monitor of its output, read the X11 screen, and send input through XTest and XInput2. If something is off, pick a microphone in your desktop's sound settings, or log in to an X11 session.",
        )}
      </p>
    </div>
  );
}

export function CheckPage() {
  const t = useTranslate();
  const { status, failure, retry } = usePermissionCheck();
  const ready = requiredGranted(status);
  return (
    <div>
      <PageHeader
        title={t("Check")}
        description={t("What Tolvarin can use on this computer. While something required is off, the app opens on this page.")}
      />
      <Card>
        <h2
          data-testid="check-heading"
          className={cx(
            "mb-2 text-sm font-semibold",
            status === null ? "" : ready ? "text-green-700 dark:text-green-400" : "text-destructive",
          )}
        >
          {status === null
            ? failure !== null
              ? t("Not checked")
              : t("Checking…")
            : ready
              ? t("Everything required works")
              : t("Something required is off")}
        </h2>
        <PermissionFailure failure={failure} onRetry={retry} />
        <PermissionRows status={status} unknown={failure !== null} onCheck={retry} />
      </Card>
    </div>
  );
}
