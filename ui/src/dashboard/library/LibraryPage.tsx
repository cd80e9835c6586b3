// The document library: add files (picked or dropped on the window), read their passages, delete
// them, and try a question to see which passages an answer would get.

import { useCallback, useEffect, useRef, useState } from "react";
import { useNavigate, useParams } from "react-router";
import { ChevronRight, FileText, Search, Trash2, Upload } from "lucide-react";
import { api, errorMessage } from "../../api/client";
import { useEvent } from "../../api/events";
import type { KbDocument, KbHit, KbImportResult } from "../../api/types";
import { Button, Card, cx, PageHeader, TextInput } from "../../components/controls";
import { useConfirm } from "../../components/confirm";
import { LoadFailure, Loading, useLoad } from "../../components/load";
import { ActionFailure, type ActionFailed } from "../../components/actionFailure";
import { useLocaleTag, useTranslate } from "../../i18n";
import { dayLabel } from "../../lib/helpers";
import { formatBytes, importErrorLines, LIBRARY_ACCEPT, MAX_FILE_BYTES, readFileBase64, tooLargeResult } from "./logic";

type Passage = [number | null, string];

async function importPicked(file: File): Promise<KbImportResult> {
  // A file over the limit never enters the page's memory.
  if (file.size > MAX_FILE_BYTES) return tooLargeResult(file.name);
  try {
    return await api.kb.add(file.name, await readFileBase64(file));
  } catch (e) {
    return { name: file.name, document: null, error: errorMessage(e) };
  }
}

export function LibraryPage() {
  const t = useTranslate();
  const navigate = useNavigate();
  const { docId } = useParams();
  const picker = useRef<HTMLInputElement>(null);
  const list = useLoad(() => api.kb.list(), []);
  const documents: KbDocument[] = list.data ?? [];
  const [confirmDialog, confirm] = useConfirm();
  const [reading, setReading] = useState(0);
  const [errors, setErrors] = useState<string[]>([]);
  const [failure, setFailure] = useState<ActionFailed | null>(null);
  const [dragging, setDragging] = useState(false);
  const [question, setQuestion] = useState("");
  const [hits, setHits] = useState<KbHit[] | null>(null);
  const [passages, setPassages] = useState<Record<string, Passage[]>>({});
  const opened = useRef(passages);
  opened.current = passages;

  const reload = list.retry;

  const handleResults = (results: KbImportResult[]) => {
    setErrors(importErrorLines(results, t.message));
    reload();
  };

  const pick = async (files: File[]) => {
    setReading((n) => n + files.length);
    const results: KbImportResult[] = [];
    for (const file of files) {
      results.push(await importPicked(file));
      setReading((n) => n - 1);
    }
    handleResults(results);
  };

  useEvent("drag:enter", () => setDragging(true));
  useEvent("drag:over", () => setDragging(true));
  useEvent("drag:leave", () => setDragging(false));
  const addPaths = (paths: string[]) => {
    setFailure(null);
    setReading((n) => n + 1);
    api.kb
      .addPaths(paths)
      .then(handleResults, (e) => setFailure({ error: e, retry: () => addPaths(paths) }))
      .finally(() => setReading((n) => n - 1));
  };
  useEvent("drag:drop", ({ paths }) => {
    setDragging(false);
    addPaths(paths);
  });

  const openPassages = useCallback((id: string) => {
    api.kb.chunks(id).then(
      (chunks) => {
        if (!opened.current[id]) setPassages((p) => ({ ...p, [id]: chunks }));
      },
      (e) => setErrors([t("The passages could not be loaded: {error}", { error: t.message(errorMessage(e)) })]),
    );
  }, [t]);

  useEffect(() => {
    if (docId && !opened.current[docId]) openPassages(docId);
  }, [docId, openPassages]);

  const toggle = (id: string) => {
    if (passages[id]) {
      setPassages(({ [id]: _closed, ...rest }) => rest);
    } else {
      openPassages(id);
    }
  };

  const remove = async (doc: KbDocument) => {
    const ok = await confirm({
      title: t("Delete this document?"),
      body: t("“{name}” and its passages leave the library. The file on your disk stays.", { name: doc.name }),
      confirm: t("Delete document"),
    });
    if (ok) erase(doc);
  };
  // Retry deletes again: the question was already answered.
  const erase = (doc: KbDocument) => {
    setFailure(null);
    api.kb.delete(doc.id).then(
      () => {
        if (doc.id === docId) navigate("/library");
        reload();
      },
      (e) => setFailure({ error: e, retry: () => erase(doc) }),
    );
  };

  const search = () => {
    if (!question.trim()) {
      setHits(null);
      return;
    }
    api.kb.search(question, null).then(setHits, (e) =>
      setErrors([t("The search failed: {error}", { error: t.message(errorMessage(e)) })]),
    );
  };

  return (
    <div data-testid="library-page">
      <PageHeader
        title={t("Library")}
        description={t(
          "Documents the assistant can quote: price lists, scripts, your resume, product docs. They stay on this computer and are searched locally.",
        )}
        actions={
          <Button onClick={() => picker.current?.click()} data-testid="library-add">
            <Upload />
            {t("Add files")}
          </Button>
        }
      />
      <input
        ref={picker}
        type="file"
        multiple
        accept={LIBRARY_ACCEPT}
        className="hidden"
        data-testid="library-picker"
        onChange={(e) => {
          const files = Array.from(e.target.files ?? []);
          e.target.value = "";
          if (files.length) void pick(files);
        }}
      />

      <div
        data-testid="library-dropzone"
        data-dragging={dragging ? "true" : "false"}
        className={cx(
          "mb-4 rounded-xl border-2 border-dashed p-6 text-center text-sm transition-colors",
          dragging ? "border-primary bg-primary/5" : "border-border text-muted-foreground",
        )}
      >
        <p>{reading > 0 ? t("Reading documents…") : t("Drop PDF, Word, PowerPoint, Markdown or text files here.")}</p>
        <p className="mt-1 text-xs text-muted-foreground">{t("Scanned PDFs without a text layer are not supported yet.")}</p>
      </div>

      {errors.length > 0 && (
        <div
          className="mb-4 space-y-1 rounded-lg border border-destructive/40 bg-destructive/10 p-3 text-sm text-destructive"
          data-testid="library-errors"
        >
          {errors.map((line, i) => (
            <p key={i}>{line}</p>
          ))}
        </div>
      )}

      <ActionFailure failure={failure} testId="library-action-error" />
      {confirmDialog}
      {list.status === "failed" && (
        <LoadFailure what={t("The documents could not be loaded.")} error={list.error} onRetry={list.retry} testId="library-failure" />
      )}
      {list.status === "loading" && list.data === undefined ? (
        <Loading />
      ) : documents.length === 0 ? (
        list.status === "ready" && (
          <p className="text-sm text-muted-foreground" data-testid="library-empty">
            {t("No documents yet.")}
          </p>
        )
      ) : (
        <div className="space-y-2" data-testid="library-documents">
          {documents.map((doc) => (
            <DocumentCard
              key={doc.id}
              doc={doc}
              highlighted={doc.id === docId}
              passages={passages[doc.id]}
              onToggle={() => toggle(doc.id)}
              onDelete={() => void remove(doc)}
            />
          ))}
        </div>
      )}

      {documents.length > 0 && (
        <Card className="mt-6">
          <h2 className="text-sm font-semibold">{t("Try a question")}</h2>
          <p className="mt-1 text-xs text-muted-foreground">{t("See which passages the assistant would get for it.")}</p>
          <div className="mt-3 flex gap-2">
            <div className="relative flex-1">
              <Search className="pointer-events-none absolute top-1/2 left-2.5 size-4 -translate-y-1/2 text-muted-foreground" />
              <TextInput
                className="pl-8"
                data-testid="library-question"
                placeholder={t("Does the plan include SSO?")}
                value={question}
                onChange={(e) => setQuestion(e.target.value)}
                onKeyDown={(e) => {
                  if (e.key === "Enter") search();
                }}
              />
            </div>
            <Button variant="outline" onClick={search} data-testid="library-search">
              {t("Search")}
            </Button>
          </div>
          {hits && (
            <div className="mt-3 space-y-2" data-testid="library-hits">
              {hits.length === 0 ? (
                <p className="text-sm text-muted-foreground">{t("Nothing relevant found.")}</p>
              ) : (
                hits.map((hit, i) => (
                  <div key={i} className="rounded-lg border border-border p-3 text-sm" data-testid="library-hit">
                    <div className="text-xs font-medium wrap-anywhere">
                      {hit.name}
                      {hit.page != null && `, ${t("page {page}", { page: hit.page })}`}
                    </div>
                    <p className="mt-1 whitespace-pre-wrap text-muted-foreground wrap-anywhere">{hit.snippet}</p>
                  </div>
                ))
              )}
            </div>
          )}
        </Card>
      )}
    </div>
  );
}

