// The library page's pure parts: size labels, the picker's types, reading a picked file and the
// error lines of an import.

import type { KbImportResult } from "../../api/types";
import { translate, type Values } from "../../i18n";

type Translate = (key: string, values?: Values) => string;

export const LIBRARY_ACCEPT = ".pdf,.docx,.pptx,.txt,.md,.markdown,.csv,.json,.log,.yaml,.yml,.xml,.html,.htm";

/** The core refuses larger files; the page refuses them too, before reading them into memory. */
export const MAX_FILE_BYTES = 52_428_800;

/** A file's size in the reader's units and number style ("784 B", "784 Б", "1,5 MB"). */
export function formatBytes(bytes: number, t: Translate = translate.bind(null, "en"), localeTag = "en-US"): string {
  const number = (n: number, digits: number) =>
    new Intl.NumberFormat(localeTag, { minimumFractionDigits: digits, maximumFractionDigits: digits, useGrouping: false }).format(n);
  if (bytes < 1024) return t("{n} B", { n: number(bytes, 0) });
  if (bytes < 1_048_576) return t("{n} KB", { n: number(Math.round(bytes / 1024), 0) });
  return t("{n} MB", { n: number(bytes / 1_048_576, 1) });
}

/** The result the core gives a file over the limit, made without reading the file. */
export function tooLargeResult(name: string): KbImportResult {
  return { name, document: null, error: `invalid input: ${name} is larger than 50 MB` };
}

/** The file's bytes as Base64: what follows the first comma of its data URL. */
export function readFileBase64(file: Blob): Promise<string> {
  return new Promise((resolve, reject) => {
    const reader = new FileReader();
    reader.onload = () => {
      const url = String(reader.result ?? "");
      resolve(url.slice(url.indexOf(",") + 1));
    };
    reader.onerror = () => reject(reader.error ?? new Error("the file could not be read"));
    reader.readAsDataURL(file);
  });
}

/** One line per failed file: "name: error". */
export function importErrorLines(results: readonly KbImportResult[], message: (text: string) => string = (text) => text): string[] {
  return results.filter((r) => r.error).map((r) => `${r.name}: ${message(r.error!)}`);
}
