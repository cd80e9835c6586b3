// What the current month has cost: budget, one card per kind of use, a table per provider and
// model, and the list prices used to estimate what a provider does not report.

import { LoadFailure, Loading, useLoad } from "../components/load";
import { useEffect, useState, type ReactNode } from "react";
import { api } from "../api/client";
import type { ProviderConfig, UsageRow, UsageSummary } from "../api/types";
import { Card, cx, PageHeader, TextInput } from "../components/controls";
import { Tooltip } from "../components/Tooltip";
import { markText, useLocaleTag, useTranslate } from "../i18n";
import { useSettings } from "../settings/store";
import { reportFailure } from "../components/report";

export const USAGE_CATEGORIES = [
  { id: "answers", label: markText("Answers") },
  { id: "recognition", label: markText("Speech recognition") },
  { id: "dictation", label: markText("Dictation") },
  { id: "notes", label: markText("Meeting notes") },
] as const;

type Amounts = Pick<
  UsageRow,
  "requests" | "inputTokens" | "outputTokens" | "audioMs" | "billedUsd" | "estimatedUsd" | "subscriptionUsd" | "unpriced"
>;

const ZERO: Amounts = {
  requests: 0, inputTokens: 0, outputTokens: 0, audioMs: 0, billedUsd: 0, estimatedUsd: 0, subscriptionUsd: 0, unpriced: 0,
};

export function sumByCategory(rows: UsageRow[]): Record<string, Amounts & { rows: number }> {
  const out: Record<string, Amounts & { rows: number }> = {};
  for (const row of rows) {
    const sum = (out[row.category] ??= { ...ZERO, rows: 0 });
    sum.rows += 1;
    for (const key of Object.keys(ZERO) as (keyof Amounts)[]) sum[key] += row[key];
  }
  return out;
}

// Numbers, money and durations in the UI's locale ("en" by default).
export function formatUsd(amount: number, locale = "en"): string {
  const money = (n: number, digits: number) =>
    new Intl.NumberFormat(locale, { style: "currency", currency: "USD", minimumFractionDigits: digits, maximumFractionDigits: digits }).format(n);
  if (amount === 0) return money(0, 0);
  if (amount < 0.01) return `<${money(0.01, 2)}`;
  return money(amount, 2);
}

export function formatCount(n: number, locale = "en"): string {
  if (n < 1_000) return new Intl.NumberFormat(locale).format(n);
  const millions = n >= 1_000_000;
  return new Intl.NumberFormat(locale, {
    notation: "compact",
    minimumFractionDigits: millions ? 1 : 0,
    maximumFractionDigits: millions ? 1 : 0,
  }).format(n);
}

export function formatMinutes(ms: number, locale = "en"): string {
  const m = ms / 60000;
  const digits = m >= 10 ? 0 : 1;
  return new Intl.NumberFormat(locale, { style: "unit", unit: "minute", unitDisplay: "short", minimumFractionDigits: digits, maximumFractionDigits: digits }).format(m);
}

/** "December 2026", "декабрь 2026": the month and year without a trailing abbreviation (the
 *  Russian " г." would put a second period at the end of a sentence). */
export function formatMonth(date: Date, locale = "en"): string {
  const parts = new Intl.DateTimeFormat(locale, { month: "long", year: "numeric" }).formatToParts(date);
  while (parts.length && parts[parts.length - 1].type === "literal") parts.pop();
  return parts.map((p) => p.value).join("");
}

/** The value to store from a price or budget field: a finite number at or above `min`, else null. */
export function fieldNumber(text: string, positive: boolean): number | null {
  if (text.trim() === "") return null;
  const n = Number(text);
  if (!Number.isFinite(n) || n < 0 || (positive && n === 0)) return null;
  return n;
}

function NumberField({
  value, save, step, placeholder, label, positive = false,
}: { value: number | null; save: (v: number | null) => void; step: number; placeholder: string; label?: string; positive?: boolean }) {
  const [text, setText] = useState(value === null ? "" : String(value));
  useEffect(() => setText(value === null ? "" : String(value)), [value]);
  return (
    <TextInput
      type="number"
      min={0}
      step={step}
      aria-label={label}
      placeholder={placeholder}
      className="h-7 w-24 text-xs"
      value={text}
      onChange={(e) => setText(e.target.value)}
      onBlur={() => save(fieldNumber(text, positive))}
    />
  );
}

