// Markdown from models, notes and users: raw HTML is dropped, links go to the system opener and
// never navigate the page, and only local images (data:, blob:) are shown.

import type { ComponentProps, MouseEvent } from "react";
import ReactMarkdown, { type Components } from "react-markdown";
import remarkGfm from "remark-gfm";
import { openUrl } from "../api/client";
import { CodeBlock } from "./CodeBlock";

const OPENABLE = /^(https?:|mailto:|tel:)/i;
const LOCAL_IMAGE = /^(data:image\/|blob:)/i;

function Link({ href, children, title }: ComponentProps<"a">) {
  const onClick = (e: MouseEvent) => {
    e.preventDefault();
    if (href && OPENABLE.test(href)) void openUrl(href).catch((err) => console.warn("link not opened", err));
  };
  return (
    <a href={href} title={title} onClick={onClick} rel="noreferrer noopener">
      {children}
    </a>
  );
}

function Image({ src, alt }: ComponentProps<"img">) {
  if (typeof src === "string" && LOCAL_IMAGE.test(src)) return <img src={src} alt={alt ?? ""} />;
  return <span>{alt}</span>;
}

const components: Components = { a: Link, img: Image, pre: ({ children }) => <CodeBlock>{children}</CodeBlock> };

function allowUrl(url: string): string {
  return /^(https?:|mailto:|tel:|data:image\/|blob:|#)/i.test(url) ? url : "";
}

export function MarkdownView({ text, className = "" }: { text: string; className?: string }) {
  return (
    <div className={`markdown selectable select-text ${className}`}>
      <ReactMarkdown remarkPlugins={[remarkGfm]} skipHtml components={components} urlTransform={allowUrl}>
        {text}
      </ReactMarkdown>
    </div>
  );
}
