// The Tolvarin Cloud account: plan, renewal date, the two allowance meters, and what to do when
// an allowance is used up. Signing in and out lives on the settings page.

import { useState } from "react";
import { useNavigate } from "react-router";
import { RefreshCw } from "lucide-react";
import { errorMessage, openUrl } from "../../api/client";
import type { CloudUsage } from "../../api/types";
import { allowanceUsedUp, isPro, useCloudStatus } from "../../cloud/status";
import { Button, Card, cx, PageHeader } from "../../components/controls";
import { useLocaleTag, useTranslate } from "../../i18n";
import { useSettings } from "../../settings/store";
import { accountPageUrl, allowanceFigures, meterShare, meterTone, renewalDate } from "./allowance";

const TONE_CLASS = { full: "bg-destructive", high: "bg-amber-500", normal: "bg-primary" } as const;

export function AllowanceMeter({ label, used, total, detail }: { label: string; used: number; total: number; detail: string }) {
  const share = meterShare(used, total);
  const tone = meterTone(share);
  return (
    <div className="mt-4" data-testid="allowance-meter" data-tone={tone}>
      <div className="flex items-baseline justify-between gap-3 text-sm">
        <span className="font-medium">{label}</span>
        <span className="text-xs text-muted-foreground tabular-nums" data-testid="meter-detail">
          {detail}
        </span>
      </div>
      <div className="mt-1.5 h-2 overflow-hidden rounded-full bg-muted">
        <div className={cx("h-full", TONE_CLASS[tone])} style={{ width: `${share * 100}%` }} />
      </div>
    </div>
  );
}

function UsedUpCard({ usage, date }: { usage: CloudUsage; date: string }) {
  const t = useTranslate();
  const navigate = useNavigate();
  const serverUrl = useSettings((s) => s.settings?.server.url);
  const [error, setError] = useState<string | null>(null);
  const pro = isPro(usage);
  const { recognition } = allowanceUsedUp(usage);
  const heading = recognition
    ? pro
      ? t("This month's recognition minutes are used up")
      : t("The free recognition minutes for this month are used up")
    : pro
      ? t("This month's allowance for answers is used up")
      : t("The free allowance for answers this month is used up");
  const subscribe = () => {
    if (!serverUrl) return;
    setError(null);
    openUrl(accountPageUrl(serverUrl)).catch((e) => setError(t.message(errorMessage(e))));
  };
  return (
    <div data-testid="cloud-used-up">
      <Card className="mb-4 border-destructive/40">
        <h2 className="text-sm font-semibold" data-testid="used-up-heading">
          {heading}
        </h2>
        <p className="mt-1 text-sm text-muted-foreground">
          {pro
            ? t("It renews on {date}. Until then you can use your own keys.", { date })
            : t("It renews on {date}. A subscription gives far more; for now it is bought in the Tolvarin app on iPhone.", {
                date,
              })}
        </p>
        <div className="mt-3 flex gap-2">
          {!pro && (
            <Button size="sm" onClick={subscribe} disabled={!serverUrl}>
              {t("Subscribe in the iPhone app")}
            </Button>
          )}
          <Button size="sm" variant="outline" onClick={() => navigate(recognition ? "/speech" : "/providers")}>
            {t("Use my own key")}
          </Button>
        </div>
        {error && <p className="mt-2 text-xs text-destructive">{error}</p>}
      </Card>
    </div>
  );
}

export function CloudPage() {
  const t = useTranslate();
  const locale = useLocaleTag();
  const navigate = useNavigate();
  const { status, refresh } = useCloudStatus();

  const header = (
    <PageHeader
      title={t("Tolvarin Cloud")}
      description={t("Claude and speech recognition without your own keys. The allowance renews every month.")}
      actions={
        <Button variant="ghost" size="icon" aria-label={t("Refresh")} title={t("Refresh")} onClick={refresh}>
          <RefreshCw />
        </Button>
      }
    />
  );
  if (status === null) return <div data-testid="cloud-page">{header}</div>;

  const usage = status.usage;
  if (!status.signedIn || !status.available || !usage) {
    return (
      <div data-testid="cloud-page" data-state={status.signedIn ? "unavailable" : "signed-out"}>
        {header}
        <Card>
          {status.signedIn ? (
            <p className="text-sm">{t("Tolvarin Cloud is not available for this account yet.")}</p>
          ) : (
            <div className="flex items-center justify-between gap-4">
              <p className="text-sm">{t("Sign in to your Tolvarin account in Settings to use Tolvarin Cloud.")}</p>
              <Button size="sm" onClick={() => navigate("/settings")}>
                {t("Open settings")}
              </Button>
            </div>
          )}
        </Card>
      </div>
    );
  }

  const date = renewalDate(usage.periodEnd, locale);
  const figures = allowanceFigures(usage);
  const usedUp = allowanceUsedUp(usage);
  return (
    <div data-testid="cloud-page" data-state="signed-in">
      {header}
      {(usedUp.recognition || usedUp.answers) && <UsedUpCard usage={usage} date={date} />}
      <div data-testid="cloud-plan">
        <Card>
          <div className="flex items-baseline justify-between gap-4">
            <div>
              <div className="text-xs text-muted-foreground">{t("Plan")}</div>
              <div className="text-lg font-semibold" data-testid="plan-name">
                {isPro(usage) ? t("Subscription") : t("Free")}
              </div>
            </div>
            <div className="text-xs text-muted-foreground" data-testid="renews-on">
              {t("Renews on {date}", { date })}
            </div>
          </div>
          <AllowanceMeter
            label={t("Speech recognition")}
            used={usage.sttUsedSeconds}
            total={usage.sttAllowanceSeconds}
            detail={t("{used} of {total} min", { used: figures.sttUsedMinutes, total: figures.sttTotalMinutes })}
          />
          <AllowanceMeter
            label={t("Answers from Claude")}
            used={usage.llmUsedUsd}
            total={usage.llmAllowanceUsd}
            detail={t("{p}% used", { p: figures.llmPercent })}
          />
          <p className="mt-4 text-xs text-muted-foreground">
            {t(
              "Recognition counts while listening or dictating, pauses excluded. Telling speakers apart after a meeting counts its length once more.",
            )}
          </p>
        </Card>
      </div>
    </div>
  );
}
