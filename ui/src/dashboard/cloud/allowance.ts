// The figures the cloud page shows of an account's allowance: shares, minutes, percent and dates.

import type { CloudUsage } from "../../api/types";

export type MeterTone = "full" | "high" | "normal";

/** The part of an allowance used, from 0 to 1; an allowance of 0 or less counts as used up. */
export function meterShare(used: number, total: number): number {
  if (!(total > 0)) return 1;
  return Math.min(1, Math.max(0, used / total));
}

export function meterTone(share: number): MeterTone {
  if (share >= 1) return "full";
  if (share > 0.8) return "high";
  return "normal";
}

export interface AllowanceFigures {
  sttUsedMinutes: number;
  sttTotalMinutes: number;
  llmPercent: number;
}

export function allowanceFigures(usage: CloudUsage): AllowanceFigures {
  return {
    sttUsedMinutes: Math.floor(usage.sttUsedSeconds / 60),
    sttTotalMinutes: Math.round(usage.sttAllowanceSeconds / 60),
    llmPercent:
      usage.llmAllowanceUsd > 0 ? Math.min(100, Math.round((usage.llmUsedUsd / usage.llmAllowanceUsd) * 100)) : 100,
  };
}

/** The end of the allowance period (seconds since the epoch) as day and long month name. */
export function renewalDate(periodEnd: number, locale: string): string {
  return new Intl.DateTimeFormat(locale, { day: "numeric", month: "long" }).format(new Date(periodEnd * 1000));
}

/** The account page of the server, where a subscription is explained. */
export function accountPageUrl(serverUrl: string): string {
  return `${serverUrl.replace(/\/+$/, "")}/account/`;
}
