// The Speech page: the recogniser and its key, the conversation language, key terms, the audio
// sources and the automatic answers of Listen mode. Every control writes its setting at once.

import { useConfirm } from "../../components/confirm";
import { useEffect, useState, type ReactNode } from "react";
import { useNavigate } from "react-router";
import { api, errorMessage, openUrl, STT_SECRET_KEY } from "../../api/client";
import type { AudioInputDevice, Settings, SettingsPatch } from "../../api/types";
import { CLOUD_ROUTE, useCloudStatus } from "../../cloud/status";
import { Button, Card, ChoiceRow, LabeledField, PageHeader, RangeInput, Select, SettingRow, SwitchRow, TextArea, TextInput } from "../../components/controls";
import { useTranslate } from "../../i18n";
import { useSettings } from "../../settings/store";
import { ELEVENLABS_KEYS_URL } from "../welcome/logic";
import {
  ELEVENLABS_KEY_PREFIX,
  GAP_SLIDER,
  KEYTERM_MAX_CHARS,
  KEYTERM_MAX_COUNT,
  keyTermsReport,
  minutesLeft,
  recognizerShown,
  silenceFromSlider,
  silenceSliderValue,
  SILENCE_SLIDER,
  SPEECH_LANGUAGES,
  splitKeyTerms,
} from "./logic";
import { reportFailure } from "../../components/report";
import { useAlive } from "../../components/alive";
import { ActionFailure, type ActionFailed } from "../../components/actionFailure";

type Stt = Settings["stt"];
type Listen = Settings["listen"];

type Save = (partial: SettingsPatch) => Promise<void>;

/** Writes a setting at once; a refusal is said in the card the control is in (the control keeps
 *  the stored value), with Retry, until a later change there is saved. */
function useCardSave(testId: string): [Save, ReactNode] {
  const [failure, setFailure] = useState<ActionFailed | null>(null);
  const alive = useAlive();
  const save: Save = (partial) => {
    const current = alive();
    return useSettings
      .getState()
      .patch(partial)
      .then(
        () => void (current() && setFailure(null)),
        (e) => void (current() && setFailure({ error: e, retry: () => void save(partial) })),
      );
  };
  return [save, <ActionFailure failure={failure} testId={testId} className="mt-3" compact />];
}

function Slider({
  value,
  min,
  max,
  onChange,
  save,
  testId,
  label,
  valueText,
}: {
  value: number;
  min: number;
  max: number;
  onChange: (v: number) => SettingsPatch;
  save: Save;
  testId: string;
  label: string;
  valueText: (v: number) => string;
}) {
  return (
    <RangeInput
      className="w-40"
      min={min}
      max={max}
      value={value}
      aria-label={label}
      valueText={valueText}
      onCommit={(v) => save(onChange(v))}
      data-testid={testId}
    />
  );
}

export function KeyTermsField({ stored, save }: { stored: readonly string[]; save: Save }) {
  const t = useTranslate();
  const [text, setText] = useState(() => stored.join(", "));
  const terms = splitKeyTerms(text);
  const { skipped, overCount } = keyTermsReport(terms);
  return (
    <div className="mt-4" data-testid="keyterms">
      <LabeledField
        label={t("Key terms")}
        hint={t(
          "Names, products and jargon, separated by commas: they are recognized as written instead of something that sounds alike. Up to {max} terms of up to {chars} characters. While terms are set, ElevenLabs charges about a third more for recognition.",
          { max: KEYTERM_MAX_COUNT, chars: KEYTERM_MAX_CHARS },
        )}
      >
        <TextArea
          rows={3}
          value={text}
          placeholder={t("Kubernetes, Grafana, Kibana, Argo CD, CockroachDB")}
          onChange={(e) => setText(e.target.value)}
          onBlur={() => save({ stt: { keyterms: splitKeyTerms(text) } })}
          data-testid="keyterms-field"
        />
      </LabeledField>
      {(skipped.length > 0 || overCount) && (
        <div className="mt-1 space-y-0.5 text-xs text-destructive" data-testid="keyterms-notes">
          {skipped.length > 0 && (
            <p data-testid="keyterms-skipped">{t("Longer than {chars} characters, skipped: {terms}", { chars: KEYTERM_MAX_CHARS, terms: skipped.join(", ") })}</p>
          )}
          {overCount && <p data-testid="keyterms-over">{t("Only the first {max} terms are used.", { max: KEYTERM_MAX_COUNT })}</p>}
        </div>
      )}
    </div>
  );
}

