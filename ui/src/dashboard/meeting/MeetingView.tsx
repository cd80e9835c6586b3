// The page of one meeting: notes, transcript and answers, with copy, export, print, e-mail,
// sharing, sending, rename and delete; it follows the core's events for this meeting only.

import { useState } from "react";
import { useLocation, useNavigate } from "react-router";
import { api } from "../../api/client";
import { useAlive } from "../../components/alive";
import { useConfirm } from "../../components/confirm";
import { cx } from "../../components/controls";
import { LoadFailure, Loading } from "../../components/load";
import { ActionFailure, type ActionFailed } from "../../components/actionFailure";
import { reportFailure } from "../../components/report";
import { useTranslate } from "../../i18n";
import { metaLine, tabFromQuery, type MeetingTab } from "./logic";
import { AnswersSection, MeetingNoticeBar, MeetingTabs, MeetingTitle } from "./MeetingParts";
import { MeetingToolbar } from "./MeetingToolbar";
import { NotesPanel } from "./notes/NotesPanel";
import { RecordingPlayer } from "./RecordingPlayer";
import { SyncStateLine } from "./SyncStateLine";
import { TranscriptView } from "./TranscriptView";
import { useMeetingData, useMeetingNotice, usePrintAll } from "./useMeeting";

export type { MeetingNotice } from "./useMeeting";

const RESTORED = "Version restored. The replaced text is kept in history.";

export function MeetingView({ id }: { id: string }) {
  const t = useTranslate();
  const navigate = useNavigate();
  const location = useLocation();
  const [tab, setTab] = useState<MeetingTab>(() => tabFromQuery(location.search));
  const [saving, setSaving] = useState(false);
  const [confirmDialog, confirm] = useConfirm();
  const [error, setError] = useState<ActionFailed | null>(null);
  const [showOriginal, setShowOriginal] = useState(false);
  const { notice, notify } = useMeetingNotice();
  const data = useMeetingData(id, notify);
  const { conversation, page, lines, answers, loaded, loadError } = data;
  const [printAll, forPrint] = usePrintAll();
  const alive = useAlive();

  const notes = page?.contentMd ?? "";
  const title = conversation?.title ?? "";

  const generate = () => {
    setError(null);
    data.setPage((current) =>
      current
        ? { ...current, status: "pending" }
        : { conversationId: id, status: "pending", contentMd: "", error: null, model: null, generatedAt: null, updatedAt: 0 },
    );
    api.meeting.generate(id).catch(reportFailure);
  };

  const rename = (text: string) => {
    const current = alive();
    api.conversations.rename(id, text).then(
      () => current() && data.setConversation((c) => (c ? { ...c, title: text } : c)),
      reportFailure,
    );
  };

  const clean = () => {
    data.setCleaning(true);
    api.meeting.cleanTranscript(id).catch(reportFailure);
  };

  const tabs: { value: MeetingTab; label: string }[] = [
    { value: "notes", label: t("Notes") },
    { value: "transcript", label: loaded.lines ? `${t("Transcript")} (${lines.length})` : t("Transcript") },
    { value: "answers", label: loaded.answers ? `${t("Answers")} (${answers.length})` : t("Answers") },
  ];

  return (
    <div data-testid="meeting-view" data-id={id}>
      <MeetingToolbar
        id={id}
        title={title}
        notes={notes}
        hasTranscript={lines.length > 0}
        notify={notify}
        onError={setError}
        confirm={confirm}
        forPrint={forPrint}
      />

      {notice && <MeetingNoticeBar notice={notice} />}
      {confirmDialog}
      <ActionFailure failure={error} testId="meeting-error" />
      {loadError !== null && (
        <LoadFailure what={t("Part of this meeting could not be loaded.")} error={loadError} onRetry={data.retry} testId="meeting-failure" />
      )}

      <header className="mb-4">
        <MeetingTitle title={title} onRename={conversation ? rename : null} />
        <p className="mt-1 text-sm text-muted-foreground" data-testid="meeting-meta">
          {loaded.conversation && loaded.lines ? metaLine(t, conversation?.createdAt ?? null, lines, page) : t("Loading…")}
        </p>
        <SyncStateLine conversationId={id} />
        <RecordingPlayer conversationId={id} />
      </header>

      <MeetingTabs tabs={tabs} tab={tab} onTab={setTab} />

      <section className={cx(tab !== "notes" && "hidden print:block")} data-testid="notes-section">
        {!loaded.page ? (
          loadError === null && <Loading testId="notes-loading" />
        ) : (
          <NotesPanel
            conversationId={id}
            page={page}
            revision={data.revision}
            saving={saving}
            onSaving={setSaving}
            onPage={data.setPage}
            onGenerate={generate}
            onProviders={() => navigate("/providers")}
            onRestored={(restored) => {
              data.setPage(restored);
              data.rebuild();
              notify({ text: RESTORED });
            }}
          />
        )}
      </section>
      <section className={cx(tab !== "transcript" && "hidden print:block")} data-testid="transcript-section">
        <h2 className="mt-6 mb-2 hidden text-lg font-semibold print:block">{t("Transcript")}</h2>
        {!loaded.lines ? (
          loadError === null && <Loading testId="transcript-loading" />
        ) : (
          <TranscriptView
            lines={lines}
            shown={tab === "transcript"}
            all={printAll}
            original={showOriginal}
            onOriginal={setShowOriginal}
            cleaning={data.cleaning}
            onClean={clean}
          />
        )}
      </section>
      {tab === "answers" && <AnswersSection answers={answers} loaded={loaded.answers} failed={loadError !== null} />}
    </div>
  );
}
