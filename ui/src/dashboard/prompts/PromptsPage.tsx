// The prompts page: the list with the default mark, the editor of one prompt with the library
// documents it may quote, and the follow-up buttons of the listen-mode prompts.

import { useEffect, useState } from "react";
import { ArrowDown, ArrowUp, Plus, Trash2 } from "lucide-react";
import { api, errorMessage } from "../../api/client";
import { useConfirm } from "../../components/confirm";
import { LoadFailure, Loading, useLoad } from "../../components/load";
import { ActionFailure, type ActionFailed } from "../../components/actionFailure";
import { useAlive } from "../../components/alive";
import type { KbDocument, PromptRecord, QuickActionConfig } from "../../api/types";
import { Button, Card, cx, PageHeader, Select, Switch, TextArea, TextInput } from "../../components/controls";
import { useTranslate } from "../../i18n";
import { newId } from "../../lib/helpers";
import { useSettings } from "../../settings/store";
import {
  buttonsPatch,
  canSavePrompt,
  defaultPromptId,
  editedLabel,
  GENERAL_PROMPT_ID,
  moveButton,
  ownButtons,
  resetList,
  shownButtons,
  TRANSLATE_PROMPT_ID,
} from "./logic";
import { reportFailure } from "../../components/report";

type Editing = { kind: "new" } | { kind: "prompt"; prompt: PromptRecord } | null;

export function PromptsPage() {
  return (
    <div data-testid="prompts-page">
      <PromptList />
      <div className="mt-12">
        <FollowUpButtonsEditor />
      </div>
    </div>
  );
}

function PromptList() {
  const t = useTranslate();
  const selected = useSettings((s) => s.settings?.ai.selectedPromptId);
  const patch = useSettings((s) => s.patch);
  const list = useLoad(() => api.prompts.list(), []);
  const prompts: PromptRecord[] = list.data ?? [];
  const load = list.retry;
  const [editing, setEditing] = useState<Editing>(null);
  const [error, setError] = useState<string | null>(null);

  const close = () => {
    setEditing(null);
    load();
  };
  const marked = defaultPromptId(selected);

  return (
    <>
      <PageHeader
        title={t("Prompts")}
        description={t("A prompt shapes every answer. Pick one as the default and switch any time.")}
        actions={
          <Button onClick={() => setEditing({ kind: "new" })} data-testid="prompt-new">
            <Plus />
            {t("New prompt")}
          </Button>
        }
      />
      {error && <p className="mb-3 text-sm text-destructive" role="alert">{error}</p>}
      {list.status === "failed" && (
        <LoadFailure what={t("The prompts could not be loaded.")} error={list.error} onRetry={list.retry} testId="prompts-failure" />
      )}
      {list.status === "loading" && list.data === undefined && <Loading />}
      <div className="space-y-2">
        {prompts.map((prompt) => {
          const isDefault = prompt.id === marked;
          return (
            <div
              key={prompt.id}
              className={cx("flex items-center gap-3 rounded-xl border border-border bg-card p-3", isDefault && "ring-2 ring-ring")}
              data-testid="prompt-card"
              data-prompt-id={prompt.id}
              data-default={isDefault ? "true" : "false"}
            >
              <div className="min-w-0 flex-1">
                <div className="flex flex-wrap items-center gap-x-2 text-sm font-medium">
                  <span className="min-w-0 wrap-anywhere" data-testid="prompt-card-name">
                    {t(prompt.name)}
                  </span>
                  {prompt.isBuiltin && <span className="rounded bg-muted px-1.5 text-[10px] text-muted-foreground">{t("built-in")}</span>}
                  {prompt.listenMode && <span className="rounded bg-muted px-1.5 text-[10px] text-muted-foreground">{t("listen")}</span>}
                </div>
                <p className="line-clamp-2 text-xs wrap-anywhere text-muted-foreground">{prompt.content}</p>
              </div>
              {isDefault ? (
                <span className="text-xs text-muted-foreground" data-testid="prompt-default">
                  {t("Default")}
                </span>
              ) : (
                <Button
                  size="sm"
                  variant="outline"
                  data-testid="prompt-use"
                  onClick={() => void patch({ ai: { selectedPromptId: prompt.id } }).catch((e) => setError(t.message(errorMessage(e))))}
                >
                  {t("Use")}
                </Button>
              )}
              <Button size="sm" variant="ghost" data-testid="prompt-open" onClick={() => setEditing({ kind: "prompt", prompt })}>
                {prompt.isBuiltin ? t("View") : t("Edit")}
              </Button>
            </div>
          );
        })}
      </div>
      {editing && (
        <PromptEditor
          key={editing.kind === "new" ? "new" : editing.prompt.id}
          prompt={editing.kind === "prompt" ? editing.prompt : null}
          onClose={close}
        />
      )}
    </>
  );
}

