// One transcript line with its corrections (dotted amber) and uncertain words (dashed, faded).

import type { Fix } from "../api/types";
import { useTranslate } from "../i18n";
import { markSegments } from "../lib/marks";
import { LazyTooltip } from "./Tooltip";

export function MarkedText({ text, fixes, doubtful }: { text: string; fixes?: Fix[]; doubtful?: string[] }) {
  const t = useTranslate();
  if (!fixes?.length && !doubtful?.length) return <>{text}</>;
  return (
    <>
      {markSegments(text, fixes, doubtful).map((segment, i) => {
        if (segment.kind === "fix") {
          return (
            <LazyTooltip key={i} label={t("Heard: “{text}”", { text: segment.fix.from })}>
              <mark
                data-mark="fix"
                className="bg-transparent text-inherit underline decoration-amber-500 decoration-dotted decoration-2 underline-offset-2"
              >
                {segment.text}
              </mark>
            </LazyTooltip>
          );
        }
        if (segment.kind === "doubtful") {
          return (
            <LazyTooltip key={i} label={t("Recognised with low confidence")}>
              <mark
                data-mark="doubtful"
                className="bg-transparent text-inherit underline decoration-dashed opacity-80 decoration-1 underline-offset-2"
              >
                {segment.text}
              </mark>
            </LazyTooltip>
          );
        }
        return <span key={i}>{segment.text}</span>;
      })}
    </>
  );
}