function DocumentCard({
  doc,
  highlighted,
  passages,
  onToggle,
  onDelete,
}: {
  doc: KbDocument;
  highlighted: boolean;
  passages: Passage[] | undefined;
  onToggle: () => void;
  onDelete: () => void;
}) {
  const t = useTranslate();
  const localeTag = useLocaleTag();
  const details = [
    ...(doc.pages != null ? [t("{n} page|{n} pages", { n: doc.pages })] : []),
    t("{n} passage|{n} passages", { n: doc.chunkCount }),
    formatBytes(doc.size, t, localeTag),
    t("added {date}", { date: dayLabel(doc.createdAt, new Date(), true) }),
  ];
  return (
    <div
      className={cx("rounded-xl border border-border bg-card", highlighted && "ring-2 ring-ring")}
      data-testid="library-document"
      data-doc-id={doc.id}
      data-highlighted={highlighted ? "true" : "false"}
    >
      <div className="flex items-center gap-3 p-3">
        <FileText className="size-5 shrink-0 text-muted-foreground" />
        <div className="min-w-0 flex-1">
          <div className="truncate text-sm font-medium" title={doc.name} data-testid="library-document-name">
            {doc.name}
          </div>
          <div className="text-xs text-muted-foreground" data-testid="library-document-details">
            {details.join(" · ")}
          </div>
        </div>
        <Button variant="ghost" size="sm" onClick={onToggle} data-testid="library-text" aria-expanded={!!passages}>
          {t("Text")}
          <ChevronRight className={cx("transition-transform", passages && "rotate-90")} />
        </Button>
        <Button variant="ghost" size="icon" onClick={onDelete} aria-label={t("Delete")} title={t("Delete")} data-testid="library-delete">
          <Trash2 />
        </Button>
      </div>
      {passages && (
        <div className="max-h-96 space-y-3 overflow-y-auto border-t border-border p-3" data-testid="library-passages" tabIndex={0} role="region" aria-label={t("Text")}>
          {passages.map(([page, text], i) => (
            <div key={i} className="text-sm" data-testid="library-passage">
              {page != null && (
                <div className="text-xs font-medium text-muted-foreground">
                  {t("Page")} {page}
                </div>
              )}
              <p className="whitespace-pre-wrap wrap-anywhere">{text}</p>
            </div>
          ))}
        </div>
      )}
    </div>
  );
}