function PromptEditor({ prompt, onClose }: { prompt: PromptRecord | null; onClose: () => void }) {
  const t = useTranslate();
  const builtin = prompt?.isBuiltin ?? false;
  const [name, setName] = useState(prompt ? (builtin ? t(prompt.name) : prompt.name) : "");
  const [instructions, setInstructions] = useState(prompt?.content ?? "");
  const [listenMode, setListenMode] = useState(prompt?.listenMode ?? false);
  const [error, setError] = useState<string | null>(null);
  const [documents, setDocuments] = useState<KbDocument[]>([]);
  const [picked, setPicked] = useState<string[]>([]);

  useEffect(() => {
    api.kb.list().then(setDocuments, (e) => setError(t.message(errorMessage(e))));
    if (prompt) api.kb.promptDocuments(prompt.id).then(setPicked, (e) => setError(t.message(errorMessage(e))));
  }, [prompt, t]);

  const save = async () => {
    setError(null);
    try {
      const input = { name, content: instructions, listenMode };
      let id = prompt?.id;
      if (!prompt) id = (await api.prompts.create(input)).id;
      else if (!builtin) await api.prompts.update(prompt.id, input);
      await api.kb.setPromptDocuments(id!, picked);
      onClose();
    } catch (e) {
      setError(t.message(errorMessage(e)));
    }
  };
  const [confirmDialog, confirm] = useConfirm();
  const remove = async () => {
    if (!prompt) return;
    const ok = await confirm({
      title: t("Delete this prompt?"),
      body: t("The prompt “{name}” and its choice of documents are deleted. The documents stay in the library.", { name: prompt.name }),
      confirm: t("Delete prompt"),
    });
    if (ok) await deletePrompt();
  };
  // A failed delete says why with Retry, as the other deletes do; the question was answered.
  const [deleteFailure, setDeleteFailure] = useState<ActionFailed | null>(null);
  const alive = useAlive();
  const deletePrompt = async () => {
    if (!prompt) return;
    const current = alive();
    setDeleteFailure(null);
    try {
      await api.prompts.delete(prompt.id);
      onClose();
    } catch (e) {
      if (current()) setDeleteFailure({ error: e, retry: () => void deletePrompt() });
    }
  };

  return (
    <div className="mt-4" data-testid="prompt-editor">
    <Card>
      <h2 className="mb-3 text-sm font-semibold wrap-anywhere" data-testid="prompt-editor-title">
        {builtin ? t(prompt!.name) : prompt ? t("Edit prompt") : t("New prompt")}
      </h2>
      <div className="space-y-3">
        <label className="block text-sm">
          <span className="mb-1 block font-medium">{t("Name")}</span>
          <TextInput
            data-testid="prompt-name"
            value={name}
            readOnly={builtin}
            placeholder={t("Sales engineer")}
            onChange={(e) => setName(e.target.value)}
          />
        </label>
        <label className="block text-sm">
          <span className="mb-1 block font-medium">{t("Instructions")}</span>
          <TextArea
            data-testid="prompt-instructions"
            rows={8}
            value={instructions}
            readOnly={builtin}
            onChange={(e) => setInstructions(e.target.value)}
          />
          <span className="mt-1 block text-xs text-muted-foreground">{t("Tell the model who it is, how to answer and what to avoid.")}</span>
        </label>
        <div className="flex items-center gap-2 text-sm">
          <Switch checked={listenMode} disabled={builtin} onChange={setListenMode} aria-label={t("Show as a Listen mode tab")} />
          {t("Show as a Listen mode tab")}
        </div>
        {documents.length > 0 && (
          <div data-testid="prompt-documents">
            <div className="text-sm font-medium">{t("Documents")}</div>
            <p className="text-xs text-muted-foreground">{t("Pick the Library documents this profile may quote. None picked means all documents.")}</p>
            <div className="mt-2 max-h-40 space-y-1 overflow-y-auto rounded-md border border-border p-2">
              {documents.map((doc) => (
                <label key={doc.id} className="flex items-center gap-2 text-sm">
                  <input
                    type="checkbox"
                    data-testid="prompt-document"
                    data-doc-id={doc.id}
                    checked={picked.includes(doc.id)}
                    onChange={(e) =>
                      setPicked((ids) => (e.target.checked ? [...ids, doc.id] : ids.filter((id) => id !== doc.id)))
                    }
                  />
                  <span className="min-w-0 wrap-anywhere">{doc.name}</span>
                </label>
              ))}
            </div>
          </div>
        )}
        {confirmDialog}
        {error && <p className="text-sm text-destructive" data-testid="prompt-error">{error}</p>}
        <ActionFailure failure={deleteFailure} testId="prompt-delete-error" compact />
        <div className="flex items-center gap-2">
          {prompt && !builtin && (
            <Button variant="destructive" size="sm" onClick={() => void remove()} data-testid="prompt-delete">
              <Trash2 />
              {t("Delete")}
            </Button>
          )}
          <div className="flex-1" />
          <Button variant="outline" size="sm" onClick={onClose} data-testid="prompt-cancel">
            {t("Cancel")}
          </Button>
          <Button size="sm" disabled={!canSavePrompt(name, instructions)} onClick={() => void save()} data-testid="prompt-save">
            {t("Save")}
          </Button>
        </div>
      </div>
    </Card>
    </div>
  );
}

