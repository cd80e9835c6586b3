// First run: permissions, account, an AI model and speech recognition in four steps, the keys worth
// knowing, and the one button that ends onboarding once a model is connected.

import { useEffect, useRef, useState, type FormEvent, type ReactNode } from "react";
import { useNavigate } from "react-router";
import { Check, Loader2 } from "lucide-react";
import { api, errorMessage, openUrl, providerSecretKey, STT_SECRET_KEY } from "../../api/client";
import type { CliToolInfo, ProviderConfig } from "../../api/types";
import { Button, Card, cx, TextInput } from "../../components/controls";
import { useTranslate } from "../../i18n";
import { newId, shortcutLabel } from "../../lib/helpers";
import { useSettings } from "../../settings/store";
import { PermissionFailure, PermissionRows, requiredGranted, usePermissionCheck } from "../permissions";
import { HOME_ROUTE } from "../routes";
import { useSignInWait } from "../signInWait";
import {
  appendProvider,
  claudeCodeInstalled,
  claudeCodeProvider,
  cloudPatch,
  ELEVENLABS_KEYS_URL,
  KEY_ENTRIES,
  keyFromField,
  openAiProvider,
  speechReady,
  speechReadyLine,
  type WelcomeAction,
} from "./logic";
import { ignore, reportFailure } from "../../components/report";

function WelcomeStep({ n, title, done, children }: { n: number; title: string; done: boolean; children: ReactNode }) {
  return (
    <Card>
      <div className="flex gap-4" data-testid={`welcome-step-${n}`} data-done={done ? "true" : "false"}>
        <div
          className={cx(
            "flex size-7 shrink-0 items-center justify-center rounded-full text-xs font-semibold",
            done ? "bg-green-600 text-white" : "bg-muted text-muted-foreground",
          )}
        >
          {done ? <Check className="size-4" /> : n}
        </div>
        <div className="min-w-0 flex-1 space-y-3">
          <h2 className="pt-1 text-sm font-semibold">{title}</h2>
          {children}
        </div>
      </div>
    </Card>
  );
}

function TextLink({ children, onClick }: { children: ReactNode; onClick: () => void }) {
  return (
    <button type="button" onClick={onClick} className="text-xs text-muted-foreground underline underline-offset-2 hover:text-foreground">
      {children}
    </button>
  );
}

function KeyCap({ children }: { children: ReactNode }) {
  return (
    <kbd className="inline-flex h-6 min-w-14 shrink-0 items-center justify-center rounded-md border border-border bg-muted px-2 font-mono text-xs">
      {children}
    </kbd>
  );
}

function Spinner({ on }: { on: boolean }) {
  return on ? <Loader2 className="animate-spin" /> : null;
}

/** An error under the control that caused it, scrolled into view when it appears. */
function WelcomeError({ children }: { children: ReactNode }) {
  const ref = useRef<HTMLParagraphElement>(null);
  useEffect(() => ref.current?.scrollIntoView?.({ block: "nearest" }), [children]);
  return (
    <p ref={ref} className="text-sm text-destructive" data-testid="welcome-error" role="alert">
      {children}
    </p>
  );
}