function CostCell({ amounts }: { amounts: Amounts }) {
  const t = useTranslate();
  const locale = useLocaleTag();
  const parts: ReactNode[] = [];
  const planOnly = amounts.billedUsd === 0 && amounts.subscriptionUsd > 0;
  if (!planOnly) parts.push(<span key="b">{formatUsd(amounts.billedUsd, locale)}</span>);
  if (amounts.estimatedUsd > 0) parts.push(<span key="e" className="text-muted-foreground"> {t("est.")}</span>);
  if (amounts.subscriptionUsd > 0) {
    parts.push(
      <span key="s">
        {planOnly ? "" : " + "}
        {formatUsd(amounts.subscriptionUsd, locale)}{" "}
        <Tooltip label={t("What the same requests would cost on the API; a Claude plan covers them")}>
          <span className="text-muted-foreground">{t("via plan")}</span>
        </Tooltip>
      </span>,
    );
  }
  if (amounts.unpriced > 0) {
    parts.push(
      <span key="u">
        {" · "}
        {amounts.unpriced}{" "}
        <Tooltip label={t("No price is known for these requests; enter one below")}>
          <span className="text-muted-foreground">{t("unpriced")}</span>
        </Tooltip>
      </span>,
    );
  }
  return <span data-testid="cost">{parts}</span>;
}

/** Price edits of this window, one after the other. */
let priceSaves: Promise<void> = Promise.resolve();

