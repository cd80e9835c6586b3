// The schema of tolvarin.db, one migration per version. Files written by one version of the
// program are read by later ones: never edit a migration, add a new one.

#include "db/db.hpp"

namespace tolvarin::db {

const char* const MIGRATIONS[kSchemaVersion] = {
    // 1: conversations, messages with their full-text index, prompts
    R"sql(
CREATE TABLE conversations (id TEXT PRIMARY KEY, kind TEXT NOT NULL CHECK (kind IN ('ask','listen')), title TEXT NOT NULL DEFAULT '', provider_id TEXT, model TEXT, cli_session_id TEXT, created_at INTEGER NOT NULL, updated_at INTEGER NOT NULL);
CREATE INDEX conversations_updated ON conversations(updated_at DESC);
CREATE TABLE messages (id TEXT PRIMARY KEY, conversation_id TEXT NOT NULL REFERENCES conversations(id) ON DELETE CASCADE, role TEXT NOT NULL CHECK (role IN ('user','assistant','system')), content TEXT NOT NULL, attachments TEXT NOT NULL DEFAULT '[]', created_at INTEGER NOT NULL);
CREATE INDEX messages_conversation ON messages(conversation_id, created_at);
CREATE VIRTUAL TABLE messages_fts USING fts5(content, conversation_id UNINDEXED, message_id UNINDEXED, tokenize = 'unicode61');
CREATE TRIGGER messages_ai AFTER INSERT ON messages BEGIN INSERT INTO messages_fts(rowid, content, conversation_id, message_id) VALUES (new.rowid, new.content, new.conversation_id, new.id); END;
CREATE TRIGGER messages_ad AFTER DELETE ON messages BEGIN DELETE FROM messages_fts WHERE rowid = old.rowid; END;
CREATE TRIGGER messages_au AFTER UPDATE OF content ON messages BEGIN UPDATE messages_fts SET content = new.content WHERE rowid = old.rowid; END;
CREATE TABLE prompts (id TEXT PRIMARY KEY, name TEXT NOT NULL, content TEXT NOT NULL, is_builtin INTEGER NOT NULL DEFAULT 0, listen_mode INTEGER NOT NULL DEFAULT 0, sort_order INTEGER NOT NULL DEFAULT 0, created_at INTEGER NOT NULL, updated_at INTEGER NOT NULL);
)sql",
    // 2: transcript lines with their full-text index
    R"sql(
CREATE TABLE transcript_lines (id TEXT PRIMARY KEY, conversation_id TEXT NOT NULL REFERENCES conversations(id) ON DELETE CASCADE, source TEXT NOT NULL, text TEXT NOT NULL, offset_ms INTEGER NOT NULL, created_at INTEGER NOT NULL);
CREATE INDEX transcript_lines_conversation ON transcript_lines(conversation_id, offset_ms);
CREATE VIRTUAL TABLE transcript_fts USING fts5(text, conversation_id UNINDEXED, tokenize = 'unicode61');
CREATE TRIGGER transcript_ai AFTER INSERT ON transcript_lines BEGIN INSERT INTO transcript_fts(rowid, text, conversation_id) VALUES (new.rowid, new.text, new.conversation_id); END;
CREATE TRIGGER transcript_ad AFTER DELETE ON transcript_lines BEGIN DELETE FROM transcript_fts WHERE rowid = old.rowid; END;
)sql",
    // 3: meeting pages and their versions
    R"sql(
CREATE TABLE meeting_pages (conversation_id TEXT PRIMARY KEY REFERENCES conversations(id) ON DELETE CASCADE, status TEXT NOT NULL CHECK (status IN ('pending','ready','failed','skipped')), content_md TEXT NOT NULL DEFAULT '', error TEXT, model TEXT, generated_at INTEGER, updated_at INTEGER NOT NULL);
CREATE TABLE meeting_page_versions (id INTEGER PRIMARY KEY AUTOINCREMENT, conversation_id TEXT NOT NULL REFERENCES conversations(id) ON DELETE CASCADE, content_md TEXT NOT NULL, created_at INTEGER NOT NULL);
CREATE INDEX meeting_page_versions_conversation ON meeting_page_versions(conversation_id, created_at DESC);
)sql",
    // 4: dictation history
    R"sql(
CREATE TABLE dictations (id TEXT PRIMARY KEY, raw TEXT NOT NULL, formatted TEXT NOT NULL, style TEXT NOT NULL, duration_ms INTEGER NOT NULL, created_at INTEGER NOT NULL);
CREATE INDEX dictations_created ON dictations(created_at DESC);
)sql",
    // 5: the document library
    R"sql(