function FollowUpButtonsEditor() {
  const t = useTranslate();
  const settings = useSettings((s) => s.settings);
  const patch = useSettings((s) => s.patch);
  const [profiles, setProfiles] = useState<PromptRecord[]>([]);
  const [profile, setProfile] = useState(GENERAL_PROMPT_ID);
  const [pending, setPending] = useState<QuickActionConfig[] | null>(null);
  const [confirmDialog, confirm] = useConfirm();

  useEffect(() => {
    api.prompts.list().then((list) => setProfiles(list.filter((p) => p.listenMode)), reportFailure);
  }, []);

  if (!settings) return null;
  const listen = settings.listen;
  const list = shownButtons(listen, profile, pending);
  const hasOwn = ownButtons(listen, profile) !== undefined;
  const sharedBy = profiles.filter((p) => !ownButtons(listen, p.id)).map((p) => t(p.name));

  const save = (next: QuickActionConfig[]) => {
    setPending(next);
    patch(buttonsPatch(listen, profile, next)).then(
      () => setPending(null),
      () => {}, // the pending list stays shown; the store keeps its last answered settings
    );
  };
  const reset = async () => {
    const ok = await confirm({
      title: t("Reset the follow-up buttons?"),
      body: t("This profile's buttons go back to the defaults. Buttons you added or changed are lost."),
      confirm: t("Reset"),
    });
    if (!ok) return;
    api.settings.defaults().then((defaults) => save(resetList(listen, defaults.listen, profile)), reportFailure);
  };
  const remove = async (index: number) => {
    const ok = await confirm({
      title: t("Delete this button?"),
      body: t("The follow-up button “{name}” is removed from this profile.", { name: t(list[index].label) }),
      confirm: t("Delete button"),
    });
    const id = list[index].id;
    if (ok) save(list.filter((b) => b.id !== id));
  };
  const add = () =>
    save([...list, { id: newId(), label: t("New button"), instruction: "", labelFromRemark: false }]);
  const change = (index: number, changes: Partial<QuickActionConfig>) =>
    save(list.map((b, i) => (i === index ? { ...b, ...changes } : b)));

  return (
    <section data-testid="followup-editor">
      {confirmDialog}
      <div className="mb-3 flex items-start justify-between gap-4">
        <div>
          <h2 className="text-lg font-semibold">{t("Follow-up buttons")}</h2>
          <p className="mt-1 text-sm text-muted-foreground">
            {t("Shown under Listen answers.")} <code>{"{remark}"}</code> {t("stands for what the other side said last.")}
            {profile === TRANSLATE_PROMPT_ID && (
              <>
                {" "}
                <code>{"{target}"}</code> {t("is the language chosen with the flag.")}
              </>
            )}{" "}
            {t("The first button also answers by itself and on Answer now.")}
          </p>
        </div>
        <div className="flex shrink-0 gap-2">
          <Button variant="outline" size="sm" onClick={() => void reset()} data-testid="followup-reset">
            {t("Reset")}
          </Button>
          <Button size="sm" onClick={add} data-testid="followup-add">
            <Plus />
            {t("Add")}
          </Button>
        </div>
      </div>
      <div className="mb-3 flex flex-wrap items-center gap-2 text-sm">
        <span id="followup-profile-label">{t("Profile")}</span>
        <Select
          className="w-56"
          aria-labelledby="followup-profile-label"
          data-testid="followup-profile"
          value={profile}
          options={profiles.map((p) => ({ value: p.id, label: t(p.name) }))}
          onChange={(value) => {
            setPending(null);
            setProfile(value);
          }}
        />
        {hasOwn ? (
          <span className="text-muted-foreground" data-testid="followup-own">
            {t("This profile has its own buttons.")}
          </span>
        ) : (
          <>
            <span className="text-muted-foreground" data-testid="followup-shared">
              {t("Shared buttons, used by: {names}.", { names: sharedBy.join(", ") })}
            </span>
            <Button
              size="sm"
              variant="outline"
              data-testid="followup-give-own"
              onClick={() => void patch({ listen: { quickActionsByPrompt: { [profile]: [...listen.quickActions] } } }).catch(reportFailure)}
            >
              {t("Give this profile its own buttons")}
            </Button>
          </>
        )}
      </div>
      <div className="space-y-2">
        {list.map((button, index) => (
          <FollowUpButtonCard
            key={button.id}
            button={button}
            first={index === 0}
            last={index === list.length - 1}
            onChange={(changes) => change(index, changes)}
            onMove={(by) => save(moveButton(list, index, by))}
            onDelete={() => void remove(index)}
          />
        ))}
      </div>
    </section>
  );
}

