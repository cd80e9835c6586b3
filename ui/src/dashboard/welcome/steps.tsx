// The first-run page's steps after the check: the account, an AI model and speech recognition.
// Each keeps its own fields; the action that runs and its failure are the page's (`WelcomeRun`).

import { useState, type FormEvent } from "react";
import { useNavigate } from "react-router";
import { api, openUrl, providerSecretKey, STT_SECRET_KEY } from "../../api/client";
import type { CliToolInfo, ProviderConfig, Settings } from "../../api/types";
import { Button, TextInput } from "../../components/controls";
import { ignore, reportFailure } from "../../components/report";
import { useTranslate } from "../../i18n";
import { newId } from "../../lib/helpers";
import { useSettings } from "../../settings/store";
import { useSignInWait } from "../signInWait";
import type { WelcomeRun } from "./hooks";
import {
  appendProvider,
  claudeCodeInstalled,
  claudeCodeProvider,
  ELEVENLABS_KEYS_URL,
  keyFromField,
  openAiProvider,
  speechReady,
  speechReadyLine,
} from "./logic";
import { Spinner, TextLink, WelcomeStep } from "./parts";

// A pasted key: hidden, never completed or spell-checked, named by its placeholder.
function KeyInput({ testId, label, value, onChange }: { testId: string; label: string; value: string; onChange: (value: string) => void }) {
  return (
    <TextInput
      type="password"
      autoComplete="off"
      spellCheck={false}
      data-testid={testId}
      aria-label={label}
      placeholder={label}
      value={value}
      onChange={(e) => onChange(e.target.value)}
    />
  );
}

export function AccountStep({
  email,
  onEmail,
  cloudTurnedOn,
  actions,
}: {
  email: string | null;
  onEmail: (address: string) => void;
  cloudTurnedOn: boolean;
  actions: WelcomeRun;
}) {
  const t = useTranslate();
  const navigate = useNavigate();
  const [waitingForGoogle, setWaitingForGoogle] = useState(false);
  const { action, run, errorOf } = actions;

  useSignInWait(waitingForGoogle, {
    onAddress: (address) => {
      onEmail(address);
      setWaitingForGoogle(false);
    },
    onExpired: () => setWaitingForGoogle(false),
  });

  const signInWithGoogle = () =>
    run("google", async (current) => {
      const url = await api.account.googleUrl();
      await openUrl(url);
      if (current()) setWaitingForGoogle(true);
    });

  return (
    <WelcomeStep n={2} title={t("Sign in")} done={email !== null}>
      {email ? (
        <p className="text-sm text-muted-foreground" data-testid="welcome-account">
          {cloudTurnedOn
            ? t("Signed in as {email}. Tolvarin Cloud is on: answers and speech work without your own keys.", { email })
            : t("Signed in as {email}. Meetings you share appear in your web cabinet.", { email })}
        </p>
      ) : (
        <>
          <p className="text-sm text-muted-foreground" data-testid="welcome-account">
            {waitingForGoogle
              ? t("Finish signing in with Google in the browser; this app notices by itself.")
              : t(
                  "Your account keeps shared meetings and recordings on the web and can give you Claude and speech without your own keys.",
                )}
          </p>
          <div className="flex items-center gap-3">
            <Button size="sm" disabled={action !== null} onClick={() => void signInWithGoogle()}>
              <Spinner on={action === "google"} />
              {t("Sign in with Google")}
            </Button>
            <TextLink onClick={() => navigate("/settings")}>{t("Sign in by email")}</TextLink>
          </div>
          {errorOf("google")}
        </>
      )}
    </WelcomeStep>
  );
}

// Built on a fresh copy, so a provider added in another window meanwhile is kept.
async function addProvider(added: ProviderConfig, makeChat: boolean) {
  const current = await api.settings.get();
  await useSettings.getState().patch({ ai: appendProvider(current.ai, added, makeChat) });
}