CREATE TABLE kb_documents (id TEXT PRIMARY KEY, name TEXT NOT NULL, kind TEXT NOT NULL, size INTEGER NOT NULL, pages INTEGER, chunk_count INTEGER NOT NULL, char_count INTEGER NOT NULL, created_at INTEGER NOT NULL);
CREATE TABLE kb_chunks (id INTEGER PRIMARY KEY AUTOINCREMENT, doc_id TEXT NOT NULL REFERENCES kb_documents(id) ON DELETE CASCADE, ord INTEGER NOT NULL, page INTEGER, text TEXT NOT NULL);
CREATE INDEX kb_chunks_doc ON kb_chunks(doc_id, ord);
CREATE VIRTUAL TABLE kb_fts USING fts5(text, content = 'kb_chunks', content_rowid = 'id', tokenize = 'unicode61 remove_diacritics 2');
CREATE TRIGGER kb_chunks_ai AFTER INSERT ON kb_chunks BEGIN INSERT INTO kb_fts(rowid, text) VALUES (new.id, new.text); END;
CREATE TRIGGER kb_chunks_ad AFTER DELETE ON kb_chunks BEGIN INSERT INTO kb_fts(kb_fts, rowid, text) VALUES ('delete', old.id, old.text); END;
CREATE TABLE prompt_documents (prompt_id TEXT NOT NULL REFERENCES prompts(id) ON DELETE CASCADE, doc_id TEXT NOT NULL REFERENCES kb_documents(id) ON DELETE CASCADE, PRIMARY KEY (prompt_id, doc_id));
)sql",
    // 6: cleaned transcript text and its corrections
    R"sql(
ALTER TABLE transcript_lines ADD COLUMN clean_text TEXT;
ALTER TABLE transcript_lines ADD COLUMN fixes TEXT NOT NULL DEFAULT '[]';
)sql",
    // 7: usage events
    R"sql(
CREATE TABLE usage_events (id INTEGER PRIMARY KEY AUTOINCREMENT, created_at INTEGER NOT NULL, category TEXT NOT NULL CHECK (category IN ('recognition','answers','dictation','notes')), provider TEXT NOT NULL, model TEXT, input_tokens INTEGER NOT NULL DEFAULT 0, output_tokens INTEGER NOT NULL DEFAULT 0, audio_ms INTEGER NOT NULL DEFAULT 0, cost_usd REAL, cost_basis TEXT NOT NULL CHECK (cost_basis IN ('provider','estimate','subscription','unknown')));
CREATE INDEX usage_events_time ON usage_events(created_at);
)sql",
    // 8: shares and the sync log
    R"sql(
CREATE TABLE shares (conversation_id TEXT PRIMARY KEY REFERENCES conversations(id) ON DELETE CASCADE, slug TEXT NOT NULL, url TEXT NOT NULL, access TEXT NOT NULL CHECK (access IN ('link','password')), include_transcript INTEGER NOT NULL DEFAULT 0, published_at INTEGER NOT NULL, updated_at INTEGER NOT NULL, views INTEGER NOT NULL DEFAULT 0);
CREATE TABLE sync_log (id INTEGER PRIMARY KEY AUTOINCREMENT, created_at INTEGER NOT NULL, action TEXT NOT NULL, conversation_id TEXT, title TEXT NOT NULL DEFAULT '', bytes INTEGER NOT NULL DEFAULT 0, ok INTEGER NOT NULL, error TEXT);
CREATE INDEX sync_log_time ON sync_log(created_at);
)sql",
    // 9: doubtful words of a line
    R"sql(
ALTER TABLE transcript_lines ADD COLUMN doubtful TEXT NOT NULL DEFAULT '[]';
)sql",
    // 10: private shares (SQLite cannot change a CHECK in place: rebuild the table)
    R"sql(
CREATE TABLE shares_new (conversation_id TEXT PRIMARY KEY REFERENCES conversations(id) ON DELETE CASCADE, slug TEXT NOT NULL, url TEXT NOT NULL, access TEXT NOT NULL CHECK (access IN ('link','password','private')), include_transcript INTEGER NOT NULL DEFAULT 0, published_at INTEGER NOT NULL, updated_at INTEGER NOT NULL, views INTEGER NOT NULL DEFAULT 0);
INSERT INTO shares_new SELECT * FROM shares;
DROP TABLE shares;
ALTER TABLE shares_new RENAME TO shares;
)sql",
    // 11: keep-local flag and the upload queue
    R"sql(
ALTER TABLE conversations ADD COLUMN keep_local INTEGER NOT NULL DEFAULT 0;
CREATE TABLE sync_queue (conversation_id TEXT PRIMARY KEY REFERENCES conversations(id) ON DELETE CASCADE, attempts INTEGER NOT NULL DEFAULT 0, next_at INTEGER NOT NULL, last_error TEXT);
)sql",
    // 12: meetings imported from the server
    R"sql(
CREATE TABLE imports (slug TEXT PRIMARY KEY, conversation_id TEXT NOT NULL REFERENCES conversations(id) ON DELETE CASCADE, remote_updated_at INTEGER NOT NULL, imported_at INTEGER NOT NULL);
)sql",
    // 13: speaker numbers
    R"sql(
ALTER TABLE transcript_lines ADD COLUMN speaker_n INTEGER;
)sql",
    // 14: recordings
    R"sql(