function FollowUpButtonCard({
  button,
  first,
  last,
  onChange,
  onMove,
  onDelete,
}: {
  button: QuickActionConfig;
  first: boolean;
  last: boolean;
  onChange: (changes: Partial<QuickActionConfig>) => void;
  onMove: (by: -1 | 1) => void;
  onDelete: () => void;
}) {
  const t = useTranslate();
  const shownLabel = t(button.label);
  const [label, setLabel] = useState(shownLabel);
  const [instruction, setInstruction] = useState(button.instruction);
  useEffect(() => setLabel(shownLabel), [shownLabel]);
  useEffect(() => setInstruction(button.instruction), [button.instruction]);
  return (
    <div data-testid="followup-button">
    <Card className="p-3">
      <div className="flex items-center gap-2">
        <TextInput
          className="flex-1"
          aria-label={t("Button label")}
          data-testid="followup-label"
          value={label}
          onChange={(e) => setLabel(e.target.value)}
          onBlur={() => {
            const next = editedLabel(shownLabel, label);
            if (next === null) setLabel(shownLabel);
            else onChange({ label: next });
          }}
        />
        <label className="flex items-center gap-1 text-xs">
          <input
            type="checkbox"
            data-testid="followup-remark"
            checked={button.labelFromRemark}
            onChange={(e) => onChange({ labelFromRemark: e.target.checked })}
          />
          {t("Title the answer with the remark")}
        </label>
        <Button variant="ghost" size="icon" disabled={first} aria-label={t("Move up")} title={t("Move up")} onClick={() => onMove(-1)} data-testid="followup-up">
          <ArrowUp />
        </Button>
        <Button variant="ghost" size="icon" disabled={last} aria-label={t("Move down")} title={t("Move down")} onClick={() => onMove(1)} data-testid="followup-down">
          <ArrowDown />
        </Button>
        <Button variant="ghost" size="icon" aria-label={t("Delete")} title={t("Delete")} onClick={onDelete} data-testid="followup-delete" className="text-destructive">
          <Trash2 />
        </Button>
      </div>
      <TextArea
        className="mt-2"
        rows={2}
        aria-label={t("Instructions")}
        data-testid="followup-instruction"
        placeholder={t("What the assistant should do, e.g. Summarise the objections raised so far.")}
        value={instruction}
        onChange={(e) => setInstruction(e.target.value)}
        onBlur={() => {
          if (instruction !== button.instruction) onChange({ instruction });
        }}
      />
    </Card>
    </div>
  );
}
