// A fenced code block: language label, Copy button, horizontal scrolling and syntax colouring
// that arrives with a lazily loaded chunk (the plain text shows until then).

import { Check, Copy } from "lucide-react";
import { isValidElement, useEffect, useState, type ReactNode } from "react";
import { useTranslate } from "../i18n";
import { useAlive } from "./alive";
import { ignore } from "./report";

type Highlighter = typeof import("./highlight");
let loading: Promise<Highlighter> | null = null;
function loadHighlighter(): Promise<Highlighter> {
  loading ??= import("./highlight");
  return loading;
}

/** The text and language of the code element react-markdown puts inside a pre. */
export function codeOf(children: ReactNode): { code: string; language: string } {
  const child = Array.isArray(children) ? children[0] : children;
  if (!isValidElement<{ className?: string; children?: ReactNode }>(child)) return { code: textOf(children), language: "" };
  const language = /(?:^|\s)language-([\w+#-]+)/.exec(child.props.className ?? "")?.[1] ?? "";
  return { code: textOf(child.props.children).replace(/\n$/, ""), language };
}

function textOf(node: ReactNode): string {
  if (typeof node === "string" || typeof node === "number") return String(node);
  if (Array.isArray(node)) return node.map(textOf).join("");
  if (isValidElement<{ children?: ReactNode }>(node)) return textOf(node.props.children);
  return "";
}

function useHighlighted(code: string, language: string): string | null {
  const [html, setHtml] = useState<{ code: string; language: string; html: string | null } | null>(null);
  const alive = useAlive([code, language]);
  useEffect(() => {
    if (!language) return;
    const current = alive();
    loadHighlighter().then(
      (h) => {
        if (current()) setHtml({ code, language, html: h.highlightCode(code, language) });
      },
      ignore("the code stays plain"),
    );
  }, [alive, code, language]);
  return html && html.code === code && html.language === language ? html.html : null;
}

export function CodeBlock({ children }: { children?: ReactNode }) {
  const t = useTranslate();
  const { code, language } = codeOf(children);
  const html = useHighlighted(code, language.toLowerCase());
  const [copied, setCopied] = useState(false);
  const copy = () => void navigator.clipboard?.writeText(code).then(() => setCopied(true), ignore("no check mark appears: nothing was copied"));
  return (
    <div className="code-block" data-testid="code-block">
      <div className="code-block-bar">
        <span data-testid="code-language">{language || t("Code")}</span>
        <button type="button" onClick={copy} onBlur={() => setCopied(false)} data-testid="code-copy">
          {copied ? <Check className="size-3" /> : <Copy className="size-3" />}
          {copied ? t("Copied") : t("Copy")}
        </button>
      </div>
      {/* Focusable, so a keyboard can scroll a long line sideways. */}
      <pre tabIndex={0} role="region" aria-label={language || t("Code")}>
        {html !== null ? (
          <code className={`hljs language-${language}`} dangerouslySetInnerHTML={{ __html: html }} />
        ) : (
          <code className={language ? `language-${language}` : undefined}>{code}</code>
        )}
      </pre>
    </div>
  );
}
