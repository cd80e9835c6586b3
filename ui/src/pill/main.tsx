// The dictation pill's own page: the pill view, its event and the translations, nothing of the
// dashboard or the overlay, so the hidden window costs little.

import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import "../styles.css";
import { DictationPill } from "../dictation/DictationPill";
import { installTheme } from "../frame/theme";
import { loadLanguage, resolveLanguage } from "../i18n";

const language = resolveLanguage(null);
document.body.dataset.window = "dictation";
document.documentElement.lang = language;
installTheme(true);

// The webview's language table arrives before the first draw; the pill draws nothing until its
// first message anyway.
void loadLanguage(language).then(() =>
  createRoot(document.getElementById("root") as HTMLElement).render(
    <StrictMode>
      <DictationPill />
    </StrictMode>,
  ),
);