function RecognizerCard({ stt }: { stt: Stt }) {
  const t = useTranslate();
  const [save, saveFailure] = useCardSave("recognizer-save-error");
  const navigate = useNavigate();
  const { status } = useCloudStatus();
  const [key, setKey] = useState("");
  const [stored, setStored] = useState(false);
  const [error, setError] = useState<string | null>(null);

  const alive = useAlive();
  useEffect(() => {
    const current = alive();
    api.secrets.exists(STT_SECRET_KEY).then((exists) => current() && setStored(exists), reportFailure);
  }, [alive]);

  const saveKey = async () => {
    const value = key.trim();
    if (!value) return;
    try {
      await api.secrets.set(STT_SECRET_KEY, value);
      setKey("");
      setStored(true);
      setError(null);
    } catch (e) {
      setError(errorMessage(e));
    }
  };
  const [confirmDialog, confirm] = useConfirm();
  const removeKey = async () => {
    const ok = await confirm({
      title: t("Remove the stored ElevenLabs key?"),
      body: t("The key is deleted from the system keychain. Speech recognition stops until you enter a key again."),
      confirm: t("Remove key"),
    });
    if (!ok) return;
    try {
      await api.secrets.delete(STT_SECRET_KEY);
      setStored(false);
    } catch (e) {
      // the key stays as it was
      reportFailure(e);
    }
  };

  const cloud = stt.provider === "tolvarin";
  const minutes = minutesLeft(status);
  return (
    <Card>
      {recognizerShown(status, stt.provider) && (
        <div className="mb-4" data-testid="speech-recognizer">
          <LabeledField label={t("Recognizer")}>
            <Select
              value={cloud ? "tolvarin" : "elevenlabs"}
              options={[
                { value: "elevenlabs", label: t("ElevenLabs with my key") },
                { value: "tolvarin", label: t("Tolvarin Cloud, no key needed") },
              ]}
              onChange={(value) => save({ stt: { provider: value as Stt["provider"] } })}
              data-testid="speech-recognizer-select"
            />
          </LabeledField>
        </div>
      )}
      {cloud ? (
        <div className="flex items-start justify-between gap-4" data-testid="speech-cloud">
          <div className="min-w-0">
            <h2 className="text-sm font-semibold">{t("ElevenLabs Scribe through Tolvarin Cloud")}</h2>
            <p className="mt-1 text-sm text-muted-foreground" data-testid="speech-cloud-minutes">
              {minutes !== null
                ? t("{n} min left this month. Audio goes straight to ElevenLabs, not through our server.", { n: minutes })
                : t("The same recognition, on your account's monthly minutes. Audio goes straight to ElevenLabs, not through our server.")}
            </p>
          </div>
          <Button size="sm" variant="outline" onClick={() => navigate(CLOUD_ROUTE)}>
            {t("Details")}
          </Button>
        </div>
      ) : (
        <div data-testid="speech-own-key">
          <div className="flex items-start justify-between gap-4">
            <div className="min-w-0">
              <h2 className="text-sm font-semibold">{t("ElevenLabs Scribe")}</h2>
              <p className="mt-1 text-sm text-muted-foreground">
                {t("Realtime recognition with about 150 ms latency, 90+ languages. Your key is stored in the system keychain.")}
              </p>
            </div>
            <Button size="sm" variant="outline" onClick={() => void openUrl(ELEVENLABS_KEYS_URL).catch(reportFailure)} data-testid="speech-get-key">
              {t("Get a key")}
            </Button>
          </div>
          <div className="mt-4">
            <LabeledField
              label={t("API key")}
              hint={stored ? t("A key is saved. Enter a new one to replace it.") : t("Needs the speech_to_text permission.")}
            >
              <div className="flex gap-2">
                <TextInput
                  type="password"
                  autoComplete="off"
                  value={key}
                  placeholder={stored ? "••••••••" : `${ELEVENLABS_KEY_PREFIX}…`}
                  onChange={(e) => setKey(e.target.value)}
                  data-testid="speech-key-field"
                  data-stored={stored ? "true" : "false"}
                />
                <Button onClick={() => void saveKey()} disabled={key.trim() === ""} data-testid="speech-key-save">
                  {t("Save")}
                </Button>
                {confirmDialog}
                {stored && (
                  <Button variant="destructive" onClick={() => void removeKey()} data-testid="speech-key-remove">
                    {t("Remove")}
                  </Button>
                )}
              </div>
            </LabeledField>
            {error && (
              <p className="mt-1 text-xs text-destructive" data-testid="speech-key-error">
                {t.message(error)}
              </p>
            )}
          </div>
        </div>
      )}
      <div className="mt-4">
        <LabeledField
          label={t("Language")}
          hint={t("Pick one when the whole conversation is in a single language: recognition gets more accurate.")}
        >
          <Select
            value={stt.languageCode ?? ""}
            options={SPEECH_LANGUAGES.map((l) => ({ value: l.code, label: t(l.label) }))}
            onChange={(value) => save({ stt: { languageCode: value === "" ? null : value } })}
            data-testid="speech-language"
          />
        </LabeledField>
      </div>
      <KeyTermsField key={JSON.stringify(stt.keyterms)} stored={stt.keyterms} save={save} />
      {saveFailure}
    </Card>
  );
}