export function ModelStep({ providers, tools, actions }: { providers: ProviderConfig[]; tools: CliToolInfo[] | null; actions: WelcomeRun }) {
  const t = useTranslate();
  const navigate = useNavigate();
  const [openAiKey, setOpenAiKey] = useState("");
  const { action, run, errorOf } = actions;
  const busyNow = action !== null;
  const providersPresent = providers.length > 0;

  const connectClaude = () => run("claude", () => addProvider(claudeCodeProvider(newId()), true));

  const addOpenAi = (e?: FormEvent) => {
    e?.preventDefault();
    const key = keyFromField(openAiKey);
    if (!key) return;
    void run("openai", async (current) => {
      const id = newId();
      await api.secrets.set(providerSecretKey(id), key);
      try {
        await addProvider(openAiProvider(id), false);
      } catch (failure) {
        // No provider took the key: it must not stay in the keyring.
        await api.secrets.delete(providerSecretKey(id)).catch(ignore("the provider's own failure is the one shown"));
        throw failure;
      }
      if (current()) setOpenAiKey("");
    });
  };

  return (
    <WelcomeStep n={3} title={t("Connect an AI model")} done={providersPresent}>
      {providersPresent ? (
        <p className="text-sm text-muted-foreground" data-testid="welcome-providers">
          {t("Connected: {names}. More on the AI providers page.", { names: providers.map((p) => p.name).join(", ") })}
        </p>
      ) : (
        <>
          {claudeCodeInstalled(tools) && (
            <div className="flex items-center justify-between gap-3 rounded-lg bg-muted/60 p-3" data-testid="welcome-claude">
              <div className="min-w-0">
                <div className="text-sm font-medium">{t("Claude Code is installed")}</div>
                <div className="text-xs text-muted-foreground">{t("Uses your Claude subscription, no key needed.")}</div>
              </div>
              <Button size="sm" disabled={busyNow} onClick={() => void connectClaude()}>
                <Spinner on={action === "claude"} />
                {t("Connect")}
              </Button>
            </div>
          )}
          <form className="flex items-center gap-2" onSubmit={addOpenAi}>
            <KeyInput testId="welcome-openai-key" label={t("OpenAI API key, sk-…")} value={openAiKey} onChange={setOpenAiKey} />
            <Button type="submit" variant="outline" disabled={busyNow || keyFromField(openAiKey) === null}>
              <Spinner on={action === "openai"} />
              {t("Add")}
            </Button>
          </form>
          {errorOf("claude", "openai")}
          <TextLink onClick={() => navigate("/providers")}>{t("Anthropic, Gemini, OpenRouter, Ollama and more")}</TextLink>
        </>
      )}
    </WelcomeStep>
  );
}

export function SpeechStep({
  settings,
  keyStored,
  onKeyStored,
  actions,
}: {
  settings: Settings | null;
  keyStored: boolean;
  onKeyStored: () => void;
  actions: WelcomeRun;
}) {
  const t = useTranslate();
  const [speechKey, setSpeechKey] = useState("");
  const [plan, setPlan] = useState<string | null>(null);
  const { action, run, errorOf } = actions;
  const sttReady = settings ? speechReady(settings, keyStored) : false;
  const readyLine = settings ? speechReadyLine(settings, keyStored, plan) : null;

  const checkSpeechKey = (e?: FormEvent) => {
    e?.preventDefault();
    // One trimmed key is checked and then stored, so what was checked is what is saved.
    const key = keyFromField(speechKey);
    if (!key) return;
    void run("stt", async (current) => {
      const tier = await api.stt.checkKey(key);
      await api.secrets.set(STT_SECRET_KEY, key);
      if (!current()) return;
      setPlan(tier);
      onKeyStored();
      setSpeechKey("");
    });
  };

  return (
    <WelcomeStep n={4} title={t("Speech recognition")} done={sttReady}>
      {sttReady && readyLine ? (
        <p className="text-sm text-muted-foreground" data-testid="welcome-speech">
          {t(readyLine.key, readyLine.values)}
        </p>
      ) : (
        <>
          <p className="text-sm text-muted-foreground" data-testid="welcome-speech">
            {t("Live transcription runs on ElevenLabs Scribe. Paste a key from your ElevenLabs account.")}
          </p>
          <form className="flex items-center gap-2" onSubmit={checkSpeechKey}>
            <KeyInput testId="welcome-speech-key" label={t("ElevenLabs API key")} value={speechKey} onChange={setSpeechKey} />
            <Button type="submit" disabled={action !== null || keyFromField(speechKey) === null}>
              <Spinner on={action === "stt"} />
              {t("Check and save")}
            </Button>
          </form>
          {errorOf("stt")}
          <TextLink onClick={() => void openUrl(ELEVENLABS_KEYS_URL).catch(reportFailure)}>{t("Get a key")}</TextLink>
        </>
      )}
    </WelcomeStep>
  );
}
