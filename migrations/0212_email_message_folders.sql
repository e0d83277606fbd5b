-- What the inbox list filters, orders and searches by, one narrow row per
-- message kept by a trigger: the standard folders as flags, read state,
-- date, account and the searched text (subject, snippet and sender, one per
-- line) in lower case. The search reads its trigram index here and checks
-- each match's folder and state on the same row; matching stored lower case
-- with LIKE spares folding every candidate's text on every search.

CREATE TABLE email_message_folders (
    email_message_id UUID PRIMARY KEY REFERENCES email_messages (id) ON DELETE CASCADE,
    google_account_id UUID NOT NULL,
    is_read BOOLEAN NOT NULL,
    sort_date TIMESTAMPTZ NOT NULL,
    in_inbox BOOLEAN NOT NULL,
    in_sent BOOLEAN NOT NULL,
    in_drafts BOOLEAN NOT NULL,
    in_spam BOOLEAN NOT NULL,
    in_trash BOOLEAN NOT NULL,
    search_text TEXT NOT NULL
);

CREATE FUNCTION email_message_folders_fill() RETURNS trigger LANGUAGE plpgsql AS $$
DECLARE
    labels jsonb := CASE WHEN jsonb_typeof(NEW.labels) = 'array' THEN NEW.labels ELSE '[]'::jsonb END;
BEGIN
    INSERT INTO email_message_folders (email_message_id, google_account_id, is_read, sort_date,
                                       in_inbox, in_sent, in_drafts, in_spam, in_trash, search_text)
    VALUES (NEW.id, NEW.google_account_id, NEW.is_read, COALESCE(NEW.internal_date, 'epoch'::timestamptz),
            labels @> '["INBOX"]', labels @> '["SENT"]', labels @> '["DRAFT"]', labels @> '["SPAM"]',
            labels @> '["TRASH"]',
            lower(COALESCE(NEW.subject, '') || E'\n' || COALESCE(NEW.snippet, '') || E'\n' ||
                  COALESCE(NEW.from_email, '') || E'\n' || COALESCE(NEW.from_name, '')))
    ON CONFLICT (email_message_id) DO UPDATE SET
        google_account_id = EXCLUDED.google_account_id, is_read = EXCLUDED.is_read,
        sort_date = EXCLUDED.sort_date, in_inbox = EXCLUDED.in_inbox, in_sent = EXCLUDED.in_sent,
        in_drafts = EXCLUDED.in_drafts, in_spam = EXCLUDED.in_spam, in_trash = EXCLUDED.in_trash,
        search_text = EXCLUDED.search_text;
    RETURN NULL;
END $$;

CREATE TRIGGER trg_email_messages_folders_insert AFTER INSERT ON email_messages
    FOR EACH ROW EXECUTE FUNCTION email_message_folders_fill();
CREATE TRIGGER trg_email_messages_folders_update
    AFTER UPDATE OF google_account_id, labels, is_read, internal_date, subject, snippet, from_email, from_name
    ON email_messages
    FOR EACH ROW WHEN (OLD.google_account_id IS DISTINCT FROM NEW.google_account_id
                       OR OLD.labels IS DISTINCT FROM NEW.labels OR OLD.is_read IS DISTINCT FROM NEW.is_read
                       OR OLD.internal_date IS DISTINCT FROM NEW.internal_date
                       OR OLD.subject IS DISTINCT FROM NEW.subject OR OLD.snippet IS DISTINCT FROM NEW.snippet
                       OR OLD.from_email IS DISTINCT FROM NEW.from_email
                       OR OLD.from_name IS DISTINCT FROM NEW.from_name)
    EXECUTE FUNCTION email_message_folders_fill();

-- Messages stored before this script.
INSERT INTO email_message_folders (email_message_id, google_account_id, is_read, sort_date,
                                   in_inbox, in_sent, in_drafts, in_spam, in_trash, search_text)
SELECT m.id, m.google_account_id, m.is_read, COALESCE(m.internal_date, 'epoch'::timestamptz),
       l @> '["INBOX"]', l @> '["SENT"]', l @> '["DRAFT"]', l @> '["SPAM"]', l @> '["TRASH"]',
       lower(COALESCE(m.subject, '') || E'\n' || COALESCE(m.snippet, '') || E'\n' ||
             COALESCE(m.from_email, '') || E'\n' || COALESCE(m.from_name, ''))
FROM email_messages m,
     LATERAL (SELECT CASE WHEN jsonb_typeof(m.labels) = 'array' THEN m.labels ELSE '[]'::jsonb END) AS x(l);

-- The search's index moves here from the message rows, with the pg_trgm
-- operator class that 0007 installed, named by its schema.
DROP INDEX IF EXISTS idx_email_messages_search_trgm;
DO $$
BEGIN
    EXECUTE format('CREATE INDEX idx_email_message_folders_search ON email_message_folders USING gin '
                   '(search_text %I.gin_trgm_ops)',
                   (SELECT n.nspname FROM pg_extension e JOIN pg_namespace n ON n.oid = e.extnamespace
                    WHERE e.extname = 'pg_trgm'));
END $$;
