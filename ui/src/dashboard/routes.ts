// The dashboard's sections, in sidebar order, and the routes other windows send it to.

import {
  BarChart3,
  Cpu,
  FolderOpen,
  Keyboard,
  Mic,
  MessageSquareText,
  Cloud,
  AudioLines,
  Plug,
  Settings,
  ShieldCheck,
  Sparkles,
  type LucideIcon,
} from "lucide-react";
import { CLOUD_ROUTE } from "../cloud/status";
import type { CloudStatus, Settings as AppSettings } from "../api/types";
import { markText } from "../i18n";

export const CHECK_ROUTE = "/check";
export const WELCOME_ROUTE = "/welcome";
export const HOME_ROUTE = "/conversations";

export interface SidebarItem {
  route: string;
  label: string;
  icon: LucideIcon;
}

export const SIDEBAR_ITEMS: readonly SidebarItem[] = [
  { route: "/conversations", label: markText("Conversations"), icon: MessageSquareText },
  { route: "/prompts", label: markText("Prompts"), icon: Sparkles },
  { route: "/library", label: markText("Library"), icon: FolderOpen },
  { route: "/providers", label: markText("AI providers"), icon: Cpu },
  { route: "/speech", label: markText("Speech"), icon: AudioLines },
  { route: "/dictation", label: markText("Dictation"), icon: Mic },
  { route: "/shortcuts", label: markText("Shortcuts"), icon: Keyboard },
  { route: "/integrations", label: markText("Integrations"), icon: Plug },
  { route: "/usage", label: markText("Usage"), icon: BarChart3 },
  { route: CLOUD_ROUTE, label: markText("Tolvarin Cloud"), icon: Cloud },
  { route: CHECK_ROUTE, label: markText("Check"), icon: ShieldCheck },
  { route: "/settings", label: markText("Settings"), icon: Settings },
];

/** The cloud item shows when the service is there or the settings already use it. */
export function cloudItemShown(status: CloudStatus | null, settings: AppSettings | null): boolean {
  if (status?.available) return true;
  if (!settings) return false;
  return settings.stt?.provider === "tolvarin" || (settings.ai?.providers ?? []).some((p) => p.kind === "tolvarin");
}

/** The item of a route or of a route below it ("/library/abc" belongs to "/library"). */
export function isActive(item: string, path: string): boolean {
  return path === item || path.startsWith(item + "/");
}

/** The route a page load starts at: the file the window was opened with ("/index.html") is the root. */
export function entryPath(pathname: string): string {
  const path = pathname.replace(/\/index\.html$/, "/");
  return path === "" ? "/" : path;
}

/** The sidebar item a route belongs to, if any. */
export function sidebarItemFor(path: string): SidebarItem | undefined {
  return SIDEBAR_ITEMS.find((item) => isActive(item.route, path));
}
