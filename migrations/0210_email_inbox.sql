-- The inbox at scale: each message's labels as rows (so a folder or label
-- filter is an index range in date order), message counts per account, label
-- and read state kept by triggers (so totals and the unread count need no
-- scan), and a trigram index for the substring search.

CREATE TABLE email_message_labels (
    email_message_id UUID NOT NULL REFERENCES email_messages (id) ON DELETE CASCADE,
    label TEXT NOT NULL,
    google_account_id UUID NOT NULL,
    is_read BOOLEAN NOT NULL,
    sort_date TIMESTAMPTZ NOT NULL,
    message_rowid BIGINT, -- the search index's key on SQLite; unused here
    CONSTRAINT uq_email_message_labels UNIQUE (email_message_id, label)
);
CREATE INDEX idx_email_message_labels_date ON email_message_labels (label, sort_date, email_message_id);
CREATE INDEX idx_email_message_labels_read ON email_message_labels (label, is_read, sort_date, email_message_id);

-- The unfiltered list ("All mail") in the order it is shown: newest first, undated last.
CREATE INDEX idx_email_messages_date_id ON email_messages (internal_date DESC NULLS LAST, id DESC);

CREATE TABLE email_label_counts (
    google_account_id UUID NOT NULL REFERENCES google_accounts (id) ON DELETE CASCADE,
    label TEXT NOT NULL,
    is_read BOOLEAN NOT NULL,
    message_count BIGINT NOT NULL DEFAULT 0,
    CONSTRAINT uq_email_label_counts UNIQUE (google_account_id, label, is_read)
);


CREATE FUNCTION email_message_labels_fill() RETURNS trigger LANGUAGE plpgsql AS $$
BEGIN
    IF TG_OP = 'UPDATE' THEN
        DELETE FROM email_message_labels WHERE email_message_id = OLD.id;
    END IF;
    IF NEW.labels IS NOT NULL AND jsonb_typeof(NEW.labels) = 'array' THEN
        INSERT INTO email_message_labels (email_message_id, label, google_account_id, is_read, sort_date)
        SELECT DISTINCT NEW.id, l.value #>> '{}', NEW.google_account_id, NEW.is_read,
               COALESCE(NEW.internal_date, 'epoch'::timestamptz)
        FROM jsonb_array_elements(NEW.labels) AS l(value)
        WHERE jsonb_typeof(l.value) = 'string';
    END IF;
    RETURN NULL;
END $$;

CREATE TRIGGER trg_email_messages_labels_insert AFTER INSERT ON email_messages
    FOR EACH ROW EXECUTE FUNCTION email_message_labels_fill();
CREATE TRIGGER trg_email_messages_labels_update AFTER UPDATE OF labels, is_read, internal_date ON email_messages
    FOR EACH ROW WHEN (OLD.labels IS DISTINCT FROM NEW.labels OR OLD.is_read IS DISTINCT FROM NEW.is_read
                       OR OLD.internal_date IS DISTINCT FROM NEW.internal_date)
    EXECUTE FUNCTION email_message_labels_fill();

CREATE FUNCTION email_label_counts_keep() RETURNS trigger LANGUAGE plpgsql AS $$
BEGIN
    IF TG_OP = 'INSERT' THEN
        INSERT INTO email_label_counts (google_account_id, label, is_read, message_count)
        VALUES (NEW.google_account_id, NEW.label, NEW.is_read, 1)
        ON CONFLICT (google_account_id, label, is_read)
        DO UPDATE SET message_count = email_label_counts.message_count + 1;
    ELSE
        UPDATE email_label_counts SET message_count = message_count - 1
        WHERE google_account_id = OLD.google_account_id AND label = OLD.label AND is_read = OLD.is_read;
    END IF;
    RETURN NULL;
END $$;

CREATE TRIGGER trg_email_message_labels_count_insert AFTER INSERT ON email_message_labels
    FOR EACH ROW EXECUTE FUNCTION email_label_counts_keep();
CREATE TRIGGER trg_email_message_labels_count_delete AFTER DELETE ON email_message_labels
    FOR EACH ROW EXECUTE FUNCTION email_label_counts_keep();

-- Messages stored before this script.
INSERT INTO email_message_labels (email_message_id, label, google_account_id, is_read, sort_date)
SELECT DISTINCT m.id, l.value #>> '{}', m.google_account_id, m.is_read, COALESCE(m.internal_date, 'epoch'::timestamptz)
FROM email_messages m, jsonb_array_elements(CASE WHEN jsonb_typeof(m.labels) = 'array' THEN m.labels ELSE '[]'::jsonb END) AS l(value)
WHERE jsonb_typeof(l.value) = 'string';

-- Substring search over subject, snippet and sender (ILIKE '%term%'), with
-- the pg_trgm operator class that 0007 installed, named by its schema.
DO $$
BEGIN
    EXECUTE format('CREATE INDEX IF NOT EXISTS idx_email_messages_search_trgm ON email_messages USING gin '
                   '((COALESCE(subject, '''') || E''\n'' || COALESCE(snippet, '''') || E''\n'' || '
                   'COALESCE(from_email, '''') || E''\n'' || COALESCE(from_name, '''')) %I.gin_trgm_ops)',
                   (SELECT n.nspname FROM pg_extension e JOIN pg_namespace n ON n.oid = e.extnamespace
                    WHERE e.extname = 'pg_trgm'));
END $$;