export function WelcomePage() {
  const t = useTranslate();
  const navigate = useNavigate();
  const settings = useSettings((s) => s.settings);
  const { status: permissions, failure: permissionFailure, retry: retryPermissions } = usePermissionCheck();

  const [tools, setTools] = useState<CliToolInfo[] | null>(null);
  const [speechKeyStored, setSpeechKeyStored] = useState(false);
  const [speechKeyKnown, setSpeechKeyKnown] = useState(false);
  const [email, setEmail] = useState<string | null>(null);
  const [waitingForGoogle, setWaitingForGoogle] = useState(false);
  const [cloudTurnedOn, setCloudTurnedOn] = useState(false);
  const [plan, setPlan] = useState<string | null>(null);
  const [openAiKey, setOpenAiKey] = useState("");
  const [speechKey, setSpeechKey] = useState("");
  const [action, setAction] = useState<WelcomeAction | null>(null);
  // The failure of an action, shown next to the control that ran it.
  const [error, setError] = useState<{ action: WelcomeAction; text: string } | null>(null);
  const [finishing, setFinishing] = useState(false);

  const alive = useRef(true);
  // A second press in the same tick comes before the re-render that disables the buttons.
  const busy = useRef(false);
  const cloudAsked = useRef(false);

  useEffect(() => {
    alive.current = true;
    api.cli.detect().then(
      (found) => alive.current && setTools(found),
      () => {},
    );
    api.secrets.exists(STT_SECRET_KEY).then(
      (stored) => {
        if (!alive.current) return;
        setSpeechKeyStored(stored);
        setSpeechKeyKnown(true);
      },
      () => alive.current && setSpeechKeyKnown(true),
    );
    api.account.status().then(
      (address) => alive.current && address && setEmail(address),
      () => {},
    );
    return () => {
      alive.current = false;
    };
  }, []);

  useSignInWait(waitingForGoogle, {
    onAddress: (address) => {
      setEmail(address);
      setWaitingForGoogle(false);
    },
    onExpired: () => setWaitingForGoogle(false),
  });

  const settingsLoaded = settings !== null;
  useEffect(() => {
    if (!email || !settingsLoaded || !speechKeyKnown || cloudAsked.current) return;
    cloudAsked.current = true;
    void (async () => {
      try {
        const status = await api.cloud.status();
        const current = await api.settings.get();
        const patch = cloudPatch(status, current, speechKeyStored, newId());
        if (!patch) return;
        await useSettings.getState().patch(patch);
        if (alive.current) setCloudTurnedOn(true);
      } catch {
        // The cloud stays as it was; every step can still be done by hand.
      }
    })();
  }, [email, settingsLoaded, speechKeyKnown, speechKeyStored]);

  const run = async (name: WelcomeAction, work: () => Promise<void>) => {
    if (busy.current) return;
    busy.current = true;
    setAction(name);
    setError(null);
    try {
      await work();
    } catch (e) {
      if (alive.current) setError({ action: name, text: errorMessage(e) });
    } finally {
      busy.current = false;
      if (alive.current) setAction(null);
    }
  };

  // Built on a fresh copy, so a provider added in another window meanwhile is kept.
  const addProvider = async (added: ProviderConfig, makeChat: boolean) => {
    const current = await api.settings.get();
    await useSettings.getState().patch({ ai: appendProvider(current.ai, added, makeChat) });
  };

  const connectClaude = () => run("claude", () => addProvider(claudeCodeProvider(newId()), true));

  const addOpenAi = (e?: FormEvent) => {
    e?.preventDefault();
    const key = keyFromField(openAiKey);
    if (!key) return;
    void run("openai", async () => {
      const id = newId();
      await api.secrets.set(providerSecretKey(id), key);
      try {
        await addProvider(openAiProvider(id), false);
      } catch (failure) {
        // No provider took the key: it must not stay in the keyring.
        await api.secrets.delete(providerSecretKey(id)).catch(ignore("the provider's own failure is the one shown"));
        throw failure;
      }
      if (alive.current) setOpenAiKey("");
    });
  };

  const checkSpeechKey = (e?: FormEvent) => {
    e?.preventDefault();
    // One trimmed key is checked and then stored, so what was checked is what is saved.
    const key = keyFromField(speechKey);
    if (!key) return;
    void run("stt", async () => {
      const tier = await api.stt.checkKey(key);
      await api.secrets.set(STT_SECRET_KEY, key);
      if (!alive.current) return;
      setPlan(tier);
      setSpeechKeyStored(true);
      setSpeechKey("");
    });
  };

  const signInWithGoogle = () =>
    run("google", async () => {
      const url = await api.account.googleUrl();
      await openUrl(url);
      if (alive.current) setWaitingForGoogle(true);
    });

  const finish = async () => {
    if (finishing) return;
    setFinishing(true);
    try {
      await useSettings.getState().patch({ onboardingDone: true });
      await api.windows.overlayShow();
      navigate(HOME_ROUTE);
    } catch {
      // The page stays; the user can press again.
    } finally {
      if (alive.current) setFinishing(false);
    }
  };

  const providers = settings?.ai.providers ?? [];
  const providersPresent = providers.length > 0;
  const sttReady = settings ? speechReady(settings, speechKeyStored) : false;
  const busyNow = action !== null;
  const readyLine = settings ? speechReadyLine(settings, speechKeyStored, plan) : null;
  const errorOf = (...actions: WelcomeAction[]) =>
    error && actions.includes(error.action) ? <WelcomeError>{t.message(error.text)}</WelcomeError> : null;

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

      <WelcomeStep n={1} title={t("Check")} done={requiredGranted(permissions)}>
        <PermissionFailure failure={permissionFailure} onRetry={retryPermissions} />
        <PermissionRows status={permissions} unknown={permissionFailure !== null} />
      </WelcomeStep>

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
              <Button size="sm" disabled={busyNow} onClick={() => void signInWithGoogle()}>
                <Spinner on={action === "google"} />
                {t("Sign in with Google")}
              </Button>
              <TextLink onClick={() => navigate("/settings")}>{t("Sign in by email")}</TextLink>
            </div>
            {errorOf("google")}
          </>
        )}
      </WelcomeStep>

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
              <TextInput
                type="password"
                autoComplete="off"
                spellCheck={false}
                data-testid="welcome-openai-key"
                aria-label={t("OpenAI API key, sk-…")}
                placeholder={t("OpenAI API key, sk-…")}
                value={openAiKey}
                onChange={(e) => setOpenAiKey(e.target.value)}
              />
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
              <TextInput
                type="password"
                autoComplete="off"
                spellCheck={false}
                data-testid="welcome-speech-key"
                aria-label={t("ElevenLabs API key")}
                placeholder={t("ElevenLabs API key")}
                value={speechKey}
                onChange={(e) => setSpeechKey(e.target.value)}
              />
              <Button type="submit" disabled={busyNow || keyFromField(speechKey) === null}>
                <Spinner on={action === "stt"} />
                {t("Check and save")}
              </Button>
            </form>
            {errorOf("stt")}
            <TextLink onClick={() => void openUrl(ELEVENLABS_KEYS_URL).catch(reportFailure)}>{t("Get a key")}</TextLink>
          </>
        )}
      </WelcomeStep>

      <Card>
        <h2 className="mb-3 text-sm font-semibold">{t("Keys to remember")}</h2>
        <div className="grid grid-cols-2 gap-x-6 gap-y-3" data-testid="welcome-keys">
          {KEY_ENTRIES.map((entry) => (
            <div key={entry.action} className="flex items-center gap-3 text-sm">
              <KeyCap>{settings ? shortcutLabel(settings.shortcuts[entry.action]) : ""}</KeyCap>
              <span>{t(entry.text)}</span>
            </div>
          ))}
          <div className="col-span-2 flex items-center gap-3 text-sm">
            <KeyCap>{t("wheel")}</KeyCap>
            <span>{t("Hold the mouse wheel to dictate (turn it on in Dictation)")}</span>
          </div>
        </div>
      </Card>

      <footer className="flex items-center justify-between gap-4 pt-2">
        <span className="text-xs text-muted-foreground">{t("You can change everything later in Settings.")}</span>
        <Button data-testid="welcome-finish" disabled={!providersPresent || finishing} onClick={() => void finish()}>
          {providersPresent ? t("Start using Tolvarin") : t("Connect a model to continue")}
        </Button>
      </footer>
    </div>
  );
}
