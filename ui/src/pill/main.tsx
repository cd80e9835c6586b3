// The dictation pill's own page: the pill view, its event and the translations, nothing of the
// dashboard or the overlay, so the hidden window costs little.

import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import "../styles.css";
import { DictationPill } from "../dictation/DictationPill";
import { installTheme } from "../frame/theme";
import { resolveLanguage } from "../i18n";

document.body.dataset.window = "dictation";
document.documentElement.lang = resolveLanguage(null);
installTheme(true);

createRoot(document.getElementById("root") as HTMLElement).render(
  <StrictMode>
    <DictationPill />
  </StrictMode>,
);