CREATE TABLE recordings (conversation_id TEXT PRIMARY KEY REFERENCES conversations(id) ON DELETE CASCADE, duration_ms INTEGER NOT NULL, bytes INTEGER NOT NULL, updated_at INTEGER NOT NULL, uploaded_at INTEGER);
)sql",
    // 15: the library index with prefix indexes for the stems a question is cut to (3 to 6 characters), so a
    // stem shared by many words is read as one list instead of merging every word's. The index is rebuilt
    // from kb_chunks inside this migration's transaction: an interrupted start leaves version 14 as it was.
    R"sql(
DROP TABLE kb_fts;
CREATE VIRTUAL TABLE kb_fts USING fts5(text, content = 'kb_chunks', content_rowid = 'id', tokenize = 'unicode61 remove_diacritics 2', prefix = '3 4 5 6');
INSERT INTO kb_fts(kb_fts) VALUES ('rebuild');
)sql",
    // 16: each conversation's number of lines and the range their row ids lie in, kept by triggers. The list
    // reads a meeting's count without counting its lines, and a search knows a meeting's lines without reading
    // them when they were written together (as many lines as the range is wide).
    R"sql(
CREATE TABLE transcript_spans (conversation_id TEXT PRIMARY KEY REFERENCES conversations(id) ON DELETE CASCADE, lines INTEGER NOT NULL, first_row INTEGER NOT NULL, last_row INTEGER NOT NULL) WITHOUT ROWID;
INSERT INTO transcript_spans SELECT conversation_id, COUNT(*), MIN(rowid), MAX(rowid) FROM transcript_lines GROUP BY conversation_id;
CREATE INDEX transcript_spans_first ON transcript_spans(first_row);
CREATE TRIGGER transcript_spans_ai AFTER INSERT ON transcript_lines BEGIN INSERT INTO transcript_spans VALUES (new.conversation_id, 1, new.rowid, new.rowid) ON CONFLICT (conversation_id) DO UPDATE SET lines = lines + 1, first_row = min(first_row, excluded.first_row), last_row = max(last_row, excluded.last_row); END;
CREATE TRIGGER transcript_spans_ad AFTER DELETE ON transcript_lines BEGIN UPDATE transcript_spans SET lines = lines - 1 WHERE conversation_id = old.conversation_id; END;
CREATE TRIGGER transcript_spans_au AFTER UPDATE OF conversation_id ON transcript_lines BEGIN UPDATE transcript_spans SET lines = lines - 1 WHERE conversation_id = old.conversation_id; INSERT INTO transcript_spans VALUES (new.conversation_id, 1, new.rowid, new.rowid) ON CONFLICT (conversation_id) DO UPDATE SET lines = lines + 1, first_row = min(first_row, excluded.first_row), last_row = max(last_row, excluded.last_row); END;
)sql",
    // 17: both conversation indexes with prefix indexes of 1 to 3 characters, so a short word typed into the
    // search (or the first letter of the next one) is one list instead of a merge of every word it begins. Each index is filled again from its table
    // (the triggers kept it equal to it) inside this migration's transaction; the triggers name the index and
    // stay as they are.
    R"sql(
DROP TABLE messages_fts;
CREATE VIRTUAL TABLE messages_fts USING fts5(content, conversation_id UNINDEXED, message_id UNINDEXED, tokenize = 'unicode61', prefix = '1 2 3');
INSERT INTO messages_fts(rowid, content, conversation_id, message_id) SELECT rowid, content, conversation_id, id FROM messages ORDER BY rowid;
DROP TABLE transcript_fts;
CREATE VIRTUAL TABLE transcript_fts USING fts5(text, conversation_id UNINDEXED, tokenize = 'unicode61', prefix = '1 2 3');
INSERT INTO transcript_fts(rowid, text, conversation_id) SELECT rowid, text, conversation_id FROM transcript_lines ORDER BY rowid;
)sql",
    // 18: a message's new text (an answer's, written once it is complete) is indexed after the call that wrote
    // it, not inside it: the update leaves the message's row id in messages_fts_waiting, and the index takes
    // the waiting rows before any search and after each answer (Db::index_waiting_messages). A row left there
    // by a crash is taken by the next search.
    R"sql(
CREATE TABLE messages_fts_waiting (message_rowid INTEGER PRIMARY KEY);
DROP TRIGGER messages_au;
CREATE TRIGGER messages_au AFTER UPDATE OF content ON messages BEGIN DELETE FROM messages_fts WHERE rowid = old.rowid; INSERT OR IGNORE INTO messages_fts_waiting VALUES (new.rowid); END;
DROP TRIGGER messages_ad;
CREATE TRIGGER messages_ad AFTER DELETE ON messages BEGIN DELETE FROM messages_fts WHERE rowid = old.rowid; DELETE FROM messages_fts_waiting WHERE message_rowid = old.rowid; END;
)sql",
};

}  // namespace tolvarin::db
