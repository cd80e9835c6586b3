// The dashboard window: sidebar of sections, the routed page under the update and crash banners,
// and the start-up guard that lands first runs on the welcome page and missing permissions on the check.

import { useEffect, useRef, useState, type ReactNode } from "react";
import { BrowserRouter, Navigate, NavLink, Route, Routes, useLocation, useNavigate } from "react-router";
import { ArrowLeft, Power } from "lucide-react";
import { api, errorMessage } from "../api/client";
import { emitEvent, useEvent } from "../api/events";
import type { CrashReport } from "../api/types";
import { CLOUD_ROUTE, useCloudStatus } from "../cloud/status";
import { Button, cx, PageHeader } from "../components/controls";
import { ConnectionBanner } from "../components/load";
import { FailureToast } from "../components/FailureToast";
import { useDocumentLanguage, useSettingsFromCore, useThemeSetting } from "../frame/hooks";
import { useUpdateOffer } from "../frame/update";
import { currentLocaleTag, useTranslate } from "../i18n";
import { useSettings } from "../settings/store";
import { CloudPage } from "./cloud/CloudPage";
import { IntegrationsPage } from "./integrations/IntegrationsPage";
import { LibraryPage } from "./library/LibraryPage";
import { PromptsPage } from "./prompts/PromptsPage";
import { CheckPage, requiredGranted } from "./permissions";
import { ProvidersPage } from "./providers/ProvidersPage";
import { ShortcutsPage } from "./ShortcutsPage";
import { DictationPage } from "./dictation/DictationPage";
import { SpeechPage } from "./speech/SpeechPage";
import { UsagePage } from "./UsagePage";
import { WelcomePage } from "./welcome/WelcomePage";
import { CHECK_ROUTE, cloudItemShown, entryPath, HOME_ROUTE, isActive, SIDEBAR_ITEMS, sidebarItemFor, WELCOME_ROUTE } from "./routes";
import { ignore, reportFailure } from "../components/report";
import { useAlive } from "../components/alive";

/** Pages by route; a section whose page is not built yet shows the frame alone. */
export type PageTable = Partial<Record<string, () => ReactNode>>;

const PAGES: PageTable = {
  [CHECK_ROUTE]: () => <CheckPage />,
  "/usage": () => <UsagePage />,
  "/providers": () => <ProvidersPage />,
  [WELCOME_ROUTE]: () => <WelcomePage />,
  [CLOUD_ROUTE]: () => <CloudPage />,
  "/prompts": () => <PromptsPage />,
  "/library": () => <LibraryPage />,
  "/library/:docId": () => <LibraryPage />,
  "/shortcuts": () => <ShortcutsPage />,
  "/integrations": () => <IntegrationsPage />,
  "/dictation": () => <DictationPage />,
  "/speech": () => <SpeechPage />,
};

/** Other modules add their pages here before the dashboard is drawn. */
export function registerDashboardPage(route: string, page: () => ReactNode): void {
  PAGES[route] = page;
}

function Sidebar() {
  const t = useTranslate();
  const { pathname } = useLocation();
  const settings = useSettings((s) => s.settings);
  const { status } = useCloudStatus();
  const items = SIDEBAR_ITEMS.filter((item) => item.label !== "Tolvarin Cloud" || cloudItemShown(status, settings));
  return (
    <aside className="flex w-56 shrink-0 flex-col border-r border-border bg-muted/40 print:hidden">
      {/* The window has the desktop's own title bar: no drag strip above the name. */}
      <div className="px-4 pt-4 pb-2 text-sm font-semibold">
        {t("Tolvarin")}
      </div>
      <nav className="flex-1 space-y-0.5 overflow-y-auto px-2" data-testid="sidebar">
        {items.map((item) => {
          const Icon = item.icon;
          const active = isActive(item.route, pathname);
          return (
            <NavLink
              key={item.route}
              to={item.route}
              data-route={item.route}
              aria-current={active ? "page" : undefined}
              className={cx(
                "flex h-8 items-center gap-2 rounded-md px-2 text-sm",
                active
                  ? "bg-background font-medium text-foreground shadow-sm"
                  : "text-muted-foreground hover:text-foreground",
              )}
            >
              <Icon className="size-4" />
              {t(item.label)}
            </NavLink>
          );
        })}
      </nav>
      <div className="border-t border-border p-2">
        <Button variant="ghost" className="w-full justify-start gap-2" onClick={() => void api.windows.quit().catch(reportFailure)}>
          <Power className="size-4" />
          {t("Quit Tolvarin")}
        </Button>
      </div>
    </aside>
  );
}

/** Lands a fresh page load on the welcome page or the check, and follows routes sent by other windows. */
export function StartupGuard() {
  const navigate = useNavigate();
  const loaded = useSettings((s) => s.settings !== null);
  const decided = useRef(false);

  useEffect(() => {
    if (!loaded || decided.current) return;
    // The settings are often there at the first draw: decide after that draw's own redirects
    // (the root to the home page) have landed, or they would overwrite the decision.
    const timer = window.setTimeout(() => {
      decided.current = true;
      const settings = useSettings.getState().settings;
      if (settings && !settings.onboardingDone) {
        navigate(WELCOME_ROUTE);
        return;
      }
      api.permissions.status().then((status) => {
        if (!requiredGranted(status)) navigate(CHECK_ROUTE);
      }, ignore("a landing choice only; the check page reads the state again"));
    }, 0);
    return () => window.clearTimeout(timer);
  }, [loaded, navigate]);

  // One subscription for the page's life: `navigate` changes with every route, and subscribing
  // again on each would drop the events sent while the new one is set up.
  useEvent(
    "dashboard:navigate",
    (route) => {
      if (typeof route === "string" && route.startsWith("/")) navigate(route);
    },
    () => void emitEvent("dashboard:ready", null).catch(ignore("the overlay sends its route again on its next request")),
  );
  return null;
}

