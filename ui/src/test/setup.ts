// Before every test file: the chunks the app loads on demand are in place, as they are in a window
// that has been open for a moment, so views draw their final texts and answers at once.

import { loadLanguage } from "../i18n";
import { loadMarkdown } from "../components/markdown";

await Promise.all([loadLanguage("ru"), loadLanguage("es"), loadMarkdown()]);
