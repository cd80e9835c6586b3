// Shared by the notes tests only.
import type { MeetingPage } from "../../../api/types";

export function notesPage(contentMd: string, status: MeetingPage["status"] = "ready", error: string | null = null): MeetingPage {
  return { conversationId: "c1", status, contentMd, error, model: null, generatedAt: null, updatedAt: 1 };
}