export function UsagePage() {
  const t = useTranslate();
  const locale = useLocaleTag();
  const settings = useSettings((s) => s.settings);
  const budget = settings?.costs.monthlyBudgetUsd ?? null;
  const load = useLoad(() => api.usage.summary(), [budget]);
  const summary: UsageSummary | undefined = load.data;

  if (!settings || !summary) {
    return (
      <div data-testid="usage-page">
        <PageHeader title={t("Usage")} />
        {load.status === "failed" ? (
          <LoadFailure what={t("The usage could not be loaded.")} error={load.error} onRetry={load.retry} testId="usage-failure" />
        ) : (
          <Loading />
        )}
      </div>
    );
  }
  const patch = useSettings.getState().patch;
  const month = formatMonth(new Date(summary.monthStart), locale);
  const sums = sumByCategory(summary.rows);
  const share = budget ? Math.min(1, summary.billedUsd / budget) : 0;
  const labelOf = (category: string) => {
    const known = USAGE_CATEGORIES.find((c) => c.id === category);
    return known ? t(known.label) : category;
  };
  const setProviderPrice = (id: string, key: "priceInputPerMtok" | "priceOutputPerMtok", value: number | null) => {
    // The whole list is patched: build it from the answer of the edit before, or a quick second
    // edit would put the first one's old value back.
    priceSaves = priceSaves.then(async () => {
      const current = useSettings.getState().settings;
      if (!current) return;
      const providers: ProviderConfig[] = current.ai.providers.map((p) => (p.id === id ? { ...p, [key]: value } : p));
      await patch({ ai: { providers } }).catch(reportFailure);
    });
  };

  return (
    <div data-testid="usage-page">
      {load.status === "failed" && (
        <LoadFailure what={t("The usage could not be loaded.")} error={load.error} onRetry={load.retry} testId="usage-failure" />
      )}
      <PageHeader
        title={t("Usage")}
        description={t(
          "What {month} has cost so far. \"est.\" means estimated from the prices you entered; \"via plan\" is covered by your Claude subscription.",
          { month },
        )}
      />
      <Card className="mb-4">
        <div className="flex items-start justify-between gap-4">
          <div>
            <div className="text-xs text-muted-foreground">{t("Spent this month")}</div>
            <div className="text-3xl font-semibold" data-testid="billed">{formatUsd(summary.billedUsd, locale)}</div>
          </div>
          <label className="flex items-center gap-2 text-xs text-muted-foreground">
            {t("Monthly budget, $")}
            <NumberField
              value={budget}
              step={1}
              positive
              placeholder={t("none")}
              label={t("Monthly budget, $")}
              save={(v) => void patch({ costs: { monthlyBudgetUsd: v } }).catch(reportFailure)}
            />
          </label>
        </div>
        {budget ? (
          <>
            <div className="mt-3 h-2 overflow-hidden rounded-full bg-muted">
              <div
                data-testid="budget-bar"
                className={cx("h-full", share >= 1 ? "bg-destructive" : share > 0.8 ? "bg-amber-500" : "bg-primary")}
                style={{ width: `${share * 100}%` }}
              />
            </div>
            <p className="mt-2 text-xs text-muted-foreground" data-testid="budget-text">
              {share >= 1
                ? t("Budget used up: paid requests are paused until next month or until you raise it.")
                : t("{p}% of the budget. Paid requests pause when it is used up.", { p: Math.round(share * 100) })}
            </p>
          </>
        ) : (
          <p className="mt-2 text-xs text-muted-foreground" data-testid="budget-text">
            {t("No budget set. With one, paid requests pause once it is used up.")}
          </p>
        )}
      </Card>

      <div className="mb-4 grid grid-cols-2 gap-4">
        {USAGE_CATEGORIES.map((category) => {
          const sum = sums[category.id];
          return (
            <Card key={category.id}>
              <div className="text-sm font-semibold">{t(category.label)}</div>
              {sum ? (
                <>
                  <div className="mt-1 text-xs text-muted-foreground">
                    {sum.audioMs !== 0
                      ? formatMinutes(sum.audioMs, locale)
                      : t("{n} request · {in} in · {out} out|{n} requests · {in} in · {out} out", {
                          n: sum.requests,
                          in: formatCount(sum.inputTokens, locale),
                          out: formatCount(sum.outputTokens, locale),
                        })}
                  </div>
                  <div className="mt-1 text-sm">
                    <CostCell amounts={sum} />
                  </div>
                </>
              ) : (
                <div className="mt-1 text-xs text-muted-foreground">{t("Nothing yet")}</div>
              )}
            </Card>
          );
        })}
      </div>

      {summary.rows.length > 0 && (
        <Card className="mb-4">
          <table className="w-full text-sm" data-testid="usage-table">
            <thead className="text-left text-xs text-muted-foreground">
              <tr>
                <th className="pb-2">{t("Provider and model")}</th>
                <th className="pb-2">{t("For")}</th>
                <th className="pb-2">{t("Amount")}</th>
                <th className="pb-2">{t("Cost")}</th>
              </tr>
            </thead>
            <tbody>
              {summary.rows.map((row) => (
                <tr key={`${row.category}|${row.provider}|${row.model}`} className="border-t border-border">
                  <td className="py-1.5">{row.model ? `${row.provider} · ${row.model}` : row.provider}</td>
                  <td>{labelOf(row.category)}</td>
                  <td>
                    {row.audioMs !== 0
                      ? formatMinutes(row.audioMs, locale)
                      : t("{count} tokens", { count: formatCount(row.inputTokens + row.outputTokens, locale) })}
                  </td>
                  <td>
                    <CostCell amounts={row} />
                  </td>
                </tr>
              ))}
            </tbody>
          </table>
        </Card>
      )}

      <Card>
        <div className="text-sm font-semibold">{t("Prices for estimates")}</div>
        <p className="mb-3 text-xs text-muted-foreground">
          {t("Enter your provider's list price to estimate costs it does not report. OpenRouter and Claude Code report their own.")}
        </p>
        {settings.ai.providers
          .filter((p) => p.kind !== "cli" && p.kind !== "tolvarin")
          .map((p) => (
            <div key={p.id} className="flex items-center justify-between gap-3 py-1 text-sm" data-provider={p.id}>
              <span>{p.model ? `${p.name} · ${p.model}` : p.name}</span>
              <span className="flex items-center gap-2 text-xs text-muted-foreground">
                <NumberField value={p.priceInputPerMtok} step={0.01} placeholder="—" label={t("in $/1M")}
                  save={(v) => setProviderPrice(p.id, "priceInputPerMtok", v)} />
                {t("in $/1M")}
                <NumberField value={p.priceOutputPerMtok} step={0.01} placeholder="—" label={t("out $/1M")}
                  save={(v) => setProviderPrice(p.id, "priceOutputPerMtok", v)} />
                {t("out $/1M")}
              </span>
            </div>
          ))}
        <div className="flex items-center justify-between gap-3 py-1 text-sm">
          <span>{t("ElevenLabs · speech recognition")}</span>
          <span className="flex items-center gap-2 text-xs text-muted-foreground">
            <NumberField value={settings.stt.pricePerHour} step={0.01} placeholder="—" label={t("$ per hour")}
              save={(v) => void patch({ stt: { pricePerHour: v } }).catch(reportFailure)} />
            {t("$ per hour")}
          </span>
        </div>
      </Card>
    </div>
  );
}
