// What goes with the next Ask question: images and text files, how files become attachments and
// how attachments become a request's `images` and `context`.

import type { ImageInput, ProviderConfig } from "../api/types";
import { markText, tr } from "../i18n";
import { CLAUDE_CODE_MODELS } from "../lib/claudeCode";
import { newId } from "../lib/helpers";

export type Attachment =
  | { id: string; kind: "image"; image: ImageInput }
  | { id: string; kind: "text"; name: string; content: string };

export const MAX_IMAGE_BYTES = 8_388_608;
export const MAX_TEXT_CHARS = 60_000;
export const ATTACHMENT_ACCEPT = "image/*,.txt,.md,.markdown,.csv,.json,.log,.yaml,.yml,.xml,.html";
const TEXT_NAME = /\.(txt|md|markdown|csv|json|log|yaml|yml|xml|html|htm)$/i;

export const IMAGE_QUESTION = "Help with what is in this image.";
export const FILE_QUESTION = "Help with the attached file.";
export const IMAGE_LABEL = markText("Image");
export const FILE_LABEL = markText("Attached file");

function readAs(file: Blob, how: "dataUrl" | "text"): Promise<string> {
  return new Promise((resolve, reject) => {
    const reader = new FileReader();
    reader.onload = () => resolve(String(reader.result ?? ""));
    reader.onerror = () => reject(reader.error ?? new Error("read failed"));
    if (how === "dataUrl") reader.readAsDataURL(file);
    else reader.readAsText(file);
  });
}

/** Accepted attachments in order, and one translated refusal per file that cannot go along. */
export async function readAttachments(files: Iterable<File>): Promise<{ accepted: Attachment[]; refusals: string[] }> {
  const accepted: Attachment[] = [];
  const refusals: string[] = [];
  for (const file of files) {
    const name = file.name;
    try {
      if (file.type.startsWith("image/")) {
        if (file.size > MAX_IMAGE_BYTES) {
          refusals.push(tr("{name} is larger than 8 MB", { name }));
          continue;
        }
        const url = await readAs(file, "dataUrl");
        accepted.push({ id: newId(), kind: "image", image: { mime: file.type, data: url.slice(url.indexOf(",") + 1), name } });
      } else if (file.type.startsWith("text/") || TEXT_NAME.test(name)) {
        const text = await readAs(file, "text");
        accepted.push({ id: newId(), kind: "text", name, content: text.slice(0, MAX_TEXT_CHARS) });
      } else {
        refusals.push(tr("{name}: add PDF and office files to the Library instead", { name }));
      }
    } catch (e) {
      // Rare (the file vanished or is unreadable); the reader's own words say why.
      refusals.push(`${name}: ${e instanceof Error ? e.message : String(e)}`);
    }
  }
  return { accepted, refusals };
}

export function attachmentsToInput(attachments: Attachment[]): { images: ImageInput[]; context: string | null } {
  const images: ImageInput[] = [];
  const blocks: string[] = [];
  for (const a of attachments) {
    if (a.kind === "image") images.push(a.image);
    else blocks.push(`Attached file "${a.name}":\n${a.content}`);
  }
  return { images, context: blocks.length ? blocks.join("\n\n") : null };
}

/** The question and label of an Ask request, or null when there is nothing to ask. */
export function askRequest(
  text: string,
  attachments: Attachment[],
): { question: string; label: string; images: ImageInput[]; context: string | null } | null {
  const { images, context } = attachmentsToInput(attachments);
  const typed = text.trim();
  if (!typed && !images.length && context === null) return null;
  if (typed) return { question: text, label: text, images, context };
  return images.length
    ? { question: IMAGE_QUESTION, label: IMAGE_LABEL, images, context }
    : { question: FILE_QUESTION, label: FILE_LABEL, images, context };
}

export { CLAUDE_CODE_MODELS };

export function isClaudeCode(provider: ProviderConfig | null | undefined): boolean {
  return provider?.kind === "cli" && provider.cliTool === "claude";
}

/** The model button's text; null means "No model". */
export function modelLabel(provider: ProviderConfig | null | undefined): string | null {
  if (!provider) return null;
  let model = provider.model ?? "";
  if (isClaudeCode(provider)) {
    const entry = CLAUDE_CODE_MODELS.find((m) => m.id === model.trim());
    if (entry) model = entry.id ? entry.label : "";
  }
  return model ? `${provider.name} · ${model}` : provider.name;
}

/** `ai.providers` with one provider's model changed, the others as they are. */
export function withProviderModel(providers: ProviderConfig[], id: string, model: string): ProviderConfig[] {
  return providers.map((p) => (p.id === id ? { ...p, model } : p));
}
