// First run: permissions, account, an AI model and speech recognition in four steps, the keys worth
// knowing, and the one button that ends onboarding once a model is connected.

import { useState } from "react";
import { useNavigate } from "react-router";
import { api } from "../../api/client";
import { useAlive } from "../../components/alive";
import { Button } from "../../components/controls";
import { reportFailure } from "../../components/report";
import { useTranslate } from "../../i18n";
import { useSettings } from "../../settings/store";
import { PermissionFailure, PermissionRows, requiredGranted, usePermissionCheck } from "../permissions";
import { HOME_ROUTE } from "../routes";
import { useCloudOnSignIn, useWelcomeFacts, useWelcomeRun } from "./hooks";
import { KeysCard, WelcomeStep } from "./parts";
import { AccountStep, ModelStep, SpeechStep } from "./steps";

function CheckStep() {
  const t = useTranslate();
  const { status: permissions, failure: permissionFailure, retry: retryPermissions } = usePermissionCheck();
  return (
    <WelcomeStep n={1} title={t("Check")} done={requiredGranted(permissions)}>
      <PermissionFailure failure={permissionFailure} onRetry={retryPermissions} />
      <PermissionRows status={permissions} unknown={permissionFailure !== null} onCheck={retryPermissions} />
    </WelcomeStep>
  );
}

/** Ends onboarding and shows the overlay; waits for a connected model. */
function FinishFooter({ providersPresent }: { providersPresent: boolean }) {
  const t = useTranslate();
  const navigate = useNavigate();
  const [finishing, setFinishing] = useState(false);
  const alive = useAlive();

  const finish = async () => {
    if (finishing) return;
    const current = alive();
    setFinishing(true);
    try {
      await useSettings.getState().patch({ onboardingDone: true });
      await api.windows.overlayShow();
      navigate(HOME_ROUTE);
    } catch (e) {
      // The page stays; the user can press again.
      reportFailure(e);
    } finally {
      if (current()) setFinishing(false);
    }
  };

  return (
    <footer className="flex items-center justify-between gap-4 pt-2">
      <span className="text-xs text-muted-foreground">{t("You can change everything later in Settings.")}</span>
      <Button data-testid="welcome-finish" disabled={!providersPresent || finishing} onClick={() => void finish()}>
        {providersPresent ? t("Start using Tolvarin") : t("Connect a model to continue")}
      </Button>
    </footer>
  );
}

export function WelcomePage() {
  const t = useTranslate();
  const settings = useSettings((s) => s.settings);
  const facts = useWelcomeFacts();
  const cloudTurnedOn = useCloudOnSignIn(facts.email, facts.speechKeyKnown, facts.speechKeyStored);
  const actions = useWelcomeRun();
  const providers = settings?.ai.providers ?? [];

  return (
    <div className="mx-auto max-w-2xl space-y-4 pt-4" data-testid="welcome">
      <header className="mb-6">
        <h1 className="text-2xl font-semibold tracking-tight">{t("Welcome to Tolvarin")}</h1>
        <p className="mt-1 text-sm text-muted-foreground">
          {t(
            "An assistant that floats over your other windows: ask about your screen, get answers during calls, and dictate text anywhere. A few short steps.",
          )}
        </p>
      </header>

      <CheckStep />
      <AccountStep email={facts.email} onEmail={facts.setEmail} cloudTurnedOn={cloudTurnedOn} actions={actions} />
      <ModelStep providers={providers} tools={facts.tools} actions={actions} />
      <SpeechStep settings={settings} keyStored={facts.speechKeyStored} onKeyStored={() => facts.setSpeechKeyStored(true)} actions={actions} />
      <KeysCard settings={settings} />
      <FinishFooter providersPresent={providers.length > 0} />
    </div>
  );
}