function SourcesCard({ stt, listen }: { stt: Stt; listen: Listen }) {
  const t = useTranslate();
  const [save, saveFailure] = useCardSave("sources-save-error");
  const [devices, setDevices] = useState<AudioInputDevice[]>([]);

  const alive = useAlive();
  useEffect(() => {
    const current = alive();
    api.listen.inputDevices().then((list) => current() && setDevices(list), reportFailure);
  }, [alive]);

  const deviceOptions = [
    { value: "", label: t("System default") },
    ...devices.map((d) => ({ value: d.name, label: d.isDefault ? `${d.name}${t(" (default)")}` : d.name })),
  ];
  // A stored device that is not plugged in now still shows as chosen.
  if (stt.micDevice && !devices.some((d) => d.name === stt.micDevice)) deviceOptions.push({ value: stt.micDevice, label: stt.micDevice });

  return (
    <Card className="mt-4">
      <h2 className="mb-3 text-sm font-semibold">{t("Audio sources")}</h2>
      <SwitchRow
        data-testid="speech-mic"
        title={t("Microphone")}
        description={t(
          "Your side of the conversation, labelled You. It is recognized as a second stream, so a call costs twice as much. Off: only the other side is transcribed.",
        )}
        checked={stt.captureMic || stt.mergeSources}
        disabled={stt.mergeSources}
        onChange={(on) => save({ stt: { captureMic: on, micOptIn: true } })}
      />
      <SwitchRow
        data-testid="speech-merge"
        title={t("One stream for both sides")}
        description={t(
          "Your microphone is mixed into the call audio and recognized as one stream, so your words cost nothing extra. The other side's echo from the speakers is removed, and each line is labelled You or Them by who was speaking.",
        )}
        checked={stt.mergeSources}
        onChange={(on) => save({ stt: { mergeSources: on } })}
      />
      <ChoiceRow
        data-testid="speech-device"
        title={t("Microphone device")}
        className="max-w-64"
        value={stt.micDevice ?? ""}
        options={deviceOptions}
        onChange={(value) => save({ stt: { micDevice: value === "" ? null : value } })}
      />
      <SwitchRow
        data-testid="speech-system"
        title={t("System audio")}
        description={t("The other side of a call, labelled Them: the sound your computer plays, heard through the sound server's monitor of its output.")}
        checked={stt.captureSystem}
        onChange={(on) => save({ stt: { captureSystem: on } })}
      />
      <SwitchRow
        data-testid="speech-record"
        title={t("Save audio recordings of meetings")}
        description={t(
          "Both sides in one compressed file (about 11 MB an hour), kept with the meeting on this computer and uploaded to your web account with it. Let the others know you are recording.",
        )}
        checked={listen.recordAudio}
        onChange={(on) => save({ listen: { recordAudio: on } })}
      />
      <SwitchRow
        data-testid="speech-diarize"
        title={t("Tell speakers apart by voice")}
        description={t(
          "After a meeting, their audio is recognized once more to label Speaker 1, 2, 3. It is kept in memory until then, never on disk, and costs a second recognition of their audio.",
        )}
        checked={stt.diarize}
        disabled={!stt.captureSystem}
        onChange={(on) => save({ stt: { diarize: on } })}
      />
      {saveFailure}
    </Card>
  );
}

