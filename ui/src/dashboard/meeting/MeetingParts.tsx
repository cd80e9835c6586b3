// Pieces of the meeting page: the notice with its one action, the title that renames on click,
// the tab strip and the answers given during the meeting.

import { useState } from "react";
import { openUrl, revealInFinder } from "../../api/client";
import type { ChatMessage } from "../../api/types";
import { Button, cx, TextInput } from "../../components/controls";
import { Loading } from "../../components/load";
import { MarkdownView } from "../../components/MarkdownView";
import { reportFailure } from "../../components/report";
import { Tooltip } from "../../components/Tooltip";
import { useTranslate } from "../../i18n";
import { timeLabel } from "../../lib/helpers";
import type { MeetingTab } from "./logic";
import type { MeetingNotice } from "./useMeeting";

export function MeetingNoticeBar({ notice }: { notice: MeetingNotice }) {
  const t = useTranslate();
  return (
    <div className="mb-3 flex items-center gap-3 rounded-md bg-muted px-3 py-2 text-sm print:hidden" data-testid="meeting-notice">
      <span className="flex-1">{t(notice.text, notice.values)}</span>
      {notice.path ? (
        <Button size="xs" variant="outline" onClick={() => void revealInFinder(notice.path!).catch(reportFailure)}>
          {t("Show in folder")}
        </Button>
      ) : notice.url ? (
        <Button size="xs" variant="outline" onClick={() => void openUrl(notice.url!).catch(reportFailure)}>
          {t("Open")}
        </Button>
      ) : null}
    </div>
  );
}

/** The title; a click edits it, Enter or leaving the field saves, Escape keeps the old one. */
export function MeetingTitle({ title, onRename }: { title: string; onRename: ((text: string) => void) | null }) {
  const t = useTranslate();
  const [editing, setEditing] = useState<string | null>(null);

  const finish = (save: boolean) => {
    const text = (editing ?? "").trim();
    setEditing(null);
    if (!save || !onRename || text === "" || text === title) return;
    onRename(text);
  };

  return editing !== null ? (
    <TextInput
      autoFocus
      data-testid="meeting-title-input"
      className="text-xl font-semibold"
      value={editing}
      onChange={(e) => setEditing(e.target.value)}
      onBlur={() => finish(true)}
      onKeyDown={(e) => {
        if (e.key === "Enter") finish(true);
        else if (e.key === "Escape") finish(false);
      }}
    />
  ) : (
    <Tooltip label={t("Click to rename")}>
      <h1 className="cursor-text text-2xl font-semibold tracking-tight wrap-anywhere" data-testid="meeting-title" onClick={() => setEditing(title)}>
        {title || t("Meeting")}
      </h1>
    </Tooltip>
  );
}

export function MeetingTabs({
  tabs,
  tab,
  onTab,
}: {
  tabs: { value: MeetingTab; label: string }[];
  tab: MeetingTab;
  onTab: (tab: MeetingTab) => void;
}) {
  return (
    <nav className="mb-4 flex gap-4 border-b border-border text-sm print:hidden" role="tablist">
      {tabs.map((item) => (
        <button
          key={item.value}
          type="button"
          role="tab"
          data-tab={item.value}
          aria-selected={tab === item.value}
          onClick={() => onTab(item.value)}
          className={cx(
            "-mb-px border-b-2 px-1 pb-2",
            tab === item.value ? "border-primary font-medium" : "border-transparent text-muted-foreground hover:text-foreground",
          )}
        >
          {item.label}
        </button>
      ))}
    </nav>
  );
}

export function AnswersSection({ answers, loaded, failed }: { answers: ChatMessage[]; loaded: boolean; failed: boolean }) {
  const t = useTranslate();
  return (
    <section data-testid="answers-section">
      {!loaded ? (
        !failed && <Loading testId="answers-loading" />
      ) : answers.length === 0 ? (
        <p className="text-sm text-muted-foreground">{t("No answers were requested during this meeting.")}</p>
      ) : (
        <div className="space-y-3">
          {answers.map((a) => (
            <div key={a.id} className="rounded-lg border border-border p-3" data-testid="answer-card">
              <div className="mb-1 text-xs text-muted-foreground">{timeLabel(a.createdAt)}</div>
              <MarkdownView text={a.content} />
            </div>
          ))}
        </div>
      )}
    </section>
  );
}
