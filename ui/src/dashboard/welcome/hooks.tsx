// The first-run page's state that spans its steps: what the core said at the start, the cloud
// turned on after a sign-in, and the one action that runs at a time with its failure.

import { useEffect, useRef, useState, type ReactNode } from "react";
import { api, errorMessage, STT_SECRET_KEY } from "../../api/client";
import type { CliToolInfo } from "../../api/types";
import { useAlive } from "../../components/alive";
import { ignore, reportFailure } from "../../components/report";
import { useTranslate } from "../../i18n";
import { newId } from "../../lib/helpers";
import { useSettings } from "../../settings/store";
import { cloudPatch, type WelcomeAction } from "./logic";
import { WelcomeError } from "./parts";

/** The installed tools, whether a speech key is stored (and known yet) and the signed-in address. */
export function useWelcomeFacts() {
  const [tools, setTools] = useState<CliToolInfo[] | null>(null);
  const [speechKeyStored, setSpeechKeyStored] = useState(false);
  const [speechKeyKnown, setSpeechKeyKnown] = useState(false);
  const [email, setEmail] = useState<string | null>(null);
  const alive = useAlive();

  useEffect(() => {
    const current = alive();
    api.cli.detect().then((found) => current() && setTools(found), reportFailure);
    api.secrets.exists(STT_SECRET_KEY).then(
      (stored) => {
        if (!current()) return;
        setSpeechKeyStored(stored);
        setSpeechKeyKnown(true);
      },
      () => current() && setSpeechKeyKnown(true),
    );
    api.account.status().then(
      (address) => current() && address && setEmail(address),
      ignore("shown as signed out; signing in asks again"),
    );
  }, [alive]);

  return { tools, speechKeyStored, setSpeechKeyStored, speechKeyKnown, email, setEmail };
}

/** Once signed in, turns Tolvarin Cloud on where nothing of the user's own is set; true when it did. */
export function useCloudOnSignIn(email: string | null, speechKeyKnown: boolean, speechKeyStored: boolean): boolean {
  const settingsLoaded = useSettings((s) => s.settings !== null);
  const [cloudTurnedOn, setCloudTurnedOn] = useState(false);
  const cloudAsked = useRef(false);
  const alive = useAlive();

  useEffect(() => {
    if (!email || !settingsLoaded || !speechKeyKnown || cloudAsked.current) return;
    cloudAsked.current = true;
    const current = alive();
    void (async () => {
      try {
        const status = await api.cloud.status();
        const stored = await api.settings.get();
        const patch = cloudPatch(status, stored, speechKeyStored, newId());
        if (!patch) return;
        await useSettings.getState().patch(patch);
        if (current()) setCloudTurnedOn(true);
      } catch {
        // The cloud stays as it was; every step can still be done by hand.
      }
    })();
  }, [alive, email, settingsLoaded, speechKeyKnown, speechKeyStored]);

  return cloudTurnedOn;
}

export interface WelcomeRun {
  /** The action running now, if any: every button waits for it. */
  action: WelcomeAction | null;
  /** Runs one action at a time; its failure is shown next to its control. `current` says whether
   *  the page is still there. */
  run: (name: WelcomeAction, work: (current: () => boolean) => Promise<void>) => Promise<void>;
  /** The failure of one of these actions, if it was the last to fail. */
  errorOf: (...actions: WelcomeAction[]) => ReactNode;
}

export function useWelcomeRun(): WelcomeRun {
  const t = useTranslate();
  const [action, setAction] = useState<WelcomeAction | null>(null);
  // The failure of an action, shown next to the control that ran it.
  const [error, setError] = useState<{ action: WelcomeAction; text: string } | null>(null);
  // A second press in the same tick comes before the re-render that disables the buttons.
  const busy = useRef(false);
  const alive = useAlive();

  const run: WelcomeRun["run"] = async (name, work) => {
    if (busy.current) return;
    const current = alive();
    busy.current = true;
    setAction(name);
    setError(null);
    try {
      await work(current);
    } catch (e) {
      if (current()) setError({ action: name, text: errorMessage(e) });
    } finally {
      busy.current = false;
      if (current()) setAction(null);
    }
  };

  const errorOf = (...actions: WelcomeAction[]) =>
    error && actions.includes(error.action) ? <WelcomeError>{t.message(error.text)}</WelcomeError> : null;

  return { action, run, errorOf };
}