function AnswersCard({ listen }: { listen: Listen }) {
  const t = useTranslate();
  const [save, saveFailure] = useCardSave("answers-save-error");
  return (
    <Card className="mt-4">
      <h2 className="mb-3 text-sm font-semibold">{t("Automatic answers")}</h2>
      <ChoiceRow
        data-testid="speech-auto"
        title={t("Answer automatically")}
        value={listen.autoResponses}
        options={[
          { value: "onQuestions", label: t("On questions") },
          { value: "afterPause", label: t("After pause") },
          { value: "off", label: t("Off, only on request") },
          { value: "transcriptionOnly", label: t("Transcription only") },
        ]}
        onChange={(value) => save({ listen: { autoResponses: value as Listen["autoResponses"] } })}
      />
      <SettingRow
        data-testid="speech-silence"
        title={t("Wait for silence")}
        description={
          <span data-testid="speech-silence-description">
            {t("{s} s after the other side stops speaking", { s: listen.silenceSecs.toFixed(1) })}
          </span>
        }
        control={
          <Slider
            testId="speech-silence-slider"
            min={SILENCE_SLIDER.min}
            max={SILENCE_SLIDER.max}
            value={silenceSliderValue(listen.silenceSecs)}
            label={t("Wait for silence")}
            valueText={(v) => t("{s} s", { s: silenceFromSlider(v).toFixed(1) })}
            onChange={(v) => ({ listen: { silenceSecs: silenceFromSlider(v) } })}
            save={save}
          />
        }
      />
      <SwitchRow
        data-testid="speech-prepare"
        title={t("Prepare the answer ahead")}
        description={t(
          "Starts writing the answer while they are still asking, so it is ready the moment they stop. If the question turns out different, the draft is thrown away and a new one starts. Answers come almost at once, but the model is asked more often: up to about a third more of your allowance or API spend.",
        )}
        checked={listen.prepareAhead}
        onChange={(on) => save({ listen: { prepareAhead: on } })}
      />
      <SwitchRow
        data-testid="speech-notes"
        title={t("Write notes when a meeting stops")}
        description={t("Summary, decisions, action items and open questions, on the meeting page.")}
        checked={listen.autoSummary}
        onChange={(on) => save({ listen: { autoSummary: on } })}
      />
      <SwitchRow
        data-testid="speech-clean"
        title={t("Clean up the transcript after the notes")}
        description={t("Punctuation, no filler words, misheard words corrected and marked. The original is always kept.")}
        checked={listen.cleanTranscript}
        onChange={(on) => save({ listen: { cleanTranscript: on } })}
      />
      <SettingRow
        data-testid="speech-gap"
        title={t("Minimum gap between answers")}
        description={t("{s} s", { s: Math.round(listen.minIntervalSecs) })}
        control={
          <Slider
            testId="speech-gap-slider"
            min={GAP_SLIDER.min}
            max={GAP_SLIDER.max}
            value={Math.round(listen.minIntervalSecs)}
            label={t("Minimum gap between answers")}
            valueText={(v) => t("{s} s", { s: v })}
            onChange={(v) => ({ listen: { minIntervalSecs: v } })}
            save={save}
          />
        }
      />
      {saveFailure}
    </Card>
  );
}

export function SpeechPage() {
  const t = useTranslate();
  const stt = useSettings((s) => s.settings?.stt);
  const listen = useSettings((s) => s.settings?.listen);
  if (!stt || !listen) return null;
  return (
    <div data-testid="speech-page">
      <PageHeader
        title={t("Speech and listening")}
        description={t("Live transcription for Listen mode. Audio is streamed to the recognizer and never written to disk.")}
      />
      <RecognizerCard stt={stt} />
      <SourcesCard stt={stt} listen={listen} />
      <AnswersCard listen={listen} />
    </div>
  );
}
