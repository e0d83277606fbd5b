-- Per-person Gmail history: the threads found by the last live search of a
-- person (kept an hour), and the addresses and domains whose threads are
-- never shown.

CREATE TABLE email_cache (
    id UUID PRIMARY KEY DEFAULT gen_random_uuid(),
    person_id UUID NOT NULL REFERENCES persons (id) ON DELETE CASCADE,
    google_account_id UUID NOT NULL REFERENCES google_accounts (id) ON DELETE CASCADE,
    gmail_thread_id VARCHAR(255) NOT NULL,
    subject VARCHAR(500),
    snippet TEXT,
    participants TEXT[],
    last_message_date TIMESTAMPTZ,
    message_count INTEGER,
    cached_at TIMESTAMPTZ NOT NULL DEFAULT CURRENT_TIMESTAMP,
    CONSTRAINT uq_email_cache_person_thread UNIQUE (person_id, gmail_thread_id)
);
CREATE INDEX idx_email_cache_person_id ON email_cache (person_id);
CREATE INDEX idx_email_cache_cached_at ON email_cache (cached_at);
CREATE INDEX ix_email_cache_google_account_id ON email_cache (google_account_id);

CREATE TABLE email_ignore_list (
    id UUID PRIMARY KEY DEFAULT gen_random_uuid(),
    pattern VARCHAR(255) NOT NULL,
    pattern_type VARCHAR(50) NOT NULL,
    created_at TIMESTAMPTZ NOT NULL DEFAULT CURRENT_TIMESTAMP,
    CONSTRAINT uq_email_ignore_list_pattern UNIQUE (pattern),
    CONSTRAINT ck_email_ignore_list_pattern_type CHECK (pattern_type IN ('email', 'domain'))
);
