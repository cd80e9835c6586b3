// The core's sentences for the common ways its database fails (another program holds it, the disk
// is full or read-only, the file is damaged, not open yet): each says what to do next, so a page
// shows it as it is rather than as a raw database error.

import { markText } from "../i18n";

export const STORE_FAILURES: ReadonlySet<string> = new Set([
  markText("Another program is using Tolvarin's database. Close it (or the other copy of Tolvarin), then try again."),
  markText("The disk is full. Free some space, then try again."),
  markText(
    "Tolvarin's database cannot be written: its disk or folder is read-only. Check the folder's permissions, then try again.",
  ),
  markText("Tolvarin's database is damaged. Move the file aside or restore it from a backup, then try again."),
  markText("Tolvarin could not open its database."),
  markText("Tolvarin's database is not open yet."),
]);
