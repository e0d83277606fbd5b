-- What the inbox list filters and orders by, one narrow row per message: the
-- standard folders as flags, read state, date and account, kept by a
-- trigger, so that the search's text matches are checked and ordered
-- without a label row lookup per match.

CREATE TABLE email_message_folders (
    email_message_id UUID PRIMARY KEY REFERENCES email_messages (id) ON DELETE CASCADE,
    google_account_id UUID NOT NULL,
    is_read BOOLEAN NOT NULL,
    sort_date TIMESTAMPTZ NOT NULL,
    in_inbox BOOLEAN NOT NULL,
    in_sent BOOLEAN NOT NULL,
    in_drafts BOOLEAN NOT NULL,
    in_spam BOOLEAN NOT NULL,
    in_trash BOOLEAN NOT NULL
);

CREATE FUNCTION email_message_folders_fill() RETURNS trigger LANGUAGE plpgsql AS $$
DECLARE
    labels jsonb := CASE WHEN jsonb_typeof(NEW.labels) = 'array' THEN NEW.labels ELSE '[]'::jsonb END;
BEGIN
    INSERT INTO email_message_folders (email_message_id, google_account_id, is_read, sort_date,
                                       in_inbox, in_sent, in_drafts, in_spam, in_trash)
    VALUES (NEW.id, NEW.google_account_id, NEW.is_read, COALESCE(NEW.internal_date, 'epoch'::timestamptz),
            labels @> '["INBOX"]', labels @> '["SENT"]', labels @> '["DRAFT"]', labels @> '["SPAM"]',
            labels @> '["TRASH"]')
    ON CONFLICT (email_message_id) DO UPDATE SET
        google_account_id = EXCLUDED.google_account_id, is_read = EXCLUDED.is_read,
        sort_date = EXCLUDED.sort_date, in_inbox = EXCLUDED.in_inbox, in_sent = EXCLUDED.in_sent,
        in_drafts = EXCLUDED.in_drafts, in_spam = EXCLUDED.in_spam, in_trash = EXCLUDED.in_trash;
    IF TG_OP = 'UPDATE' AND OLD.id IS DISTINCT FROM NEW.id THEN
        DELETE FROM email_message_folders WHERE email_message_id = OLD.id;
    END IF;
    RETURN NULL;
END $$;

CREATE TRIGGER trg_email_messages_folders_insert AFTER INSERT ON email_messages
    FOR EACH ROW EXECUTE FUNCTION email_message_folders_fill();
CREATE TRIGGER trg_email_messages_folders_update
    AFTER UPDATE OF id, google_account_id, labels, is_read, internal_date ON email_messages
    FOR EACH ROW WHEN (OLD.id IS DISTINCT FROM NEW.id OR OLD.google_account_id IS DISTINCT FROM NEW.google_account_id
                       OR OLD.labels IS DISTINCT FROM NEW.labels OR OLD.is_read IS DISTINCT FROM NEW.is_read
                       OR OLD.internal_date IS DISTINCT FROM NEW.internal_date)
    EXECUTE FUNCTION email_message_folders_fill();

-- Messages stored before this script.
INSERT INTO email_message_folders (email_message_id, google_account_id, is_read, sort_date,
                                   in_inbox, in_sent, in_drafts, in_spam, in_trash)
SELECT m.id, m.google_account_id, m.is_read, COALESCE(m.internal_date, 'epoch'::timestamptz),
       l @> '["INBOX"]', l @> '["SENT"]', l @> '["DRAFT"]', l @> '["SPAM"]', l @> '["TRASH"]'
FROM email_messages m,
     LATERAL (SELECT CASE WHEN jsonb_typeof(m.labels) = 'array' THEN m.labels ELSE '[]'::jsonb END) AS x(l);