/** Until onboarding is done, every other page keeps a way back to the welcome page. */
export function BackToSetup() {
  const t = useTranslate();
  const navigate = useNavigate();
  const { pathname } = useLocation();
  const pending = useSettings((s) => s.settings !== null && !s.settings.onboardingDone);
  if (!pending || pathname === WELCOME_ROUTE) return null;
  return (
    <button
      type="button"
      data-testid="back-to-setup"
      onClick={() => navigate(WELCOME_ROUTE)}
      className="mb-4 flex items-center gap-1.5 text-sm text-primary hover:underline [&_svg]:size-4"
    >
      <ArrowLeft />
      {t("Back to setup")}
    </button>
  );
}

export function DashboardBanners() {
  const t = useTranslate();
  const { update, installing, install: installUpdate } = useUpdateOffer();
  const [crash, setCrash] = useState<CrashReport | null>(null);
  const [error, setError] = useState<string | null>(null);
  const crashReports = useSettings((s) => s.settings?.server.crashReports);

  const alive = useAlive([crashReports]);
  useEffect(() => {
    if (crashReports !== false) return;
    const current = alive();
    api.app.crashPending().then((report) => {
      if (current()) setCrash(report);
    }, reportFailure);
  }, [alive, crashReports]);

  const install = async () => {
    setError(null);
    setError(await installUpdate());
  };
  const send = async (always: boolean) => {
    setError(null);
    try {
      if (always) await useSettings.getState().patch({ server: { crashReports: true } });
      await api.app.crashSend();
      setCrash(null);
    } catch (e) {
      setError(errorMessage(e));
    }
  };

  if (!update && !crash && !error) return null;
  const when = crash
    ? new Intl.DateTimeFormat(currentLocaleTag(), { dateStyle: "medium", timeStyle: "short" }).format(new Date(crash.at * 1000))
    : "";
  return (
    <div className="mb-6 space-y-3" data-testid="banners">
      {update && (
        <div className="rounded-lg border border-border bg-card p-3 text-sm" data-testid="update-banner">
          <div className="flex items-center justify-between gap-3">
            {update.packageManaged ? (
              <span>
                {t("Tolvarin {version} is available.", { version: update.version })}{" "}
                {t("Updates for this copy come from your package manager.")}
              </span>
            ) : (
              <>
                <span>{t("Tolvarin {version} is ready to install.", { version: update.version })}</span>
                <Button size="sm" disabled={installing} onClick={() => void install()}>
                  {installing ? t("Installing...") : t("Install and restart")}
                </Button>
              </>
            )}
          </div>
          {update.notes ? <p className="mt-1 text-xs text-muted-foreground">{update.notes}</p> : null}
        </div>
      )}
      {crash && (
        <div className="rounded-lg border border-border bg-card p-3 text-sm" data-testid="crash-banner">
          <p>{t("Tolvarin closed unexpectedly on {date}. Send the report to the developer?", { date: when })}</p>
          <p className="mt-1 text-xs text-muted-foreground">
            {t("It holds the error text and the app and system versions. Nothing from your meetings.")}{" "}
            <span className="font-mono break-all">{crash.message.slice(0, 160)}</span>
          </p>
          <div className="mt-2 flex gap-2">
            <Button size="sm" onClick={() => void send(false)}>
              {t("Send")}
            </Button>
            <Button size="sm" variant="outline" onClick={() => void send(true)}>
              {t("Always send")}
            </Button>
            <Button
              size="sm"
              variant="ghost"
              onClick={() => {
                void api.app.crashDismiss().catch(reportFailure);
                setCrash(null);
              }}
            >
              {t("Don't send")}
            </Button>
          </div>
        </div>
      )}
      {error && <p className="text-xs text-destructive">{t.message(error)}</p>}
    </div>
  );
}

/** A section whose page is not built yet still shows its frame and title. */
function RoutedPage({ route }: { route: string }) {
  const t = useTranslate();
  const Page = PAGES[route];
  if (Page) return <>{Page()}</>;
  const item = sidebarItemFor(route);
  return item ? <PageHeader title={t(item.label)} /> : null;
}

/** The window opens on its page file; the router starts from the root instead. */
function normaliseEntryPath() {
  const path = entryPath(location.pathname);
  if (path !== location.pathname) history.replaceState(history.state, "", path + location.search + location.hash);
}

export function DashboardFrame() {
  useSettingsFromCore();
  useThemeSetting();
  useDocumentLanguage();
  const routes = [WELCOME_ROUTE, ...SIDEBAR_ITEMS.map((item) => item.route)];
  useState(normaliseEntryPath);
  return (
    <BrowserRouter>
      <StartupGuard />
      <div className="flex h-full bg-background text-foreground print:block print:h-auto">
        <Sidebar />
        <main className="flex-1 overflow-y-auto print:overflow-visible" data-testid="dashboard-content">
          <div className="mx-auto max-w-4xl px-8 pt-8 pb-10">
            <ConnectionBanner />
            <BackToSetup />
            <DashboardBanners />
            <Routes>
              <Route path="/" element={<Navigate to={HOME_ROUTE} replace />} />
              {routes.map((route) => (
                <Route key={route} path={route} element={<RoutedPage route={route} />} />
              ))}
              <Route path="/conversations/:id" element={<RoutedPage route="/conversations/:id" />} />
              <Route path="/library/:docId" element={<RoutedPage route="/library/:docId" />} />
              <Route path="*" element={null} />
            </Routes>
          </div>
        </main>
        <FailureToast />
      </div>
    </BrowserRouter>
  );
}
